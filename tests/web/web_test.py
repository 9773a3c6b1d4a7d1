#!/usr/bin/env python3
"""The browser game in the three engines there are, as a player meets it:
the page served from 127.0.0.1 as a static host would, keys, clicks and
touches sent through each browser's driver, the picture read back from
screenshots and from the canvas, the sound from the sink of the test's
sound server.

In Chromium (Selenium and its DevTools), Firefox ESR (puppeteer-core over
WebDriver BiDi, tests/web/firefox.cjs) and WebKitGTK (WebKitWebDriver and
its MiniBrowser, under Xvfb):
  - the page loads without a console error; the starfield, the five enemies
    and the navy line are where they belong; the sound is held until the
    first key and then heard; the right arrow moves the ship, space fires;
    the lost panel comes about 22 s in, and a click on "Neu beginnen !"
    where it is drawn starts a new game
In Chromium and Firefox:
  - offline: once the service worker has kept the game, the host stops and
    a reload plays from the cache; the score service's api/ and bestenliste
    are not answered from it
  - a new build on the host: after one reload the page runs it, and the
    cache holds its files and no file of the old one
In Chromium:
  - the manifest as Chromium reads it: no errors, installable, its icons
    there at their sizes
  - without meldra-tarvok.wasm, and with one cut short: the German failure
    text and the button to try again, which plays once the file is whole; with the downloads
    slowed, the loading screen's bar moves and the first frame follows
  - without media/ the "Application Error" box, and then the ended state;
    a damaged images/enemy3.jpg: its "JPEG error #..." box, and the game
    plays on
  - at a device scale factor of 2 every pixel of the game is a 2 x 2 block
  - with touch emulation, the sound starts with the first touch, holding
    "right" moves the ship and "fire" fires;
    upright the picture takes the width, on its side the buttons are beside it
  - hidden for a few seconds, the formation holds still, and marches on
    once the page is shown again

Usage: web_test.py BUILD_DIR   (tests/web/run.sh runs it, from scripts/web.sh --test,
with DISPLAY, PULSE_SERVER and NODE_PATH set)
The site is the zip of BUILD_DIR, unpacked, with a script of the test's
before the page's own (it hears console errors and watches for shots in
every engine alike). MELDRA_WEB_TESTS=test_plays,... runs some of the tests,
MELDRA_WEB_PORTS=8710-8729 takes the servers' ports from that range
(8700-8799 unless set). The screenshots go to BUILD_DIR-shots/
(build-web-shots/), or to MELDRA_SCREENSHOTS=DIR.
"""
import base64
import glob
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options as WebKitOptions

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import pictures as P  # noqa: E402

W, H = 442, 538
SITE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
WORK = tempfile.mkdtemp(prefix="meldra-web-test-")
# The screenshots stay for a look: beside the site unless asked elsewhere.
SHOTS = os.environ.get("MELDRA_SCREENSHOTS") or (SITE and SITE.rstrip("/") + "-shots") or WORK
os.makedirs(SHOTS, exist_ok=True)
PORTS = [int(p) for p in os.environ.get("MELDRA_WEB_PORTS", "8700-8799").split("-")]
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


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
    """Serves the folder its server names at the time (server.folder), so that
    a test can put another build in its place."""
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript",
                      ".webmanifest": "application/manifest+json"}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=args[2].folder, **kwargs)

    def log_message(self, *args):
        pass


def serve(directory):
    """Serves `directory` on a free port of 127.0.0.1 (of MELDRA_WEB_PORTS); the
    server (its .folder can change) and the address."""
    for port in range(PORTS[0], PORTS[1] + 1):
        try:
            server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Quiet, bind_and_activate=False)
            server.folder = directory
            server.allow_reuse_address = True
            server.server_bind()
            server.server_activate()
        except OSError:
            server.server_close()
            continue
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server, f"http://127.0.0.1:{port}/"
    raise Failed(f"no free port in {PORTS[0]}-{PORTS[1]}")


def stop(server):
    server.shutdown()
    server.server_close()


# The test's own script, first in the page: every console error and
# uncaught error of the page for every engine alike, and each frame that
# the game puts into the canvas looked at for shots while watched (a shot
# crosses the field faster than a driver reads frames back on a busy
# machine).
INSTRUMENT = """<script>
window.meldraErrors = [];
(() => {
  const error = console.error;
  console.error = function (...args) {
    meldraErrors.push(args.map(String).join(" "));
    return error.apply(this, args);
  };
  addEventListener("error", (e) => meldraErrors.push(
    e.message ? `${e.message} (${e.filename}:${e.lineno})` : `not loaded: ${e.target && (e.target.src || e.target.href)}`), true);
  // The page's own handler may settle a rejection after this one has heard it.
  addEventListener("unhandledrejection", (e) => setTimeout(() => e.defaultPrevented ||
    meldraErrors.push("unhandled rejection: " + (e.reason && e.reason.stack || e.reason))));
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
  };
})();
</script>
"""


