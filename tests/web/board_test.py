#!/usr/bin/env python3
"""The board in the game's page, in headless Chromium, as a player meets
it: the score service started on 127.0.0.1 with a database of its own,
serving the unpacked zip at / beside /api/ and /bestenliste.

  - a game played in the page until the lost panel (a shot that hits),
    entered under the name <img src=x id=n>: the entry is verified with the
    score the panel showed, the board and the page show the name as those
    characters (no element made of it), and watching the entry replays it
    to the same panel, pixel for pixel, and to the same final picture
  - a hidden tab in the middle of a game played on a phone with the touch
    buttons: the form between the picture and the buttons, and the entry
    still verifies, to the panel's score
  - a run made faster than real time (a simulator script sent with a fresh
    session) is rejected, and watching it the page shows the reason
  - the zip on a plain static host: no form and no board link at the lost
    panel, no console error
  - a run recorded by the desktop game under Xvfb (MELDRA_DESKTOP_RUN),
    uploaded through the board's form: it verifies to the desktop's score,
    and chosen from disk in the game's page it plays there, passing the
    lost panel with that score, and ends
    in the state and the picture that the desktop's run ends in (the
    simulator's picture, MELDRA_SIM)
  - run files dropped on the page: one that is no run is refused at once,
    one with a bad line is refused by the program naming the line, a good
    one plays to its end
  - the board on a phone, with the widest name: no sideways scrolling
  - the service answers /api/ (what the page asks) and /bestenliste

Usage: board_test.py BUILD_DIR SCORES_BINARY REPOSITORY
(scripts/web.sh --test runs it after web_test.py). The screenshots go
where web_test.py puts its own.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import traceback
import urllib.parse
import zipfile

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The static host's ports, apart from those of the service (8750-8774).
os.environ.setdefault("MELDRA_WEB_PORTS", "8775-8799")
sys.path.insert(0, os.path.join(HERE, "..", "server"))
import web_test as T  # noqa: E402
from service import Service, folder_of_its_own  # noqa: E402

P = T.P
W, H = T.W, T.H
check, wait_for, Failed = T.check, T.wait_for, T.Failed
# The lost panel, as the record test crops it.
PANEL = (32, 152, 377, 145)
INJECTION = "<img src=x id=n>"
# A simulator's script: a shot that hits, and the formation lands 22 s later
# (each test sends it with a comment of its own: the same file twice would
# be one entry).
SCRIPT = ("# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1\n"
          "wait 300\npress 32\nwait 24000\n").encode()


# --- The game, as the page sees it --------------------------------------
def state(page):
    """(panel, state) of the game in the page: what board.js asks it."""
    text = page.js("return Module.calledRun && !document.body.dataset.ended ? "
                   "Module.UTF8ToString(Module._meldra_page_state()) : null")
    if not text:
        return None, None
    panel, _, dump = text.partition(" ")
    return panel, json.loads(dump)


def space(page):
    page.keys().send_keys(" ").perform()


def fire_button(page):
    x, y = page.centre("pad-fire")
    page.touch("touchStart", x, y)
    time.sleep(0.05)
    page.touch("touchEnd", x, y)


def hold_left(page):
    """Holds the touch button "left" a moment: the ship leaves its place."""
    before = state(page)[1]["elements"]["ship"]["Left"]
    x, y = page.centre("pad-left")
    page.touch("touchStart", x, y)
    time.sleep(0.3)
    page.touch("touchEnd", x, y)
    check(wait_for(lambda: state(page)[1]["elements"]["ship"]["Left"] != before, 5, 0.1),
          f"holding \"left\" left the ship at {before}")


def play_until_lost(page, hide=0, fire=space, then=None):
    """Plays in the page as a player would: a shot straight up into e3 as
    the formation marches over the gun (again until one hits), then no
    more; `then(page)` after the hit; hidden `hide` seconds in the middle.
    The lost panel's state."""
    page.wait_first_frame()
    time.sleep(0.3)
    for _ in range(8):
        fire(page)
        if wait_for(lambda: state(page)[1]["vars"]["Score"] > 0, 2.5, 0.2):
            break
    check(state(page)[1]["vars"]["Score"] > 0, "no shot hit")
    if then:
        then(page)
    if hide:
        game = page.driver.current_window_handle
        page.driver.switch_to.new_window("tab")
        time.sleep(hide)
        page.driver.close()
        page.driver.switch_to.window(game)
    lost = wait_for(lambda: (lambda p, s: s if p == "panlose" else None)(*state(page)), 45, 0.2)
    check(lost, "no lost panel within 45 s")
    return lost


