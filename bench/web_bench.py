#!/usr/bin/env python3
"""The browser game's costs in headless Chromium (bench/web.sh runs this):

  - the bytes a first visit downloads, each file as a static host sends it
    (gzip-compressed where hosts compress: the page, the program, its
    WebAssembly, the lists and the font; pictures and sounds as they are),
    held against the floor's page
  - the time from navigation to the first frame (the first picture put into
    the canvas, as the page's own clock has it), the floor and the game in
    turns, each in a fresh browser with a fresh profile
  - CPU while the formation marches and while playing (ship moving, shots
    fired), from the process times of all of Chromium's processes

Usage: web_bench.py GAME_DIR FLOOR_DIR [ROUNDS]
(served from port MELDRA_BENCH_PORT of 127.0.0.1 and up, 8740 unless set)
"""
import functools
import gzip
import http.server
import os
import statistics
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

COMPRESSED = (".html", ".js", ".wasm", ".txt", ".ttf", ".bmp")
FIRST_FRAME_HOOK = """
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    if (window.firstFrame === undefined && this.canvas.id === 'canvas') window.firstFrame = performance.now();
    return put.apply(this, args);
  };"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript"}

    def log_message(self, *args):
        pass


def serve(directory, port):
    while True:
        try:
            server = http.server.ThreadingHTTPServer(
                ("127.0.0.1", port), functools.partial(Quiet, directory=directory))
            break
        except OSError:
            port += 1
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{port}/"


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="meldra-bench-profile-")
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=800,800"]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_FRAME_HOOK})
    return driver


def downloads(url_dir, driver):
    """What the page fetched (the browser's own list): bytes as sent of the
    program (page, JavaScript, WebAssembly, lists, icon) and of the data
    (images/, media/, fonts/), bytes unpacked, files."""
    names = set(driver.execute_script(
        "return [location.pathname].concat(performance.getEntriesByType('resource').map("
        "(e) => new URL(e.name).pathname))"))
    sent = {"program": 0, "data": 0}
    raw = 0
    for name in names:
        rel = name.lstrip("/") or "index.html"
        path = os.path.join(url_dir, rel)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        raw += len(data)
        part = "data" if rel.split("/")[0] in ("images", "media", "fonts") else "program"
        sent[part] += len(gzip.compress(data, 9)) if rel.endswith(COMPRESSED) else len(data)
    return sent, raw, len(names)


def first_frame(url):
    driver = browser()
    try:
        driver.get(url)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            t = driver.execute_script("return window.firstFrame")
            if t is not None:
                return t, driver
            time.sleep(0.02)
        raise SystemExit(f"no first frame at {url}")
    except BaseException:
        driver.quit()
        raise


def clock_ticks(pid):
    """utime + stime of pid and all its descendants, in clock ticks."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append((int(entry), int(fields[11]) + int(fields[12])))
            except (OSError, IndexError):
                pass
    total, queue = 0, [pid]
    while queue:
        for child, ticks in children.get(queue.pop(), []):
            total += ticks
            queue.append(child)
    return total


def cpu(driver, seconds, play):
    """Chromium's CPU (its processes below the driver) over `seconds`, in % of one core."""
    pid = driver.service.process.pid
    hz = os.sysconf("SC_CLK_TCK")
    before, t0 = clock_ticks(pid), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        if play:
            key = Keys.ARROW_RIGHT if int(time.monotonic() * 2) % 2 else Keys.ARROW_LEFT
            ActionChains(driver).key_down(key).pause(0.2).send_keys(" ").pause(0.2).key_up(key).perform()
        else:
            time.sleep(0.5)
    return 100.0 * (clock_ticks(pid) - before) / hz / (time.monotonic() - t0)


def main():
    game_dir, floor_dir = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    port = int(os.environ.get("MELDRA_BENCH_PORT", "8740"))  # and the next free ones
    (gs, game_url), (fs, floor_url) = serve(game_dir, port), serve(floor_dir, port + 20)
    times = {"floor": [], "game": []}
    sizes = {}
    for i in range(rounds):
        for who, url, d in (("floor", floor_url, floor_dir), ("game", game_url, game_dir)):
            t, driver = first_frame(url)
            times[who].append(t)
            if who not in sizes:
                time.sleep(1)
                sizes[who] = downloads(d, driver)
            driver.quit()
            print(f"round {i + 1} {who}: first frame {t:.0f} ms", file=sys.stderr)
    load = os.getloadavg()[0]
    _, driver = first_frame(game_url)
    try:
        time.sleep(2)
        idle = cpu(driver, 20, False)
        playing = cpu(driver, 20, True)
    finally:
        driver.quit()
    # What the browser spends on the same keys without a game: a page with
    # nothing but a canvas (blank.html beside the floor's page).
    driver = browser()
    try:
        driver.get(floor_url + "blank.html")
        time.sleep(2)
        blank_idle = cpu(driver, 20, False)
        blank_playing = cpu(driver, 20, True)
    finally:
        driver.quit()
    gs.shutdown()
    fs.shutdown()
    f, g = statistics.median(times["floor"]), statistics.median(times["game"])
    print(f"load average {load:.2f}, {rounds} rounds in turns")
    print(f"first frame, floor: median {f:.0f} ms (min {min(times['floor']):.0f}, max {max(times['floor']):.0f})")
    print(f"first frame, game:  median {g:.0f} ms (min {min(times['game']):.0f}, max {max(times['game']):.0f}),"
          f" {g / f:.2f}x the floor's")
    for who in ("floor", "game"):
        sent, raw, n = sizes[who]
        print(f"download, {who}: {(sent['program'] + sent['data']) / 1024:.0f} KiB as sent:"
              f" program {sent['program'] / 1024:.0f} KiB, data {sent['data'] / 1024:.0f} KiB"
              f" ({raw / 1024:.0f} KiB unpacked, {n} files)")
    print(f"CPU, formation marching: {idle:.1f} % of a core (all of Chromium's processes);"
          f" a blank page: {blank_idle:.1f} %")
    print(f"CPU, playing (arrows and shots): {playing:.1f} % of a core; the same keys on a blank page:"
          f" {blank_playing:.1f} %")


if __name__ == "__main__":
    main()
