#!/usr/bin/env python3
"""The browser game in headless Chromium, as a player meets it: the page
served from 127.0.0.1 as a static host would, keys, clicks and touches sent
through Chromium's driver, and the picture read back from screenshots and
from the canvas.

  - the page loads without a console error; the starfield, the five enemies
    and the navy line are where they belong; the right arrow moves the ship,
    space fires; the lost panel comes about 22 s in, and a click on
    "Neu beginnen !" where it is drawn starts a new game
  - without media/ the "Application Error" box, and then the ended state;
    a damaged images/enemy3.jpg: its "JPEG error #..." box, and the game
    plays on
  - at a device scale factor of 2 every pixel of the game is a 2 x 2 block
  - with touch emulation, holding "right" moves the ship and "fire" fires;
    upright the picture takes the width, on its side the buttons are beside it
  - hidden for a few seconds, the formation holds still, and marches on
    once the page is shown again

Usage: web_test.py BUILD_DIR   (scripts/web.sh --test builds it and runs this)
The site is the zip of BUILD_DIR, unpacked. The screenshots go to
BUILD_DIR-shots/ (build-web-shots/), or to
MELDRA_SCREENSHOTS=DIR.
"""
import base64
import functools
import glob
import http.server
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import traceback
import zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pictures as P  # noqa: E402

W, H = 442, 538
SITE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
WORK = tempfile.mkdtemp(prefix="meldra-web-test-")
# The screenshots stay for a look: beside the site unless asked elsewhere.
SHOTS = os.environ.get("MELDRA_SCREENSHOTS") or (SITE and SITE.rstrip("/") + "-shots") or WORK
os.makedirs(SHOTS, exist_ok=True)


class Failed(Exception):
    pass


def check(ok, message):
    if not ok:
        raise Failed(message)


def wait_for(what, timeout, poll=0.1):
    """Polls what() until it returns something true; that, or None at the timeout."""
    end = time.monotonic() + timeout
    while True:
        got = what()
        if got or time.monotonic() > end:
            return got
        time.sleep(poll)


# --- The static host ------------------------------------------------------
class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript"}

    def log_message(self, *args):
        pass


def serve(directory):
    """Serves `directory` on a free port of 127.0.0.1 (8700-8799); the address."""
    handler = functools.partial(Quiet, directory=directory)
    for port in range(8700, 8800):
        try:
            server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        except OSError:
            continue
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server, f"http://127.0.0.1:{port}/"
    raise Failed("no free port in 8700-8799")


def site_copy(site, name, change):
    """A copy of the site for one test, changed by change(folder)."""
    dest = os.path.join(WORK, name)
    shutil.copytree(site, dest)
    change(dest)
    return dest


# --- The browser ----------------------------------------------------------
class Page:
    """One headless Chromium with a fresh profile, showing the game."""

    def __init__(self, url, width, height, scale=1, touch=False, phone=None):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=WORK)
        for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                     f"--force-device-scale-factor={scale}"]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.scale = scale
        # Every frame the game puts into the canvas is looked at for shots
        # while watched: a shot crosses the field faster than the driver
        # reads frames back on a busy machine.
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": BOLT_WATCH})
        if phone:  # (width, height) of a phone's screen, in CSS pixels
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": phone[0], "height": phone[1], "deviceScaleFactor": scale, "mobile": True})
        if touch:
            self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled",
                                        {"enabled": True, "maxTouchPoints": 5})
        self.driver.get(url)
        self.canvas = self.driver.find_element(By.ID, "canvas")
        self.log = []

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def console(self):
        self.log += self.driver.get_log("browser")
        return self.log

    def console_errors(self):
        return [e["message"] for e in self.console() if e["level"] == "SEVERE"]

    def frame(self):
        """The game's picture as the program drew it (the canvas's own pixels)."""
        data = self.js("""
            const c = document.getElementById('canvas');
            if (c.width !== 442 || c.height !== 538) return null;
            const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < px.length; i += 8192)
              s += String.fromCharCode.apply(null, px.subarray(i, i + 8192));
            return btoa(s);""")
        return P.from_rgba(W, H, base64.b64decode(data)) if data else None

    def screenshot(self, name, element=None):
        png = (element or self.driver).screenshot_as_png if element else self.driver.get_screenshot_as_png()
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(png)
        return P.read_png(png)

    def wait_first_frame(self, timeout=60):
        """Waits until the navy line is drawn; the frame then."""
        def drawn():
            f = self.frame()
            return f if f and f.count(P.navy, (0, 384, W, 1)) >= 430 else None
        f = wait_for(drawn, timeout, 0.2)
        check(f, "no frame with the navy line in %d s; console: %s" % (timeout, self.console()))
        return f

    def keys(self):
        return ActionChains(self.driver)

    def click_game(self, x, y):
        """A click on the game's pixel (x, y) where it is drawn."""
        r = self.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        ax = r["width"] * (x + 0.5) / W - r["width"] / 2
        ay = r["height"] * (y + 0.5) / H - r["height"] / 2
        self.keys().move_to_element_with_offset(self.canvas, ax, ay).click().perform()

    def boxes(self):
        return self.js("""return [...document.querySelectorAll('#boxes .box')].map(
            (b) => ({caption: b.dataset.caption, text: b.dataset.text}))""")

    def touch(self, kind, x, y):
        points = [] if kind == "touchEnd" else [{"x": x, "y": y, "id": 1}]
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    def centre(self, element_id):
        r = self.js(f"return document.getElementById('{element_id}').getBoundingClientRect().toJSON()")
        return r["x"] + r["width"] / 2, r["y"] + r["height"] / 2