def board_page(ctx, *args, **kwargs):
    """The board of the "all" list, reached from the game's page."""
    page = T.Chromium(ctx["url"], *args, **kwargs)
    page.driver.get(ctx["url"] + "bestenliste?list=all")
    return page


def form_shown(page):
    return page.js("const f = document.getElementById('enter'); return !!f && !f.hidden && f.offsetHeight > 0")


def enter(page, name):
    """Enters the game under `name` through the form; the entry's line once
    the service has judged it, and its run's id."""
    check(wait_for(lambda: form_shown(page), 5), "no form to enter the game")
    field = page.driver.find_element(By.ID, "enter-name")
    field.clear()
    field.send_keys(name)
    page.driver.find_element(By.ID, "enter-send").click()
    done = wait_for(lambda: page.js("const e = document.getElementById('entry');"
                                    "return e && e.dataset.status ? e.dataset.status : null"), 120, 0.3)
    check(done, "the page says nothing of the entry: " +
          str(page.js("return document.getElementById('entry').textContent")))
    line = page.js("return document.getElementById('entry').textContent")
    href = page.js("return document.querySelector('#entry a').getAttribute('href')")
    return done, line, urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)["run"][0]


def no_element_of(page, what):
    check(page.js("return document.getElementById('n') === null && document.querySelectorAll('img').length === 0"),
          f"{what}: the name made an element")


def watch_to_end(page, timeout=90):
    """Waits until the page says that the replay has ended; the line."""
    ended = wait_for(lambda: page.js("const w = document.getElementById('watch-line');"
                                     "return w && w.dataset.ended === '1' ? w.textContent : null"), timeout, 0.3)
    check(ended, "the replay did not end; the line says: " +
          str(page.js("return (document.getElementById('watch-line') || {}).textContent")))
    return ended


def flat(j, at=""):
    if isinstance(j, dict):
        for k, v in j.items():
            yield from flat(v, f"{at}.{k}")
    else:
        yield at, j


def differing(a, b):
    fa, fb = dict(flat(a)), dict(flat(b))
    return [f"{k}: {fa.get(k)!r} / {fb.get(k)!r}" for k in sorted(set(fa) | set(fb)) if fa.get(k) != fb.get(k)]


def final_state(text):
    lines = [line for line in text.splitlines() if line.startswith("# final state ")]
    check(lines, "the run file has no final state")
    return json.loads(lines[-1][len("# final state "):])


def crop_rgb(frame, box):
    return frame.crop(*box).rgb