def version_of(site):
    with open(os.path.join(site, "sw.js"), encoding="utf-8") as f:
        return re.search(r'"name":"meldra-tarvok-([0-9.]+)-', f.read()).group(1)


def rebuild(site):
    """The build's lists of the site written anew (scripts/web_site.py),
    after the test has changed the site; the cache's name."""
    return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "web_site.py"), site, version_of(site)],
                          check=True, capture_output=True, text=True).stdout.strip()


def site_copy(site, name, change):
    """A copy of the site for one test, changed by change(folder), its lists
    written anew."""
    dest = os.path.join(WORK, name)
    shutil.copytree(site, dest)
    change(dest)
    rebuild(dest)
    return dest


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --- The sound ------------------------------------------------------------
class Sink:
    """What the null sink of the test's sound server (PULSE_SERVER, from
    tests/web/run.sh) plays, read from its monitor: the loudest sample of
    each tenth of a second, with its time."""

    def __init__(self):
        check(os.environ.get("PULSE_SERVER"), "no PULSE_SERVER: run this through tests/web/run.sh")
        self.proc = subprocess.Popen(["parec", "-d", "game_sink.monitor", "--raw", "--format=s16le",
                                      "--channels=1", "--rate=8000", "--latency-msec=20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.peaks = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read(1600)  # a tenth of a second
            if not chunk:
                return
            samples = memoryview(chunk).cast("h") if len(chunk) % 2 == 0 else memoryview(chunk[:-1]).cast("h")
            self.peaks.append((time.monotonic(), max((abs(v) for v in samples), default=0)))

    def loudest(self, since, until=None):
        until = until or time.monotonic()
        return max((p for t, p in self.peaks if since <= t <= until), default=None)

    def close(self):
        self.proc.kill()
        self.proc.wait()


# --- The browsers ---------------------------------------------------------
SELENIUM_KEYS = {"ArrowRight": Keys.ARROW_RIGHT, "ArrowLeft": Keys.ARROW_LEFT, " ": " ", "Enter": Keys.ENTER}


class Page:
    """One browser with a fresh profile of the test's, showing the game: what
    every engine's driver does its own way (below), and the looks and
    presses the tests take through it."""
    engine = "?"

    def js(self, script, *args):
        """Runs a function body in the page (a promise it returns is awaited)."""
        raise NotImplementedError

    def key(self, how, key):
        """how: "down", "up" or "press"; key: "ArrowRight", "ArrowLeft", " ", "Enter"."""
        raise NotImplementedError

    def click_at(self, x, y):
        """A click at (x, y) CSS pixels of the viewport."""
        raise NotImplementedError

    def screenshot_png(self):
        raise NotImplementedError

    def reload(self):
        raise NotImplementedError

    def close(self):
        raise NotImplementedError

    def console_errors(self):
        return self.js("return window.meldraErrors || []")

    def title(self):
        return self.js("return document.title")

    def hold(self, key, seconds):
        self.key("down", key)
        time.sleep(seconds)
        self.key("up", key)

    def frame(self):
        """The game's picture as the program drew it (the canvas's own pixels)."""
        data = self.js("""
            const c = document.getElementById('canvas');
            if (!c || c.width !== 442 || c.height !== 538) return null;
            const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < px.length; i += 8192)
              s += String.fromCharCode.apply(null, px.subarray(i, i + 8192));
            return btoa(s);""")
        return P.from_rgba(W, H, base64.b64decode(data)) if data else None

    def rect(self, element_id):
        return self.js(f"return document.getElementById('{element_id}').getBoundingClientRect().toJSON()")

    def screenshot(self, name, element_id=None):
        """The viewport (or the element's part of it) as shown, kept as NAME.png."""
        pic = P.read_png(self.screenshot_png())
        if element_id:
            r = self.rect(element_id)
            # The screenshot's pixels per CSS pixel.
            k = pic.width / self.js("return window.innerWidth")
            pic = pic.crop(round(r["x"] * k), round(r["y"] * k), round(r["width"] * k), round(r["height"] * k))
        pic.image.save(os.path.join(SHOTS, f"{name}.png"))
        return pic

    def wait_first_frame(self, timeout=60):
        """Waits until the navy line is drawn; the frame then."""
        def drawn():
            f = self.frame()
            return f if f and f.count(P.navy, (0, 384, W, 1)) >= 430 else None
        f = wait_for(drawn, timeout, 0.2)
        check(f, "no frame with the navy line in %d s; errors: %s" % (timeout, self.console_errors()))
        return f

    def click_game(self, x, y):
        """A click on the game's pixel (x, y) where it is drawn."""
        r = self.rect("canvas")
        self.click_at(r["x"] + r["width"] * (x + 0.5) / W, r["y"] + r["height"] * (y + 0.5) / H)

    def sound(self):
        """The state of the game's audio context (SDL's), None before there is one."""
        return self.js("const c = Module.SDL2 && Module.SDL2.audioContext; return c ? c.state : null")

    def kept(self):
        """What the service worker keeps: {cache name: {path: SHA-256}}, and
        whether it answers the page."""
        return self.js("""
            const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');
            const base = new URL('./', location.href).href;
            return (async () => {
              const out = {};
              for (const name of await caches.keys()) {
                const cache = await caches.open(name);
                out[name] = {};
                for (const request of await cache.keys()) {
                  const bytes = await (await cache.match(request)).arrayBuffer();
                  out[name][request.url.replace(base, '')] = hex(await crypto.subtle.digest('SHA-256', bytes));
                }
              }
              return {caches: out, controlled: !!(navigator.serviceWorker && navigator.serviceWorker.controller)};
            })();""")


class SeleniumPage(Page):
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def key(self, how, key):
        k = SELENIUM_KEYS[key]
        chain = ActionChains(self.driver)
        if how == "down":
            chain.key_down(k)
        elif how == "up":
            chain.key_up(k)
        else:
            chain.key_down(k).key_up(k)
        chain.perform()

    def click_at(self, x, y):
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(int(x), int(y))
        actions.pointer_action.click()
        actions.perform()

    def screenshot_png(self):
        return self.driver.get_screenshot_as_png()

    def reload(self):
        self.driver.refresh()

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


class Chromium(SeleniumPage):
    """Headless Chromium, which also lends the tests its DevTools (device
    emulation, touch, the network, the manifest)."""
    engine = "Chromium"

    def __init__(self, url, width=800, height=800, scale=1, touch=False, phone=None, before=None):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=WORK)
        flags = ["--headless=new", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                 f"--force-device-scale-factor={scale}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        for flag in flags:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.scale = scale
        self.log = []
        if phone:  # (width, height) of a phone's screen, in CSS pixels
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": phone[0], "height": phone[1], "deviceScaleFactor": scale, "mobile": True})
        if touch:
            self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled",
                                        {"enabled": True, "maxTouchPoints": 5})
        if before:
            before(self)
        self.driver.get(url)
        self.canvas = self.driver.find_element(By.ID, "canvas")

    def console(self):
        self.log += self.driver.get_log("browser")
        return self.log

    def console_errors(self, allow=()):
        """The page's errors as the test's script heard them, and those that
        Chromium itself logged (a file that did not load, among others)."""
        logged = [e["message"] for e in self.console() if e["level"] == "SEVERE"]
        return super().console_errors() + [m for m in logged if not any(a in m for a in allow)]

    def keys(self):
        return ActionChains(self.driver)

    def touch(self, kind, x, y):
        points = [] if kind == "touchEnd" else [{"x": x, "y": y, "id": 1}]
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    def centre(self, element_id):
        r = self.rect(element_id)
        return r["x"] + r["width"] / 2, r["y"] + r["height"] / 2

    def boxes(self):
        return self.js("""return [...document.querySelectorAll('#boxes .box')].map(
            (b) => ({caption: b.dataset.caption, text: b.dataset.text}))""")


class WebKit(SeleniumPage):
    """WebKitGTK's MiniBrowser, started by WebKitWebDriver for automation, in
    the test's Xvfb (DISPLAY)."""
    engine = "WebKitGTK"

    def __init__(self, url, width=800, height=800):
        check(os.environ.get("DISPLAY"), "no DISPLAY for the MiniBrowser: run this through tests/web/run.sh")
        options = WebKitOptions()
        options.binary_location = MINIBROWSER
        options.add_argument("--automation")
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=WORK)
        # The MiniBrowser keeps its data where XDG says: in the test's folder.
        env = {"XDG_DATA_HOME": self.profile, "XDG_CACHE_HOME": self.profile}
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.driver.set_window_size(width, height)
        self.driver.get(url)