BOLT_WATCH = """
  window.mostBolt = 0;
  window.watchBolt = false;
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (image, ...rest) {
    if (window.watchBolt && this.canvas.id === 'canvas' && image.width === 442) {
      // Shot pixels between the line and the formation (y 204 to 383).
      const d = image.data;
      let n = 0;
      for (let i = 204 * 442 * 4; i < 384 * 442 * 4; i += 4)
        if (d[i] > 191 && d[i + 1] > 38 && d[i + 1] < 247 && d[i + 2] < 115) n++;
      window.mostBolt = Math.max(window.mostBolt, n);
    }
    return put.call(this, image, ...rest);
  };"""


def enemy_columns(frame):
    """Enemy pixels in each of the formation's five columns (about each home)."""
    return [frame.count(P.enemy, (35 + 80 * i, 0, 60, 200)) for i in range(5)]


def ship_moved(before, after):
    return before.differing(after, (0, 398, W, 140))


def formation_box(frame):
    """The enemies' extent above the line: (left, bottom) of the columns and
    rows with a dozen enemy pixels or more (a coloured star has a few)."""
    hits = [(x, y) for y in range(0, 380) for x in range(0, W) if P.enemy(*frame.at(x, y))]
    cols, rows = {}, {}
    for x, y in hits:
        cols[x] = cols.get(x, 0) + 1
        rows[y] = rows.get(y, 0) + 1
    xs = [x for x, n in cols.items() if n >= 12]
    ys = [y for y, n in rows.items() if n >= 12]
    return (min(xs), max(ys)) if xs and ys else None


def watch_bolt(page):
    page.js("window.mostBolt = 0; window.watchBolt = true;")


def most_bolt(page, seconds):
    """The most shot pixels between the line and the formation in any frame
    since watch_bolt, after `seconds` more."""
    time.sleep(seconds)
    return page.js("window.watchBolt = false; return window.mostBolt")