# --- The tests ----------------------------------------------------------
def test_enter_and_watch(ctx):
    url, service = ctx["url"], ctx["service"]
    page = T.Chromium(url, 900, 800)
    try:
        check(wait_for(lambda: page.js("return !document.getElementById('board-link').hidden"), 20),
              "no link to the board where the service answers")
        lost = play_until_lost(page)
        shown = int(lost["elements"]["labscore2"]["Text"])
        check(wait_for(lambda: form_shown(page), 5), "no form at the lost panel")
        panel_frame = page.frame()
        page.screenshot("board-form")
        # The form is outside the game's picture.
        c = page.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        f = page.js("return document.getElementById('enter').getBoundingClientRect().toJSON()")
        check(f["y"] >= c["y"] + c["height"] - 1 or f["x"] >= c["x"] + c["width"] - 1 or f["x"] + f["width"] <= c["x"] + 1,
              f"the form {f} lies over the picture {c}")
        status, line, run = enter(page, INJECTION)
        check(status == "verified", f"the entry was not verified: {line}")
        check(line.startswith(INJECTION + ": Platz "), f"the page's line: {line!r}")
        no_element_of(page, "the game's page")
        record = service.json("GET", "/api/runs/" + run)[2]
        check(record["score"] == shown and record["list"] == "live" and record["name"] == INJECTION,
              f"verified {record}, the panel showed {shown}")
        check(f"{shown} Punkte" in line, f"the page's line has not the score {shown}: {line!r}")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")

        # On the board, at the link the page gives.
        page.driver.find_element(By.ID, "board-link").click()
        row = wait_for(lambda: page.js(
            "const r = document.querySelector(`#board tr[data-id='${arguments[0]}']`);"
            "return r ? [...r.cells].map((c) => c.firstChild ? c.firstChild.textContent : '') : null", run), 20)
        check(row, "the entry is not on the board")
        check(row[1] == INJECTION and row[2] == str(shown) and row[6] == "live", f"the board's row: {row}")
        no_element_of(page, "the board")
        check(page.js("return document.querySelector('#board tr.mine') !== null"), "the entry is not marked")
        page.screenshot("board-desktop")
        board_errors = page.console_errors()
        check(not board_errors, f"console errors on the board: {board_errors}")

        # Watching it: the same panel, and the end where the run file ends
        # (in a window with room below the picture for the line).
        page.driver.set_window_size(900, 950)
        page.driver.find_element(By.CSS_SELECTOR, f"#board tr[data-id='{run}'] a").click()
        page.wait_first_frame()
        seen = wait_for(lambda: (lambda p, s: s if p == "panlose" else None)(*state(page)), 60, 0.1)
        check(seen, "the replay shows no lost panel")
        replay_panel = page.frame()
        check(int(seen["elements"]["labscore2"]["Text"]) == shown, f"the replay lost with {seen['elements']['labscore2']}")
        bad = replay_panel.differing(panel_frame, PANEL, fuzz=0)
        check(bad == 0, f"the replay's lost panel differs in {bad} pixels")
        watch_to_end(page)
        end = state(page)[1]
        sent = service.request("GET", f"/api/runs/{run}/file")[2].decode()
        diff = differing(end, final_state(sent))
        check(not diff, f"the replay's end differs from the run's final state: {diff[:5]}")
        check(page.frame().rgb == panel_frame.rgb, "the replay's last picture differs from the game's at the panel")
        no_element_of(page, "watching")
        line = page.js("return document.getElementById('watch-line').textContent")
        check(INJECTION in line, f"the watch line has not the name: {line!r}")
        check(page.js("return !document.getElementById('play-link').hidden && "
                      "!document.getElementById('board-link').hidden"), "no links to play and to the board")
        c = page.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        w = page.js("return document.getElementById('watch-line').getBoundingClientRect().toJSON()")
        check(w["y"] >= c["y"] + c["height"] - 1, f"the line {w} is not under the picture {c}")
        page.screenshot("web-replay-end")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")
        return f"{shown} points, verified on the live list as {INJECTION!r}; watched to the same panel and end"
    finally:
        page.close()