class Firefox(Page):
    """Headless Firefox ESR, driven by tests/web/firefox.cjs (puppeteer-core
    over WebDriver BiDi), one command a line."""
    engine = "Firefox ESR"

    def __init__(self, url, width=800, height=800):
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=WORK)
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "firefox.cjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        try:
            self.version = self.call("launch", width=width, height=height, profile=self.profile)
            self.call("goto", url=url)
        except BaseException:
            self.close()
            raise

    def call(self, cmd, **args):
        self.proc.stdin.write(json.dumps({"cmd": cmd, **args}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        check(line, f"the Firefox driver ended at {cmd}")
        answer = json.loads(line)
        if not answer["ok"]:
            raise Failed(f"Firefox, {cmd}: {answer['error']}")
        return answer["value"]

    def js(self, script, *args):
        return self.call("eval", script=script, args=list(args))

    def key(self, how, key):
        self.call("key", how=how, key=key)

    def click_at(self, x, y):
        self.call("click", x=x, y=y)

    def screenshot_png(self):
        return base64.b64decode(self.call("screenshot"))

    def reload(self):
        self.call("reload")

    def console_errors(self):
        return super().console_errors() + self.call("errors")

    def close(self):
        try:
            if self.proc.poll() is None:
                try:
                    self.call("close")
                except Exception:  # noqa: BLE001 (it is going anyway)
                    pass
                self.proc.stdin.close()
                try:
                    self.proc.wait(20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


ENGINES = {"chromium": Chromium, "firefox": Firefox, "webkit": WebKit}


def watch_bolt(page):
    page.js("window.mostBolt = 0; window.watchBolt = true;")


def most_bolt(page, wanted, timeout=20):
    """The most shot pixels between the line and the formation in any frame
    since watch_bolt, once they are `wanted` (or at the timeout)."""
    wait_for(lambda: page.js("return window.mostBolt") >= wanted, timeout)
    return page.js("window.watchBolt = false; return window.mostBolt")


def moved_from(page, start, timeout=20):
    """The first frame in which the ship has moved from where `start` has it
    (over 1000 pixels changed), or the last one seen at the timeout; the
    frame and the pixels changed."""
    seen = [page.frame()]
    wait_for(lambda: ship_moved(start, seen.append(page.frame()) or seen[-1]) > 1000, timeout)
    return seen[-1], ship_moved(start, seen[-1])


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


def plays(page, shots):
    """The right arrow moves the ship, space fires: (pixels changed, shot
    pixels before and after)."""
    start = page.frame()
    page.hold("ArrowRight", 0.4)
    moved, changed = moved_from(page, start)
    page.screenshot(shots + "-moved", "canvas")
    check(changed > 1000, f"the right arrow did not move the ship ({changed} pixels changed)")
    before = moved.count(P.bolt, (0, 204, W, 180))
    watch_bolt(page)
    page.key("press", " ")
    after = most_bolt(page, before + 25)
    page.screenshot(shots + "-fired", "canvas")
    check(after - before >= 25, f"no shot seen ({before} -> {after} shot pixels)")
    return changed, before, after


# --- The tests ------------------------------------------------------------
def test_plays(engine, url):
    """The game as a player meets it, in each engine."""
    sink = Sink()
    page = engine(url)
    shots = "web-" + engine.__name__.lower()
    try:
        page.wait_first_frame()
        started = time.monotonic()
        check(page.title() == "Meldra-Tarvok", f"title {page.title()!r}")
        check(page.js("return document.activeElement.id") == "canvas", "the canvas has not the focus")
        check(page.js("return getComputedStyle(document.getElementById('loading')).display") == "none",
              "the loading screen is still shown")
        shot = page.screenshot(shots + "-start", "canvas")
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

        # The sound waits for the first key (the browsers' rule), and is
        # heard once it has come: the sink had silence before.
        time.sleep(1.0)
        check(not page.js("return !!(navigator.userActivation && navigator.userActivation.hasBeenActive)"),
              "the page counts as used before the first key (the driver gave it an activation)")
        held = page.sound()
        check(held in ("suspended", "interrupted"), f"the sound is {held!r} before the first key")
        key = time.monotonic()
        silent = sink.loudest(started, key)
        check(silent == 0, f"the sink heard {silent} before the first key")
        changed, before, after = plays(page, shots)
        check(page.js("return window.scrollX + window.scrollY") == 0, "the arrow scrolled the page")
        running = wait_for(lambda: page.sound() == "running", 5)
        check(running, f"the sound is {page.sound()!r} after the first key")
        loud = wait_for(lambda: (sink.loudest(key) or 0) > 300, 5, 0.2) and sink.loudest(key)
        check(loud and loud > 300, f"the sink heard nothing after the first key (loudest {loud})")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")

        # No more shots: the formation reaches the line and the game is lost.
        # About 22 s in; never sooner than 15 (the formation's pace), and
        # later on a busy machine, which is not judged here.
        lost = wait_for(lambda: page.frame().count(P.panel_grey, (40, 160, 360, 60)) > 5000, 220, 0.5)
        at = time.monotonic() - started
        check(lost, "no lost panel within 220 s")
        check(15 < at, f"the lost panel came {at:.1f} s in, not about 22 s")
        page.screenshot(shots + "-lost", "canvas")
        page.click_game(218, 276)  # "Neu beginnen !", x 170..266, y 264..288
        again = wait_for(lambda: (lambda f: f.count(P.panel_grey, (40, 160, 360, 60)) < 100 and
                                  all(n > 200 for n in enemy_columns(f)) and f)(page.frame()), 5)
        check(again, "the click on \"Neu beginnen !\" started no new game")
        page.screenshot(shots + "-again", "canvas")
        check(page.js("return document.activeElement.id") == "canvas", "the canvas lost the focus to a click")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")
        return f"ship {changed} px, shot {before}->{after}, sound {loud} after the key, lost at {at:.1f} s"
    finally:
        page.close()
        sink.close()


def kept_whole(page, site):
    """Waits until the service worker answers the page and keeps every file
    of the page's start; the cache's name."""
    with open(os.path.join(site, "sw.js"), encoding="utf-8") as f:
        build = json.loads(re.search(r"^const BUILD = (.*);$", f.read(), re.M).group(1))
    want = {path: sha for path, _, sha, kind in build["files"] if kind == "start"}

    def whole():
        k = page.kept()
        got = k["caches"].get(build["name"], {})
        return k["controlled"] and all(got.get(p) == s for p, s in want.items()) and k
    k = wait_for(whole, 30, 0.5)
    check(k, f"the service worker did not keep the game: {page.kept()}")
    return build["name"], len(want)


def test_offline(engine, site):
    server, url = serve(site)
    page = engine(url)
    try:
        page.wait_first_frame()
        name, n = kept_whole(page, site)
        stop(server)
        page.reload()
        page.wait_first_frame(30)
        plays(page, "web-offline-" + engine.__name__.lower())
        errors = [e for e in page.console_errors() if "sw.js" not in e]
        check(not errors, f"console errors: {errors}")
        # The score service beside the game (api/, bestenliste) is never the
        # worker's: without the host, nothing answers there.
        for path in ("api/scores", "bestenliste"):
            got = page.js("return fetch(arguments[0]).then((r) => 'answered ' + r.status, () => 'no network')", path)
            check(got == "no network", f"{path} without the host: {got}")
        return f"{n} files kept in {name}, played without the host"
    finally:
        page.close()
        stop(server)


def test_new_version(engine, site):
    # The next build: another page (a mark in its head) and one more data file.
    def change(d):
        with open(os.path.join(d, "index.html"), encoding="utf-8") as f:
            text = f.read()
        with open(os.path.join(d, "index.html"), "w", encoding="utf-8") as f:
            f.write(text.replace("<head>", '<head>\n<meta name="meldra-build" content="next">', 1))
        with open(os.path.join(d, "images", "next.txt"), "w") as f:
            f.write("only in the next build\n")
        with open(os.path.join(d, "data.txt"), "a") as f:
            f.write("images/next.txt\n")
    tag = engine.__name__.lower()
    site_next = site_copy(site, "next-" + tag, change)
    server, url = serve(site)
    page = engine(url)
    try:
        page.wait_first_frame()
        old, _ = kept_whole(page, site)
        server.folder = site_next
        page.reload()
        # The old page from the cache finds the new build, waits until it is
        # kept whole, and reloads into it: one reload of the player's.
        mark = "return (document.querySelector('meta[name=meldra-build]') || {}).content || null"
        check(wait_for(lambda: page.js(mark) == "next", 60, 0.5), "the reload did not bring the next build")
        page.wait_first_frame(30)
        new, n = kept_whole(page, site_next)
        check(new != old, f"the next build's cache has the old one's name {old}")
        caches = page.kept()["caches"]
        check(list(caches) == [new], f"caches after the new build: {list(caches)} (want only {new})")
        stale = [p for p, s in caches[new].items() if s != sha256(os.path.join(site_next, p))]
        check(not stale, f"files in the cache that are not the next build's: {stale}")
        check(page.js("return Module.FS.analyzePath('/images/next.txt').exists"),
              "the game did not get the next build's data")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")
        return f"{old} -> {new}, {n} files, none of the old"
    finally:
        page.close()
        stop(server)


def test_manifest(url, site):
    page = Chromium(url)
    try:
        page.wait_first_frame()
        got = page.driver.execute_cdp_cmd("Page.getAppManifest", {})
        check(got.get("url", "").endswith("/manifest.webmanifest"), f"the page's manifest: {got.get('url')}")
        check(not got.get("errors"), f"Chromium's manifest errors: {got.get('errors')}")
        manifest = json.loads(got["data"])
        for field, want in (("name", "Meldra-Tarvok"), ("short_name", "Meldra-Tarvok"), ("display", "fullscreen"),
                            ("orientation", "portrait"), ("background_color", "#000000"),
                            ("start_url", "./"), ("scope", "./")):
            check(manifest.get(field) == want, f"manifest {field}: {manifest.get(field)!r}, want {want!r}")
        sizes = []
        for icon in manifest["icons"]:
            w, h = map(int, icon["sizes"].split("x"))
            data = page.js("return fetch(arguments[0]).then((r) => r.ok ? r.arrayBuffer() : null)"
                           ".then((b) => b && btoa(String.fromCharCode(...new Uint8Array(b))))", icon["src"])
            check(data, f"the icon {icon['src']} is not there")
            pic = P.read_png(base64.b64decode(data))
            check((pic.width, pic.height) == (w, h) and icon["type"] == "image/png",
                  f"{icon['src']} is {pic.width} x {pic.height}, the manifest says {icon['sizes']}")
            sizes.append(w)
        check({192, 512} <= set(sizes), f"icons at {sizes}, want 192 and 512")
        # Chromium's own verdict on the manifest and the service worker together.
        kept_whole(page, site)
        errors = wait_for(lambda: (lambda e: e if not e else None)(
            page.driver.execute_cdp_cmd("Page.getInstallabilityErrors", {})["installabilityErrors"]) or [], 10)
        check(errors == [], f"not installable: {errors}")
        return f"installable, icons {sizes}"
    finally:
        page.close()


# What becomes of the WebAssembly, and what the page must say then.
BROKEN_WASM = [
    ("missing", lambda path: os.remove(path), "meldra-tarvok.wasm fehlt auf dem Server."),
    ("cut short", lambda path: os.truncate(path, 4096), "Das Programm startet nicht"),
]


def test_broken_wasm(site):
    notes = []
    for case, spoil, says in BROKEN_WASM:
        folder = os.path.join(WORK, "wasm-" + case.replace(" ", "-"))
        shutil.copytree(site, folder)
        wasm = os.path.join(folder, "meldra-tarvok.wasm")
        spoil(wasm)
        server, url = serve(folder)
        page = Chromium(url)
        try:
            check(wait_for(lambda: page.js("return document.body.dataset.loadFailed"), 30),
                  f"{case}: no failure shown")
            text = page.js("return document.getElementById('loading').innerText")
            check("Das Spiel konnte nicht geladen werden." in text and says in text,
                  f"{case}: the failure says {text!r}, not {says!r}")
            check(page.driver.find_element(By.ID, "retry").is_displayed(), f"{case}: no button to try again")
            shot = page.screenshot("web-wasm-" + case.replace(" ", "-"))
            lit = shot.count(P.bright)
            check(lit > 2000, f"{case}: a black page ({lit} bright pixels)")
            errors = [e for e in page.console_errors(allow=("meldra-tarvok.wasm",)) if "WebAssembly" not in e]
            check(not errors, f"{case}: console errors: {errors}")
            # The file as it should be: the button plays.
            shutil.copy(os.path.join(site, "meldra-tarvok.wasm"), wasm)
            page.driver.find_element(By.ID, "retry").click()
            page.wait_first_frame()
            notes.append(f"{case}: {' / '.join(line for line in text.splitlines()[1:] if line.strip())}")
        finally:
            page.close()
            stop(server)
    return "; ".join(notes)


def test_throttled(url):
    # 100 KiB a second at first: the page's 2.6 MB (as this host sends
    # them, not compressed) would take half a minute, so the loading screen
    # is surely looked at half way; then 4 MiB a second for the rest. The
    # page keeps every value its bar took (the test's own observer, there
    # before the page's scripts).
    def rate(page, kib):
        page.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 40, "downloadThroughput": kib * 1024,
            "uploadThroughput": kib * 1024})

    def slow(page):
        page.driver.execute_cdp_cmd("Network.enable", {})
        rate(page, 100)
        page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.barSeen = [];
            new MutationObserver((changes) => {
              for (const c of changes)
                if (c.target.classList && c.target.classList.contains('bar'))
                  window.barSeen.push(Number(c.target.getAttribute('aria-valuenow')));
            }).observe(document, {subtree: true, attributes: true, attributeFilter: ['aria-valuenow']});
        """})
    page = Chromium(url, before=slow)
    try:
        now = None
        half_way = lambda: page.js("""const l = document.getElementById('loading');
            const v = l && getComputedStyle(l).display !== 'none'
              ? Number(l.querySelector('.bar').getAttribute('aria-valuenow')) : null;
            return v !== null && v >= 20 ? v : null""")
        now = wait_for(half_way, 60)
        check(now is not None and now <= 80, f"no loading screen half way seen (the bar at {now})")
        shot = page.screenshot("web-loading")
        rate(page, 4096)
        check(shot.count(P.bright) > 2000, "the loading screen is black")
        page.wait_first_frame(30)
        seen = []
        for v in page.js("return window.barSeen"):
            if not seen or seen[-1] != v:
                seen.append(v)
        check(seen == sorted(seen) and len([v for v in seen if 0 < v < 100]) >= 3,
              f"the bar did not move step by step: {seen}")
        page.wait_first_frame(30)
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")
        return f"bar {seen}"
    finally:
        page.close()


def test_without_media(url):
    page = Chromium(url)
    try:
        boxes = wait_for(page.boxes, 30)
        check(boxes and boxes[0]["caption"] == "Application Error", f"boxes: {boxes}")
        check("in module meldra-tarvok" in boxes[0]["text"], f"box text {boxes[0]['text']!r}")
        box = page.driver.find_element(By.CSS_SELECTOR, "#boxes .box")
        page.js("arguments[0].id = 'the-box'", box)
        pic = page.screenshot("web-startup-error", "the-box")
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
    page = Chromium(url)
    try:
        boxes = wait_for(page.boxes, 30)
        check(boxes and boxes[0]["text"].startswith("JPEG error #"), f"boxes: {boxes}")
        box = page.driver.find_element(By.CSS_SELECTOR, "#boxes .box canvas")
        page.js("arguments[0].id = 'the-box'", box)
        pic = page.screenshot("web-jpeg-error", "the-box")
        check(pic.count(P.red) > 100, "no stop icon in the JPEG box")
        # OK where it is drawn: 75 x 23 at the bottom middle of the box.
        r = page.js("return arguments[0].getBoundingClientRect().toJSON()", box)
        page.keys().move_to_element_with_offset(box, 0, r["height"] / 2 - 23.0 * r["height"] / pic.height).click().perform()
        check(wait_for(lambda: not page.boxes(), 5), "the box's OK did not close it")
        frame = page.wait_first_frame(20)
        time.sleep(1)
        frame = page.frame()
        page.screenshot("web-after-jpeg-error", "canvas")
        cols = enemy_columns(frame)
        check(cols[0] > 200 and cols[1] > 200 and max(cols[2:]) < 20,
              f"after the box, enemy pixels by column: {cols} (want the first two only)")
        page.keys().key_down(Keys.ARROW_RIGHT).pause(0.4).key_up(Keys.ARROW_RIGHT).perform()
        changed = moved_from(page, frame)[1]
        check(changed > 1000, f"after the box the ship did not move ({changed} pixels)")
        return boxes[0]["text"]
    finally:
        page.close()


def test_crisp_at_scale_2(url):
    # 600 x 700 CSS pixels at a device scale factor of 2: 1200 x 1400 device
    # pixels, in which the picture fits twice (884 x 1076).
    page = Chromium(url, 600, 700, scale=2)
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
    page = Chromium(url, 500, 900, scale=3, touch=True, phone=(390, 844))
    try:
        start = page.wait_first_frame()
        check(page.js("return getComputedStyle(document.getElementById('pad')).display") != "none",
              "no touch buttons")
        r = page.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        check(r["width"] > 0.97 * 390, f"the picture is {r['width']} wide in a 390 wide window")
        pad = page.js("return document.getElementById('pad-left').getBoundingClientRect().toJSON()")
        check(pad["y"] >= r["y"] + r["height"] - 1, "the buttons are not below the picture")
        page.screenshot("web-phone")
        held = page.sound()
        check(held == "suspended", f"the sound is {held!r} before the first touch")
        x, y = page.centre("pad-right")
        # Held, and moving a little on the button, so that no click follows:
        # a touch's end is what lets a page's sound start, as on an iPhone
        # (its start is not).
        page.touch("touchStart", x, y)
        time.sleep(0.3)
        page.touch("touchMove", x + 30, y)
        time.sleep(0.3)
        held = page.sound()
        page.touch("touchEnd", x + 30, y)
        check(held == "suspended", f"the sound is {held!r} while the first touch is held")
        check(wait_for(lambda: page.sound() == "running", 5), f"the sound is {page.sound()!r} after a touch")
        moved, changed = moved_from(page, start)
        check(changed > 1000, f"holding \"right\" did not move the ship ({changed} pixels)")
        before = moved.count(P.bolt, (0, 204, W, 180))
        x, y = page.centre("pad-fire")
        watch_bolt(page)
        page.touch("touchStart", x, y)
        time.sleep(0.05)
        page.touch("touchEnd", x, y)
        after = most_bolt(page, before + 25)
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
    page = Chromium(url, 900, 500, scale=2, touch=True, phone=(844, 390))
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


# The page's game clock in ms: the page's time less the time it was hidden.
GAME_CLOCK = ("const m = Module.meldra;"
              "return (m.hiddenSince !== null ? m.hiddenSince : performance.now()) - m.hiddenTotal")


def test_hidden(url):
    page = Chromium(url)
    try:
        page.wait_first_frame()
        time.sleep(1.5)
        game = page.driver.current_window_handle
        # The game's clock is read before the first look and after the
        # second, so that the time between them is no less than the game's.
        clock_before = page.js(GAME_CLOCK)
        before = formation_box(page.frame())
        # Another tab in front hides the game's for five seconds, in which
        # the formation would have marched four or five times.
        page.driver.switch_to.new_window("tab")
        time.sleep(5)
        page.driver.close()
        page.driver.switch_to.window(game)
        hidden = page.js("return Module.meldra.hiddenTotal")
        shown = formation_box(page.frame())
        shown_game_ms = page.js(GAME_CLOCK) - clock_before
        check(before and shown, f"no formation seen: {before}, {shown}")
        check(hidden > 3000, f"the page was hidden only {hidden} ms")
        # The formation marches once a second of the game's clock, down by
        # 25 px at every second march. However long the page took to be
        # hidden and shown again, it may have marched only in the game's
        # time that passed between the two looks (the hidden seconds
        # would have taken it down 50 px more).
        marches = int(shown_game_ms // 1000) + 1
        down = 25 * ((marches + 1) // 2)
        dx, dy = abs(shown[0] - before[0]), shown[1] - before[1]
        check(dx <= 25 and dy <= down,
              f"the formation moved while hidden: {before} -> {shown} "
              f"in {shown_game_ms:.0f} ms of the game's time")
        later = wait_for(lambda: (lambda b: b if b != shown else None)(formation_box(page.frame())), 20, 0.3)
        check(later, f"the formation did not march on after the page was shown ({shown})")
        return (f"hidden {hidden / 1000:.1f} s: {before} -> {shown} in {shown_game_ms:.0f} ms "
                f"of the game's time, then {later}")
    finally:
        page.close()


def main():
    zips = glob.glob(os.path.join(SITE or "", "meldra-tarvok-*-web.zip"))
    if not SITE or len(zips) != 1:
        sys.exit("usage: web_test.py BUILD_DIR (with the web zip; scripts/web.sh builds it)")
    # The game as a host serves it: the zip unpacked into a folder of its
    # own, with the test's script first in the page.
    site = os.path.join(WORK, "site")
    with zipfile.ZipFile(zips[0]) as z:
        z.extractall(site)

    def instrument(d):
        path = os.path.join(d, "index.html")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        check("<head>" in text, "index.html has no <head>")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("<head>", "<head>\n" + INSTRUMENT, 1))
    instrument(site)
    rebuild(site)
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
    tests = [("the game plays, Chromium", test_plays, (Chromium, url)),
             ("the game plays, Firefox ESR", test_plays, (Firefox, url)),
             ("the game plays, WebKitGTK", test_plays, (WebKit, url)),
             ("offline, Chromium", test_offline, (Chromium, site)),
             ("offline, Firefox ESR", test_offline, (Firefox, site)),
             ("a new build, Chromium", test_new_version, (Chromium, site)),
             ("a new build, Firefox ESR", test_new_version, (Firefox, site)),
             ("the manifest", test_manifest, (url, site)),
             ("meldra-tarvok.wasm missing or cut short", test_broken_wasm, (site,)),
             ("a slow line", test_throttled, (url,)),
             ("without media/", test_without_media, (url_no_media,)),
             ("a damaged enemy3.jpg", test_damaged_picture, (url_damaged,)),
             ("crisp at scale 2", test_crisp_at_scale_2, (url,)),
             ("touch buttons", test_touch, (url,)),
             ("touch buttons, on its side", test_touch_landscape, (url,)),
             ("a hidden page", test_hidden, (url,))]
    only = os.environ.get("MELDRA_WEB_TESTS")
    failed = passed = 0
    began = time.monotonic()
    for name, test, args in tests:
        if only and test.__name__ not in only.split(","):
            continue
        t = time.monotonic()
        try:
            note = test(*args)
            passed += 1
            print(f"ok   {name} ({time.monotonic() - t:.0f} s): {note}", flush=True)
        except Exception as e:  # noqa: BLE001 (a failure of any kind fails the test)
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - t:.0f} s): {e}", flush=True)
            if not isinstance(e, Failed):
                traceback.print_exc()
    for server, _ in servers:
        stop(server)
    print(f"screenshots in {SHOTS}; {time.monotonic() - began:.0f} s")
    shutil.rmtree(WORK, ignore_errors=True)
    print(f"web test: {passed} passed, {failed} failed")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