# --- The tests ------------------------------------------------------------
def test_plays(url):
    page = Page(url, 800, 800)
    try:
        start = page.wait_first_frame()
        started = time.monotonic()
        check(page.driver.title == "Meldra-Tarvok", f"title {page.driver.title!r}")
        check(page.js("return document.activeElement.id") == "canvas", "the canvas has not the focus")
        shot = page.screenshot("web-start", page.canvas)
        check((shot.width, shot.height) == (W, H), f"canvas shown {shot.width} x {shot.height}")
        # Below the formation's reach nothing moves by itself: there the
        # page shows exactly the pixels the game drew.
        now = page.frame()
        check(shot.crop(0, 200, W, H - 200).rgb == now.crop(0, 200, W, H - 200).rgb,
              "the screenshot at scale 1 differs from the canvas's pixels")
        check(shot.count(P.bright, (0, 130, 441, 250)) > 20, "no starfield")
        check(shot.count(P.navy, (0, 384, W, 1)) >= 430, "no navy line at y 384")
        cols = enemy_columns(shot)
        check(all(n > 200 for n in cols), f"enemy pixels by column: {cols}")

        page.keys().key_down(Keys.ARROW_RIGHT).pause(0.4).key_up(Keys.ARROW_RIGHT).perform()
        time.sleep(0.3)
        moved = page.frame()
        page.screenshot("web-moved", page.canvas)
        changed = ship_moved(start, moved)
        check(changed > 1000, f"the right arrow did not move the ship ({changed} pixels changed)")
        check(page.js("return window.scrollX + window.scrollY") == 0, "the arrow scrolled the page")

        before = moved.count(P.bolt, (0, 204, W, 180))
        watch_bolt(page)
        page.keys().send_keys(" ").perform()
        after = most_bolt(page, 1.0)
        page.screenshot("web-fired", page.canvas)
        check(after - before >= 25, f"no shot seen ({before} -> {after} shot pixels)")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")

        # No more shots: the formation reaches the line and the game is lost.
        lost = wait_for(lambda: page.frame().count(P.panel_grey, (40, 160, 360, 60)) > 5000, 45, 0.5)
        at = time.monotonic() - started
        check(lost, "no lost panel within 45 s")
        check(15 < at < 32, f"the lost panel came {at:.1f} s in, not about 22 s")
        page.screenshot("web-lost", page.canvas)
        page.click_game(218, 276)  # "Neu beginnen !", x 170..266, y 264..288
        again = wait_for(lambda: (lambda f: f.count(P.panel_grey, (40, 160, 360, 60)) < 100 and
                                  all(n > 200 for n in enemy_columns(f)) and f)(page.frame()), 5)
        check(again, "the click on \"Neu beginnen !\" started no new game")
        page.screenshot("web-again", page.canvas)
        check(page.js("return document.activeElement.id") == "canvas", "the canvas lost the focus to a click")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")
        return f"ship {changed} px, shot {before}->{after}, lost at {at:.1f} s"
    finally:
        page.close()


def test_without_media(url):
    page = Page(url, 800, 800)
    try:
        boxes = wait_for(page.boxes, 30)
        check(boxes and boxes[0]["caption"] == "Application Error", f"boxes: {boxes}")
        check("in module meldra-tarvok" in boxes[0]["text"], f"box text {boxes[0]['text']!r}")
        box = page.driver.find_element(By.CSS_SELECTOR, "#boxes .box")
        pic = page.screenshot("web-startup-error", box)
        check(pic.count(P.red) > 100, "no stop icon in the Application Error box")
        check(not page.js("return document.body.dataset.ended"), "ended before the box's OK")
        page.keys().send_keys(Keys.ENTER).perform()
        check(wait_for(lambda: page.js("return document.body.dataset.ended"), 10), "no ended state after OK")
        check(page.driver.find_element(By.ID, "again").is_displayed(), "no button to play again")
        page.screenshot("web-ended")
        return boxes[0]["text"].splitlines()[-1]
    finally:
        page.close()


def test_damaged_picture(url):
    page = Page(url, 800, 800)
    try:
        boxes = wait_for(page.boxes, 30)
        check(boxes and boxes[0]["text"].startswith("JPEG error #"), f"boxes: {boxes}")
        box = page.driver.find_element(By.CSS_SELECTOR, "#boxes .box canvas")
        pic = page.screenshot("web-jpeg-error", box)
        check(pic.count(P.red) > 100, "no stop icon in the JPEG box")
        # OK where it is drawn: 75 x 23 at the bottom middle of the box.
        r = page.js("return arguments[0].getBoundingClientRect().toJSON()", box)
        page.keys().move_to_element_with_offset(box, 0, r["height"] / 2 - 23.0 * r["height"] / pic.height).click().perform()
        check(wait_for(lambda: not page.boxes(), 5), "the box's OK did not close it")
        frame = page.wait_first_frame(20)
        time.sleep(1)
        frame = page.frame()
        page.screenshot("web-after-jpeg-error", page.canvas)
        cols = enemy_columns(frame)
        check(cols[0] > 200 and cols[1] > 200 and max(cols[2:]) < 20,
              f"after the box, enemy pixels by column: {cols} (want the first two only)")
        page.keys().key_down(Keys.ARROW_RIGHT).pause(0.4).key_up(Keys.ARROW_RIGHT).perform()
        time.sleep(0.3)
        changed = ship_moved(frame, page.frame())
        check(changed > 1000, f"after the box the ship did not move ({changed} pixels)")
        return boxes[0]["text"]
    finally:
        page.close()


