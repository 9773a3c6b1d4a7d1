"""The score service's package as a host gets it.

Everywhere: its contents (the program, the game's data, the browser game,
the unit, the host's options as a conffile, the manual page) and lintian's
verdict (no errors; each warning it may give is in the package's override
with its reason).

As root on a fresh machine (CI=true, as on CI, or MELDRA_PACKAGE_INSTALL_TEST=1),
the package is installed with apt-get, its dependencies from the archive,
and tried as a host would: the unit is enabled, `systemd-analyze verify`
finds nothing wrong with it, and since no systemd runs here the unit's own
command line (ExecStart with its Environment= and EnvironmentFile=) is
started as the unit would start it: as its User= (setpriv), without
privileges, in its StateDirectory= made and owned as systemd makes it. A
run recorded by the real game verifies to the score its lost panel showed
and shows on /bestenliste in Chromium; installed again over itself the
package keeps the database and the host's edited options; removed, it
keeps them; purged, both are gone. The restore drill: `backup` while runs
come in, a fresh install started on the copy shows the same board entry
for entry, and `reverify` on it, without --data as a host types it,
changes nothing.

Usage: scores_package_test.py DEB RUN_FILE"""

import json
import os
import pwd
import re
import shlex
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
from service import Client as ServiceClient  # noqa: E402  (tests/server/service.py)

PACKAGE = "meldra-tarvok-scores"
UNIT = f"/lib/systemd/system/{PACKAGE}.service"
DEFAULTS = f"/etc/default/{PACKAGE}"
# How long anything may take before the test gives up: ten times what a
# quiet machine needs. Nothing is asserted about speed.
PATIENCE = 120


class Failed(Exception):
    pass


def check(ok, message):
    if not ok:
        raise Failed(message)


def run(*cmd, ok=(0,), env=None, **kwargs):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=env, timeout=600, **kwargs)
    check(p.returncode in ok, f"{' '.join(cmd)}: exit code {p.returncode}\n{p.stdout}")
    return p.stdout


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run("apt-get", "-y", "-q", "--no-install-recommends", *args, env=env)


def step(what):
    print(f"-- {what}", flush=True)


# -- the package as a file --

def contents(deb):
    step("contents")
    listing = run("dpkg-deb", "-c", deb)
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    paths |= {p.rstrip("/") for p in paths}
    for path in ["/usr/sbin/meldra-tarvok-scores", UNIT, DEFAULTS,
                 "/usr/share/man/man8/meldra-tarvok-scores.8.gz",
                 "/usr/share/doc/meldra-tarvok-scores/copyright",
                 "/usr/share/doc/meldra-tarvok-scores/changelog.gz",
                 "/usr/share/doc/meldra-tarvok-scores/README.md",
                 "/usr/share/meldra-tarvok-scores/images/space.jpg",
                 "/usr/share/meldra-tarvok-scores/media/music.mp3",
                 "/usr/share/meldra-tarvok-scores/site/index.html",
                 "/usr/share/meldra-tarvok-scores/site/meldra-tarvok.wasm",
                 "/usr/share/meldra-tarvok-scores/site/sw.js",
                 "/usr/share/meldra-tarvok-scores/site/api/index.html"]:
        check(path in paths, f"the package has no {path}")
    strays = sorted(p for p in paths if p.endswith(".zip") or "/site/cmake" in p
                    or p.startswith("/usr/games") or "/games/" in p)
    check(not strays, f"the package holds what is not the service's: {strays[:5]}")
    control = run("dpkg-deb", "-f", deb, "Package", "Depends")
    check(f"Package: {PACKAGE}" in control, control)
    check(not re.search(r"\bmeldra-tarvok\b(?!-)", control.split("Depends:", 1)[-1]),
          f"the service depends on the game's package: {control}")
    conffiles = run("dpkg-deb", "--info", deb, "conffiles")
    check(conffiles.split() == [DEFAULTS], f"the conffiles are {conffiles!r}")