def test_hidden_tab(ctx):
    # On a phone, upright, firing with the touch button. After its hit the
    # ship moves left: without that this game could end in the state of the
    # first test's (one hit, the ship at home), and a second game that ends
    # as one already verified is the same game, with no place of its own.
    url, service = ctx["url"], ctx["service"]
    page = T.Chromium(url, 500, 900, scale=3, touch=True, phone=(390, 844))
    try:
        lost = play_until_lost(page, hide=4, fire=fire_button, then=hold_left)
        hidden = page.js("return Module.meldra.hiddenTotal")
        check(hidden > 3000, f"the page was hidden only {hidden} ms")
        shown = int(lost["elements"]["labscore2"]["Text"])
        check(wait_for(lambda: form_shown(page), 5), "no form at the lost panel")
        c = page.js("return document.getElementById('canvas').getBoundingClientRect().toJSON()")
        f = page.js("return document.getElementById('enter').getBoundingClientRect().toJSON()")
        p = page.js("return document.getElementById('pad-left').getBoundingClientRect().toJSON()")
        check(f["y"] >= c["y"] + c["height"] - 1 and f["y"] + f["height"] <= p["y"] + 1,
              f"the form {f} is not between the picture {c} and the buttons {p}")
        page.screenshot("board-form-phone")
        status, line, run = enter(page, "Versteckt")
        record = service.json("GET", "/api/runs/" + run)[2]
        check(status == "verified" and record["score"] == shown and record["list"] == "live",
              f"{line!r}; {record}; the panel showed {shown}")
        return f"hidden {hidden / 1000:.1f} s; {shown} points verified ({record['game_ms']} ms of game time)"
    finally:
        page.close()


def test_too_fast(ctx):
    url, service = ctx["url"], ctx["service"]
    # The simulator's script, sent at once under a session that has just
    # been opened.
    session = service.json("POST", "/api/sessions")[2]["session"]
    status, _, answer = service.submit(SCRIPT + b"# too fast\n", name="Turbo", session=session)
    check(status in (200, 202), f"{status} {answer}")
    record = service.wait_for(answer["id"])
    check(record["status"] == "rejected" and record["reason"], f"not rejected: {record}")
    page = T.Chromium(url + "index.html?run=" + answer["id"], 900, 800)
    try:
        # The line as the page has it once it has the board's word on the
        # run (before that it says only that a run plays).
        line = wait_for(lambda: page.js("const w = document.getElementById('watch-line');"
                                        "return w && !w.hidden && w.dataset.status ? w.textContent : null"), 60)
        check(line and record["reason"] in line and "abgelehnt" in line, f"the page says {line!r}, the service {record}")
        return record["reason"]
    finally:
        page.close()


def test_static_host(ctx):
    page = T.Chromium(ctx["static_url"], 900, 800)
    try:
        play_until_lost(page)
        # Once the page has had its answer, that no service is there.
        said = wait_for(lambda: page.js("return document.body.dataset.service || null"), 60)
        check(said == "no", f"the page says of a service on a static host: {said!r}")
        check(not form_shown(page), "a form on a static host")
        check(page.js("return document.getElementById('board-link').hidden"), "a board link on a static host")
        check(page.js("return document.getElementById('entry').hidden"), "an entry's line on a static host")
        page.screenshot("web-static-lost")
        errors = page.console_errors()
        check(not errors, f"console errors: {errors}")
        return "no form, no error"
    finally:
        page.close()