def test_crisp_at_scale_2(url):
    # 600 x 700 CSS pixels at a device scale factor of 2: 1200 x 1400 device
    # pixels, in which the picture fits twice (884 x 1076).
    page = Page(url, 600, 700, scale=2)
    try:
        page.wait_first_frame()
        time.sleep(0.5)
        frame = page.frame()
        shot = page.screenshot("web-scale2")
        r = page.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        x0, y0 = round(r["x"] * 2), round(r["y"] * 2)
        check((round(r["width"] * 2), round(r["height"] * 2)) == (2 * W, 2 * H),
              f"shown {r['width'] * 2} x {r['height'] * 2} device pixels, want {2 * W} x {2 * H}")
        # The game stands still for a moment between frames only by chance:
        # the picture is compared where nothing moves (above the formation's
        # reach is the starfield, below it the line and the texts) and the
        # blocks are checked everywhere.
        bad = 0
        for y in range(H):
            for x in range(W):
                a = shot.at(x0 + 2 * x, y0 + 2 * y)
                if not (a == shot.at(x0 + 2 * x + 1, y0 + 2 * y) == shot.at(x0 + 2 * x, y0 + 2 * y + 1)
                        == shot.at(x0 + 2 * x + 1, y0 + 2 * y + 1)):
                    bad += 1
        check(bad == 0, f"{bad} pixels of the game are no 2 x 2 block")
        same = sum(1 for y in range(384, H) for x in range(W)
                   if shot.at(x0 + 2 * x, y0 + 2 * y) == frame.at(x, y))
        check(same > 0.98 * W * (H - 384), f"only {same} of the picture's lower pixels shown as drawn")
        black = shot.count(lambda r, g, b: r == g == b == 0, (0, 0, x0, shot.height))
        check(x0 == 0 or black == x0 * shot.height, "the page beside the picture is not black")
        return f"{W} x {H} at 2 x 2, left edge at {x0}"
    finally:
        page.close()


def test_touch(url):
    # A phone upright (390 x 844 at 3 device pixels each): the picture takes
    # the width, the buttons below it.
    page = Page(url, 500, 900, scale=3, touch=True, phone=(390, 844))
    try:
        start = page.wait_first_frame()
        check(page.js("return getComputedStyle(document.getElementById('pad')).display") != "none",
              "no touch buttons")
        r = page.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        check(r["width"] > 0.97 * 390, f"the picture is {r['width']} wide in a 390 wide window")
        pad = page.js("return document.getElementById('pad-left').getBoundingClientRect().toJSON()")
        check(pad["y"] >= r["y"] + r["height"] - 1, "the buttons are not below the picture")
        page.screenshot("web-phone")
        x, y = page.centre("pad-right")
        page.touch("touchStart", x, y)
        time.sleep(0.5)
        page.touch("touchEnd", x, y)
        time.sleep(0.3)
        moved = page.frame()
        changed = ship_moved(start, moved)
        check(changed > 1000, f"holding \"right\" did not move the ship ({changed} pixels)")
        before = moved.count(P.bolt, (0, 204, W, 180))
        x, y = page.centre("pad-fire")
        watch_bolt(page)
        page.touch("touchStart", x, y)
        time.sleep(0.05)
        page.touch("touchEnd", x, y)
        after = most_bolt(page, 1.0)
        page.screenshot("web-phone-fired")
        check(after - before >= 25, f"\"fire\" fired no shot ({before} -> {after})")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")
        return f"ship {changed} px, shot {before}->{after}"
    finally:
        page.close()