def lintian(deb):
    step("lintian")
    # lintian says on standard error that it would rather not run as root.
    p = subprocess.run(["lintian", "--info", deb], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=600)
    print(p.stdout, end="")
    errors = [line for line in p.stdout.splitlines() if line.startswith(("E: ", "W: "))]
    check(not errors, f"lintian has errors or warnings: {errors}")
    check(p.returncode == 0, f"lintian could not check the package (exit code {p.returncode}): "
                             f"{p.stderr}")


# -- the unit, read as systemd reads it --

def unit_settings(path):
    """The [Service] settings of a unit, each a list of its values in order
    (a line ending in a backslash goes on in the next one)."""
    settings, section, pending = {}, None, ""
    for raw in open(path, encoding="utf-8"):
        line = pending + raw.rstrip("\n")
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        key, _, value = line.partition("=")
        if section == "[Service]":
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def environment_file(path):
    """KEY=VALUE lines as systemd reads them: comments, blanks, quotes."""
    env = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, eq, value = line.partition("=")
        check(eq, f"{path}: not an assignment: {line}")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        env[key.strip()] = value
    return env


def unit_command(settings):
    """ExecStart with the unit's environment: ${NAME} is one word or part of
    one, a $NAME of its own is split at blanks into words (systemd.service(5))."""
    env = {}
    for value in settings.get("Environment", []):
        for assignment in shlex.split(value):
            key, _, v = assignment.partition("=")
            env[key] = v
    for value in settings.get("EnvironmentFile", []):
        optional = value.startswith("-")
        path = value.lstrip("-")
        if os.path.exists(path) or not optional:
            env.update(environment_file(path))
    (exec_start,) = settings["ExecStart"]
    check(exec_start[0] == "/", f"ExecStart has a prefix this test does not know: {exec_start}")
    argv = []
    for word in shlex.split(exec_start):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv += env.get(whole.group(1), "").split()
        else:
            check("$" not in re.sub(r"\$\{[A-Za-z_][A-Za-z0-9_]*\}", "", word),
                  f"ExecStart has a $ this test does not expand: {word}")
            argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""),
                               word))
    return argv, env