def test_desktop_run(ctx):
    path = os.environ.get("MELDRA_DESKTOP_RUN")
    check(path and os.path.isfile(path), "no desktop run (MELDRA_DESKTOP_RUN)")
    text = open(path, encoding="utf-8").read()
    recorded = final_state(text)
    shown = int(recorded["elements"]["labscore2"]["Text"])
    check(shown > 0, "the desktop's game scored nothing")
    page = board_page(ctx, 900, 800)
    try:
        page.driver.find_element(By.ID, "upload-file").send_keys(path)
        page.driver.find_element(By.ID, "upload-name").send_keys("Desktop")
        page.driver.find_element(By.ID, "upload-send").click()
        line = wait_for(lambda: page.js("const s = document.getElementById('upload-status');"
                                        "return s.querySelector('a') ? s.textContent : null"), 120, 0.3)
        check(line and "geprüft" in line and f"{shown} Punkte" in line, f"the board's form says {line!r}")
        run = page.js("return document.getElementById('upload-status').dataset.id")
        check(wait_for(lambda: page.js("return !!document.querySelector(`#board tr[data-id='${arguments[0]}']`)", run),
                       10), "the desktop's run is not on the board")
        # Watched as a file chosen from disk in the game's page.
        page.driver.get(ctx["url"])
        page.driver.find_element(By.ID, "watch-file").send_keys(path)
        check(wait_for(lambda: "watch=file" in page.driver.current_url, 10), "choosing the file played nothing")
        page.wait_first_frame()
        # The lost panel may show for a moment only (the desktop's player
        # clicked "Neu beginnen !" at once): its score stays in labscore2
        # once the game has gone on, so that is what is waited for.
        seen = wait_for(lambda: (lambda p, s: s if s and s["elements"]["labscore2"]["Text"] == str(shown)
                                 else None)(*state(page)), 60, 0.1)
        check(seen and int(seen["elements"]["labscore2"]["Text"]) == shown,
              f"the page's replay passed no lost panel with {shown} points")
        watch_to_end(page)
        end = state(page)[1]
        diff = differing(end, recorded)
        check(not diff, f"the page's replay ends elsewhere than the desktop's game: {diff[:5]}")
        frame = page.frame()
        sim = os.environ.get("MELDRA_SIM")
        note = ""
        if sim:
            png = os.path.join(ctx["work"], "sim_end.png")
            subprocess.run([sim, "-"], input=(text + f"png {png}\n").encode(), cwd=ctx["repo"], check=True,
                           stdout=subprocess.DEVNULL)
            with open(png, "rb") as f:
                expected = P.read_png(f.read())
            bad = frame.differing(expected, (0, 0, W, H), fuzz=0)
            check(bad == 0, f"the page's last picture differs from the simulator's in {bad} pixels")
            note = ", its last picture the simulator's"
        page.screenshot("web-desktop-replay-end")
        return f"{shown} points from the desktop verified on the all list; replayed to the same end{note}"
    finally:
        page.close()


def test_service_pages(ctx):
    service = ctx["service"]
    status, head, about = service.json("GET", "/api/")
    check(status == 200 and about == {"service": "meldra-tarvok-scores", "version": "1.8"}, f"/api/: {status} {about}")
    status, head, body = service.request("GET", "/bestenliste")
    check(status == 200 and head["content-type"] == "text/html; charset=utf-8" and b"<title>Bestenliste" in body,
          f"/bestenliste: {status} {head}")
    check("default-src 'self'" in head.get("content-security-policy", ""), f"/bestenliste's headers: {head}")
    status, head, _ = service.request("POST", "/bestenliste", b"x", {"Content-Type": "text/plain"})
    check(status == 405, f"POST /bestenliste: {status}")
    return "/api/ and /bestenliste"


DROP = """
  const [name, text] = arguments;
  const data = new DataTransfer();
  data.items.add(new File([text], name, {type: "text/plain"}));
  for (const type of ["dragenter", "dragover", "drop"])
    window.dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));"""


def test_dropped_files(ctx):
    # (file name, its text, whether the page loads again to play it, what
    # it says then)
    cases = [("notes.txt", "Einkaufen: Brot, Milch\n", False, "keine Aufzeichnung von Meldra-Tarvok"),
             ("bad.txt", SCRIPT.decode() + "wait 100\njump 3\n", True, "line 6"),
             ("good.txt", SCRIPT.decode(), True, "Die Wiedergabe ist zu Ende: die gewählte Aufzeichnung.")]
    page = T.Chromium(ctx["static_url"], 900, 950)
    notes = []
    try:
        for name, text, plays, says in cases:
            page.driver.get(ctx["static_url"])
            page.wait_first_frame()
            page.js(DROP, name, text)
            where = "watch-line" if plays else "page-message"
            line = wait_for(lambda: page.js(
                "const e = document.getElementById(arguments[0]);"
                "return e && !e.hidden && e.textContent.includes(arguments[1]) ? e.textContent : null",
                where, says), 60, 0.3)
            check(line, f"{name}: the page does not say {says!r}")
            check(("watch=file" in page.driver.current_url) == plays, f"{name}: at {page.driver.current_url}")
            notes.append(f"{name}: {line}")
        errors = [e for e in page.console_errors() if "meldra-tarvok: line" not in e]
        check(not errors, f"console errors: {errors}")
        return "; ".join(notes)
    finally:
        page.close()