def test_touch_landscape(url):
    # A phone on its side (844 x 390 at 2 device pixels each): the picture
    # fills the height between the buttons, left and right at one side,
    # "fire" at the other.
    page = Page(url, 900, 500, scale=2, touch=True, phone=(844, 390))
    try:
        page.wait_first_frame()
        page.screenshot("web-phone-landscape")
        r = page.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        left = page.js("return document.getElementById('pad-right').getBoundingClientRect().toJSON()")
        fire = page.js("return document.getElementById('pad-fire').getBoundingClientRect().toJSON()")
        check(r["height"] > 0.97 * 390, f"the picture is {r['height']} high in a 390 high window")
        check(left["x"] + left["width"] <= r["x"] and fire["x"] >= r["x"] + r["width"],
              f"the buttons are not beside the picture: {left}, {r}, {fire}")
        return f"picture {r['width']:.0f} x {r['height']:.0f} between the buttons"
    finally:
        page.close()


def test_hidden(url):
    page = Page(url, 800, 800)
    try:
        page.wait_first_frame()
        time.sleep(1.5)
        game = page.driver.current_window_handle
        before = formation_box(page.frame())
        # Another tab in front hides the game's for five seconds, in which
        # the formation would have marched four or five times.
        page.driver.switch_to.new_window("tab")
        time.sleep(5)
        page.driver.close()
        page.driver.switch_to.window(game)
        hidden = page.js("return Module.meldra.hiddenTotal")
        shown = formation_box(page.frame())
        check(before and shown, f"no formation seen: {before}, {shown}")
        check(hidden > 3000, f"the page was hidden only {hidden} ms")
        dx, dy = abs(shown[0] - before[0]), shown[1] - before[1]
        check(dx <= 25 and dy <= 25, f"the formation moved while hidden: {before} -> {shown}")
        later = wait_for(lambda: (lambda b: b if b != shown else None)(formation_box(page.frame())), 4, 0.3)
        check(later, f"the formation did not march on after the page was shown ({shown})")
        return f"hidden {hidden / 1000:.1f} s: {before} -> {shown}, then {later}"
    finally:
        page.close()


def main():
    zips = glob.glob(os.path.join(SITE or "", "meldra-tarvok-*-web.zip"))
    if not SITE or len(zips) != 1:
        sys.exit("usage: web_test.py BUILD_DIR (with the web zip; scripts/web.sh builds it)")
    # The game as a host serves it: the zip unpacked into a folder of its own.
    site = os.path.join(WORK, "site")
    with zipfile.ZipFile(zips[0]) as z:
        z.extractall(site)
    no_media = site_copy(site, "no-media", lambda d: shutil.rmtree(os.path.join(d, "media")))

    def damage(d):
        path = os.path.join(d, "images", "enemy3.jpg")
        with open(path, "rb") as f:
            head = f.read(1500)
        with open(path, "wb") as f:
            f.write(head)
    damaged = site_copy(site, "damaged", damage)
    servers = [serve(d) for d in (site, no_media, damaged)]
    (_, url), (_, url_no_media), (_, url_damaged) = servers
    tests = [("the game plays", test_plays, url),
             ("without media/", test_without_media, url_no_media),
             ("a damaged enemy3.jpg", test_damaged_picture, url_damaged),
             ("crisp at scale 2", test_crisp_at_scale_2, url),
             ("touch buttons", test_touch, url),
             ("touch buttons, on its side", test_touch_landscape, url),
             ("a hidden page", test_hidden, url)]
    only = os.environ.get("MELDRA_WEB_TESTS")
    failed = 0
    began = time.monotonic()
    for name, test, where in tests:
        if only and test.__name__ not in only.split(","):
            continue
        t = time.monotonic()
        try:
            note = test(where)
            print(f"ok   {name} ({time.monotonic() - t:.0f} s): {note}")
        except Exception as e:  # noqa: BLE001 (a failure of any kind fails the test)
            failed += 1
            print(f"FAIL {name}: {e}")
            if not isinstance(e, Failed):
                traceback.print_exc()
    for server, _ in servers:
        server.shutdown()
    print(f"screenshots in {SHOTS}; {time.monotonic() - began:.0f} s")
    shutil.rmtree(WORK, ignore_errors=True)
    if failed:
        sys.exit(f"web test: {failed} failed")
    print("web test passed")


if __name__ == "__main__":
    main()