class UnitProcess:
    """The unit's command line started as systemd would start it, where no
    systemd runs: as its User= and Group= with no privileges, its state
    folder made and owned as systemd makes it, in its working folder, with
    its umask, its file limit and its environment."""

    def __init__(self, argv=None):
        settings = unit_settings(UNIT)
        check("DynamicUser" not in settings or settings["DynamicUser"] == ["no"],
              "the unit has DynamicUser=, which this test does not start")
        self.command, self.env = unit_command(settings)
        if argv is not None:  # another command of the same program, as the same user
            self.command = [self.command[0]] + argv
        user = settings["User"][0]
        group = settings.get("Group", [user])[0]
        entry = pwd.getpwnam(user)
        self.user = user
        state_mode = int(settings.get("StateDirectoryMode", ["0755"])[0], 8)
        for name in settings.get("StateDirectory", []):
            folder = os.path.join("/var/lib", name)
            os.makedirs(folder, exist_ok=True)
            shutil.chown(folder, user, group)
            os.chmod(folder, state_mode)
        workdir = settings.get("WorkingDirectory", ["/"])[0].lstrip("-")
        umask = int(settings.get("UMask", ["0022"])[0], 8)
        nofile = int(settings.get("LimitNOFILE", ["1024"])[0])
        setpriv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups"]
        if settings.get("NoNewPrivileges") == ["yes"]:
            setpriv.append("--no-new-privs")
        if settings.get("CapabilityBoundingSet") == [""]:
            setpriv += ["--inh-caps=-all", "--bounding-set=-all"]
        environment = dict(self.env, HOME=entry.pw_dir, USER=user, LOGNAME=user,
                           SHELL=entry.pw_shell,
                           PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")

        def limits():
            import resource
            os.umask(umask)
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            os.setsid()

        self.lines = []
        self.process = subprocess.Popen(setpriv + ["--"] + self.command, cwd=workdir,
                                        env=environment, preexec_fn=limits,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait(self, timeout=PATIENCE):
        code = self.process.wait(timeout=timeout)
        self.reader.join(timeout=PATIENCE)
        return code, "\n".join(self.lines)

    def port(self):
        """The port it listens on, from the line it writes once it does."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            for line in list(self.lines):
                if '"listening"' in line:
                    return int(json.loads(line)["listening"].rsplit(":", 1)[1])
            if self.process.poll() is not None:
                self.reader.join(timeout=PATIENCE)
                raise Failed("the service stopped before it listened:\n" + "\n".join(self.lines))
            time.sleep(0.05)
        raise Failed("the service did not say that it listens:\n" + "\n".join(self.lines))

    def stop(self):
        """SIGTERM, as systemd stops it (KillSignal=): it must exit with 0."""
        if self.process.poll() is None:
            self.process.terminate()
        code, log = self.wait()
        check(code == 0, f"the service exited with {code} on SIGTERM:\n{log}")


class Client(ServiceClient):
    """The installed service, asked as the service's tests ask theirs, with
    this test's checks."""

    def send(self, body, name):
        """The run's id, once the service has taken it."""
        status, _, answer = self.submit(body, name)
        check(status in (200, 202), f"the submission was answered {status}: {answer}")
        return answer["id"]

    def judged(self, run_id):
        """The run once the service has replayed it."""
        return self.wait_for(run_id, ("verified", "rejected", "duplicate"))

    def board(self):
        status, _, board = self.json("GET", "/api/board?list=all")
        check(status == 200, f"/api/board: {status} {board}")
        return board["entries"]


def panel_score(body):
    m = re.search(rb"^# final state (.*)$", body, re.M)
    check(m, "the recorded run has no final state")
    return int(json.loads(m.group(1))["elements"]["labscore2"]["Text"])


def variant(body, n):
    """The same game as another file (another id): a comment more."""
    head, rest = body.split(b"\n", 1)
    return head + f"\n# restore drill {n}\n".encode() + rest


def shown_on_board_page(port, run_id, score):
    """/bestenliste in headless Chromium: the run's row, with its score."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    profile = tempfile.mkdtemp(prefix="meldra-package-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--disable-gpu", "--no-first-run", "--no-sandbox",
                 "--disable-background-networking", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(f"http://127.0.0.1:{port}/bestenliste?list=all")

        def row(d):
            rows = d.find_elements(By.CSS_SELECTOR, f'#board tbody tr[data-id="{run_id}"]')
            return rows[0].text if rows else None
        text = WebDriverWait(driver, PATIENCE).until(row)
        check(re.search(rf"(^|\s){score}(\s|$)", text), f"the board's row is {text!r}")
        return text
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def installed_unit_stopped():
    """Where systemd runs, the package has started its unit: it is stopped,
    so that the unit's command line started here is the only service."""
    if os.path.isdir("/run/systemd/system"):
        state = run("systemctl", "is-active", f"{PACKAGE}.service", ok=(0, 3)).strip()
        check(state == "active", f"the package did not start its unit: {state}")
        run("systemctl", "stop", f"{PACKAGE}.service")


def set_option(name, value):
    text = open(DEFAULTS, encoding="utf-8").read()
    text, n = re.subn(rf"^{name}=.*$", f"{name}={value}", text, flags=re.M)
    check(n == 1, f"{DEFAULTS} has no line {name}=")
    open(DEFAULTS, "w", encoding="utf-8").write(text)


def add_to_option(name, words):
    """Appends `words` to the options the file gives `name`, keeping them."""
    text = open(DEFAULTS, encoding="utf-8").read()
    m = re.search(rf"^{name}=(.*)$", text, flags=re.M)
    check(m is not None, f"{DEFAULTS} has no line {name}=")
    set_option(name, '"' + f"{m.group(1).strip().strip(chr(34))} {words}".strip() + '"')


def installed(deb, recorded):
    settings = unit_settings(UNIT)
    database = unit_command(settings)[1]["DATABASE"]
    user = settings["User"][0]

    step("installed: the user, the unit enabled, systemd-analyze verify")
    installed_unit_stopped()
    pwd.getpwnam(user)
    wants = f"/etc/systemd/system/multi-user.target.wants/{PACKAGE}.service"
    check(os.path.realpath(wants) == os.path.realpath(UNIT), "the unit is not enabled")
    if shutil.which("systemd-analyze"):
        man = "yes" if shutil.which("man") else "no"
        out = run("systemd-analyze", "verify", f"--man={man}", UNIT)
        check(PACKAGE not in out, f"systemd-analyze verify: {out}")
    else:
        print("systemd-analyze is not installed: the unit is not verified")

    # The host gives it a port of its own choosing: any free one here.
    set_option("LISTEN", "127.0.0.1:0")
    service = UnitProcess()
    check(service.command[0] == "/usr/sbin/meldra-tarvok-scores", service.command)
    client = Client(service.port())
    print("started as the unit would:", shlex.join(service.command))
    status, _, _ = client.request("GET", "/healthz")
    check(status == 200, f"/healthz: {status}")
    status, _, page = client.request("GET", "/")
    check(status == 200 and b"meldra-tarvok.js" in page, f"/ is not the browser game: {status}")

    step("a run recorded by the game")
    body = open(recorded, "rb").read()
    shown = panel_score(body)
    check(shown > 0, "the recorded game scored nothing")
    run_id = client.send(body, "Paket")
    record = client.judged(run_id)
    check(record["status"] == "verified" and record["score"] == shown,
          f"the lost panel showed {shown}, the service says {record}")
    print("verified to", shown, "points; on /bestenliste:", shown_on_board_page(client.port, run_id, shown))
    service.stop()
    check(os.stat(os.path.dirname(database)).st_uid == pwd.getpwnam(user).pw_uid, "state folder owner")

    step("installed again over itself")
    apt("install", "--reinstall", deb)
    installed_unit_stopped()
    check("LISTEN=127.0.0.1:0" in open(DEFAULTS).read(), "the host's options were replaced")
    # The restore drill sends more runs than an address may in a minute,
    # and, while the backup runs, more than may wait to be verified.
    set_option("RATE_LIMIT", "0")
    add_to_option("OPTIONS", "--queued-per-address 0")
    service = UnitProcess()
    client = Client(service.port())
    check(run_id in [e["id"] for e in client.board()], "the database did not survive the reinstall")

    step("backup while runs come in")
    copy = tempfile.mkdtemp(prefix="meldra-package-backup-") + "/scores-copy.db"
    sent, late, errors, backed_up = [], [], [], threading.Event()

    def player():
        """Runs sent one after the other until three were sent after the
        backup (at most 2,000, or for as long as the test is patient)."""
        deadline = time.monotonic() + PATIENCE
        try:
            for n in range(2000):
                if time.monotonic() > deadline:
                    return
                after = backed_up.is_set()
                sent.append(client.send(variant(body, n), f"Drill {n}"))
                if after:
                    late.append(sent[-1])
                if len(late) == 3:
                    return
        except Exception as e:  # noqa: BLE001 - said after the join
            errors.append(e)
    thread = threading.Thread(target=player)
    thread.start()
    deadline = time.monotonic() + PATIENCE
    while len(sent) < 4 and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    acknowledged = list(sent)
    out = run("/usr/sbin/meldra-tarvok-scores", "backup", copy, "--database", database)
    backed_up.set()
    thread.join(timeout=PATIENCE)
    check(not errors and len(acknowledged) >= 4, f"the submissions failed: {errors}")
    for i in sent:
        # Each the first run's game in another file: it holds no place of
        # its own, the first one does.
        record = client.judged(i)
        check(record["status"] == "duplicate" and record["same_as"] == run_id,
              f"run {i} is not taken as the first run's game: {record}")
    board = client.board()
    with sqlite3.connect(f"file:{copy}?mode=ro", uri=True) as db:
        copied = {row[0] for row in db.execute("SELECT id FROM runs")}
        queued = db.execute("SELECT count(*) FROM runs WHERE status = 'queued'").fetchone()[0]
    check({run_id, *acknowledged} <= copied, "the copy lacks runs acknowledged before the backup")
    check(copied <= set(sent) | {run_id}, "the copy has runs that were never sent")
    records = {i: client.judged(i) for i in copied}
    check(len(late) == 3, f"{len(sent)} runs were sent before the backup was done")
    check(not set(late) & copied, "the copy has runs sent after the backup")
    print(out.strip(), f"({len(copied)} of the {len(sent) + 1} runs sent, {queued} of them still queued)")
    service.stop()

    step("removed: the database and the options stay")
    apt("remove", PACKAGE)
    check(not os.path.exists("/usr/sbin/meldra-tarvok-scores"), "the program stayed")
    check(os.path.exists(database), "removing the package deleted the database")
    check(os.path.exists(DEFAULTS), "removing the package deleted the host's options")

    step("purged: the database and the options are gone")
    apt("purge", PACKAGE)
    check(not os.path.exists(os.path.dirname(database)), "purging the package kept the database")
    check(not os.path.exists(DEFAULTS), "purging the package kept the host's options")

    step("a fresh install started on the copy")
    apt("install", deb)
    installed_unit_stopped()
    set_option("LISTEN", "127.0.0.1:0")
    folder = os.path.dirname(database)
    os.makedirs(folder, exist_ok=True)
    for stale in (database + "-wal", database + "-shm"):
        if os.path.exists(stale):
            os.remove(stale)
    shutil.copyfile(copy, database)
    shutil.chown(database, user, user)
    os.chmod(database, 0o640)
    service = UnitProcess()
    restored = Client(service.port())
    for i in copied:  # a run the copy holds as queued is verified now
        record = restored.judged(i)
        check(record == records[i], f"run {i} was {records[i]}, restored it is {record}")
    expected = [{k: v for k, v in e.items() if k != "rank"} for e in board if e["id"] in copied]
    got = [{k: v for k, v in e.items() if k != "rank"} for e in restored.board()]
    check(got == expected, f"the restored board differs:\n{got}\nnot\n{expected}")
    print(f"the restored board: the same {len(got)} entries, the same {len(copied)} runs")
    service.stop()

    step("reverify on the copy, as a host types it: without --data")
    # The installed program's own folder, not a source tree that may be on
    # this machine (where the build tree's program would find the data).
    usage = run("/usr/sbin/meldra-tarvok-scores", "--help")
    check("(/usr/share/meldra-tarvok-scores)" in usage,
          f"the installed program's data folder is not the package's:\n{usage}")
    reverify = UnitProcess(["reverify", "--database", database, "--workers", "1"])
    start = time.monotonic()
    code, log = reverify.wait(timeout=PATIENCE + 3 * len(copied))  # each replayed once more
    print(f"reverify took {time.monotonic() - start:.1f} s")
    check(code == 0 and re.search(r"\b0 changed\b", log), f"reverify: exit code {code}:\n{log}")
    print(log.strip().splitlines()[-1])

    apt("purge", PACKAGE)
    shutil.rmtree(os.path.dirname(copy), ignore_errors=True)


def main():
    deb, recorded = sys.argv[1:]
    deb = os.path.abspath(deb)
    contents(deb)
    lintian(deb)
    if os.geteuid() != 0 or not (os.environ.get("CI") == "true"
                                 or os.environ.get("MELDRA_PACKAGE_INSTALL_TEST") == "1"):
        print("skipped: installing the package into the system: only as root on a fresh machine "
              "(CI=true, or MELDRA_PACKAGE_INSTALL_TEST=1)")
        print("the package's contents and lintian passed")
        return
    subprocess.run(["dpkg", "--purge", PACKAGE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    step("apt-get install")
    apt("install", deb)
    try:
        installed(deb, recorded)
    except BaseException:
        subprocess.run(["dpkg", "--purge", PACKAGE])
        raise
    print("scores package test passed: installed, started as the unit, verified, kept, restored, purged")


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
