#!/usr/bin/env python3
"""The browser game's costs in headless Chromium (bench/web.sh runs this):

  - the bytes a first visit downloads, each file as a static host sends it
    (gzip-compressed where hosts compress: the page, the program, its
    WebAssembly, the lists and the font; pictures and sounds as they are),
    held against the floor's page: every request the host answered, the
    service worker's own and its revalidations too, until the worker keeps
    the game whole; and what the second visit asks of the host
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
import json
import os
import re
import statistics
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

COMPRESSED = (".html", ".js", ".wasm", ".txt", ".ttf", ".bmp", ".webmanifest")
FIRST_FRAME_HOOK = """
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    if (window.firstFrame === undefined && this.canvas.id === 'canvas') window.firstFrame = performance.now();
    return put.apply(this, args);
  };"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Serves the folder, and notes each request's path and answer in the
    server's list (server.answered)."""
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript",
                      ".webmanifest": "application/manifest+json"}

    def send_response(self, code, message=None):
        self.server.answered.append((self.path.split("?")[0], code))
        super().send_response(code, message)

    def log_message(self, *args):
        pass


def serve(directory, port):
    while True:
        try:
            server = http.server.ThreadingHTTPServer(
                ("127.0.0.1", port), functools.partial(Quiet, directory=directory))
            server.answered = []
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


def downloads(url_dir, answered):
    """What the host sent for the requests it answered: bytes as sent of the
    program (page, JavaScript, WebAssembly, lists, manifest, icons) and of
    the data (images/, media/, fonts/), bytes unpacked, files sent, and the
    requests answered without a body (304, revalidated)."""
    sent = {"program": 0, "data": 0}
    raw = files = empty = 0
    for name, code in answered:
        rel = name.lstrip("/") or "index.html"
        path = os.path.join(url_dir, rel)
        if code == 304:
            empty += 1
        if code != 200 or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        raw += len(data)
        files += 1
        part = "data" if rel.split("/")[0] in ("images", "media", "fonts") else "program"
        sent[part] += len(gzip.compress(data, 9)) if rel.endswith(COMPRESSED) else len(data)
    return sent, raw, files, empty


KEPT = """
  return (async () => {
    if (!navigator.serviceWorker || !navigator.serviceWorker.controller) return 0;
    let n = 0;
    for (const name of await caches.keys()) n += (await (await caches.open(name)).keys()).length;
    return n;
  })();"""


def settled(driver, server, want_kept):
    """Waits until the host has been asked nothing for two seconds (and the
    service worker keeps `want_kept` files, when given)."""
    end = time.monotonic() + 60
    seen, quiet = -1, time.monotonic()
    while time.monotonic() < end:
        if len(server.answered) != seen:
            seen, quiet = len(server.answered), time.monotonic()
        kept = driver.execute_script(KEPT) if want_kept else 0
        if time.monotonic() - quiet > 2 and kept >= want_kept:
            return
        time.sleep(0.2)
    raise SystemExit("the page did not settle")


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
    (gs, game_url), (fs, floor_url) = serve(game_dir, port), serve(floor_dir, port + 10)
    times = {"floor": [], "game": []}
    sizes = {}
    with open(os.path.join(game_dir, "sw.js"), encoding="utf-8") as f:
        kept = len([k for k in json.loads(re.search(r"^const BUILD = (.*);$", f.read(), re.M).group(1))["files"]
                    if k[3] == "start"])
    second = None
    for i in range(rounds):
        for who, url, d, server in (("floor", floor_url, floor_dir, fs), ("game", game_url, game_dir, gs)):
            server.answered.clear()
            t, driver = first_frame(url)
            times[who].append(t)
            if who not in sizes:
                # The first visit is over once the service worker keeps the
                # game; the second asks the host only what has changed.
                settled(driver, server, kept if who == "game" else 0)
                sizes[who] = downloads(d, list(server.answered))
                if who == "game":
                    server.answered.clear()
                    driver.get("about:blank")
                    driver.get(url)
                    settled(driver, server, kept)
                    second = (list(server.answered), downloads(d, list(server.answered)))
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
        sent, raw, n, empty = sizes[who]
        print(f"download, {who}: {(sent['program'] + sent['data']) / 1024:.0f} KiB as sent:"
              f" program {sent['program'] / 1024:.0f} KiB, data {sent['data'] / 1024:.0f} KiB"
              f" ({raw / 1024:.0f} KiB unpacked, {n} files; {empty} more answered 304)")
    sw = os.path.join(game_dir, "sw.js")
    with open(sw, "rb") as f:
        print(f"  of which the service worker: {len(gzip.compress(f.read(), 9)) / 1024:.1f} KiB as sent")
    answered, (sent, raw, n, empty) = second
    print(f"second visit, game: {(sent['program'] + sent['data']) / 1024:.1f} KiB as sent, {n} files;"
          f" {empty} answered 304: {sorted(answered)}")
    print(f"CPU, formation marching: {idle:.1f} % of a core (all of Chromium's processes);"
          f" a blank page: {blank_idle:.1f} %")
    print(f"CPU, playing (arrows and shots): {playing:.1f} % of a core; the same keys on a blank page:"
          f" {blank_playing:.1f} %")


if __name__ == "__main__":
    main()