def test_board_on_phone(ctx):
    # The widest name there is: 16 letters without a break.
    service = ctx["service"]
    status, _, answer = service.submit(SCRIPT + b"# without a session\n", name="M" * 16)
    check(status in (200, 202), f"{status} {answer}")
    record = service.wait_for(answer["id"])
    check(record["status"] == "verified" and record["list"] == "all", f"the script without a session: {record}")
    page = board_page(ctx, 500, 900, scale=3, touch=True, phone=(390, 844))
    try:
        check(wait_for(lambda: page.js("return document.querySelectorAll('#board tbody tr').length"), 20),
              "no entries on the board")
        wide = page.js("return [document.documentElement.scrollWidth, window.innerWidth]")
        check(wide[0] <= wide[1], f"the board scrolls sideways: {wide[0]} wide in {wide[1]}")
        page.screenshot("board-phone")
        return f"{wide[0]} px wide in {wide[1]}"
    finally:
        page.close()


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: board_test.py BUILD_DIR SCORES_BINARY REPOSITORY")
    site_dir, binary, repo = (os.path.abspath(a) for a in sys.argv[1:])
    # The service's user enters it: the site and the service's folder are in it.
    work = folder_of_its_own("meldra-board-test-")
    shutil.rmtree(T.WORK, ignore_errors=True)
    T.WORK = work
    zips = [f for f in os.listdir(site_dir) if f.endswith("-web.zip")]
    check(len(zips) == 1, f"no single web zip in {site_dir}")
    site = os.path.join(work, "site")
    with zipfile.ZipFile(os.path.join(site_dir, zips[0])) as z:
        z.extractall(site)
    # The test's own script first in the page, as web_test.py has it (every
    # error of the page heard), and the build's lists written anew for it.
    index = os.path.join(site, "index.html")
    with open(index, encoding="utf-8") as f:
        text = f.read()
    with open(index, "w", encoding="utf-8") as f:
        f.write(text.replace("<head>", "<head>\n" + T.INSTRUMENT, 1))
    T.rebuild(site)
    os.environ.setdefault("MELDRA_TEST_PORTS", "8750-8774")
    service = Service(binary, args=["--data", repo, "--site", site], workers=2, rate_limit=1000,
                      folder=os.path.join(work, "service"))
    static, static_url = T.serve(site)
    ctx = {"url": f"http://127.0.0.1:{service.port}/", "service": service, "static_url": static_url,
           "work": work, "repo": repo}
    tests = [("the service's own pages", test_service_pages),
             ("a game entered and watched", test_enter_and_watch),
             ("a hidden tab in the middle", test_hidden_tab),
             ("a run faster than real time", test_too_fast),
             ("a plain static host", test_static_host),
             ("a desktop run uploaded and watched", test_desktop_run),
             ("run files dropped on the page", test_dropped_files),
             ("the board on a phone", test_board_on_phone)]
    only = os.environ.get("MELDRA_WEB_TESTS")
    failed = 0
    began = time.monotonic()
    try:
        for name, test in tests:
            if only and test.__name__ not in only.split(","):
                continue
            t = time.monotonic()
            try:
                note = test(ctx)
                print(f"ok   {name} ({time.monotonic() - t:.0f} s): {note}")
            except Exception as e:  # noqa: BLE001 (a failure of any kind fails the test)
                failed += 1
                print(f"FAIL {name}: {e}")
                if not isinstance(e, Failed):
                    traceback.print_exc()
    finally:
        T.stop(static)
        service.stop()
    print(f"screenshots in {T.SHOTS}; {time.monotonic() - began:.0f} s")
    shutil.rmtree(work, ignore_errors=True)
    if failed:
        sys.exit(f"board test: {failed} failed")
    print("board test passed")


if __name__ == "__main__":
    main()
