"""The score service as its tests start and ask it: the real program on a
port of 127.0.0.1 with a database of the test's own, and the plain HTTP
of the standard library (raw sockets where a request must be malformed).

The ports come from MELDRA_TEST_PORTS (8800-8849 unless set); one that is
taken is skipped.

The program runs as the service runs at a host: as a user that is not root
(root is exempt from limits that bind every other user). Run by root, the
tests start it as the system user meldra-test (made here when missing, as
tests/server/postgres.sh does), with setpriv; its folders are that user's,
and a program, data or site folder that user cannot reach (a build under
root's home) is copied into a folder of /tmp first. Run by any other user,
it runs as that user."""

import atexit
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

PORTS = os.environ.get("MELDRA_TEST_PORTS", "8800-8849")
# How long anything may take before a test gives up: generous, for the
# sanitizer build on two busy cores. Nothing is asserted about speed.
PATIENCE = 120


SERVICE_USER = "meldra-test"
_copies = {}      # a path the user could not reach: its copy


def _service_ids():
    """(uid, gid) of the user the program runs as when run by root, made
    when missing; None when the tests do not run as root."""
    if os.geteuid() != 0:
        return None
    import pwd
    # Another test may be making it at the same moment (useradd then fails
    # on the lock): tried again until it is there.
    for _ in range(100):
        try:
            entry = pwd.getpwnam(SERVICE_USER)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", SERVICE_USER],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.1)
    raise RuntimeError(f"cannot make the user {SERVICE_USER}")


def as_service(cmd):
    """`cmd` as the service's user runs it (setpriv execs it: the process
    is the program itself, its pid the program's)."""
    ids = _service_ids()
    if ids is None:
        return list(cmd)
    return ["setpriv", f"--reuid={ids[0]}", f"--regid={ids[1]}", "--clear-groups", "--"] + list(cmd)


def _reachable(*paths, how="-r"):
    """True when the service's user can read every one of `paths` (or
    test them with `how`: -w, -x) and enter the folders among them."""
    check = 'for p; do test ' + how + ' "$p" && { test ! -d "$p" || test -x "$p"; } || exit 1; done'
    return subprocess.run(as_service(["sh", "-c", check, "sh", *paths]), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def folder_of_its_own(prefix):
    """A new folder of /tmp that the service's user owns, removed when the
    test program ends (a test that fails before its own clean-up, or has
    none, leaves no database behind)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, folder, True)
    ids = _service_ids()
    if ids is not None:
        os.chown(folder, *ids)
    return folder


def _copies_folder():
    if "" not in _copies:
        _copies[""] = folder_of_its_own("meldra-service-copies-")
        os.chmod(_copies[""], 0o755)
        atexit.register(shutil.rmtree, _copies[""], True)
    return _copies[""]


def reachable(path, parts=None, how="-r"):
    """`path` (a file, read or with how="-x" run, or a folder of which only
    `parts` matter when named) as the service's user can reach it: itself,
    or a copy in /tmp."""
    path = os.path.abspath(path)
    if not os.path.exists(path):
        return path  # for the program to say so
    inside = [os.path.join(path, p) for p in parts] if parts else [path]
    if _service_ids() is None or _reachable(*inside, how=how):
        return path
    if path not in _copies:
        copy = os.path.join(_copies_folder(), f"{len(_copies)}-{os.path.basename(path)}")
        if os.path.isdir(path):
            os.mkdir(copy)
            for part in parts or os.listdir(path):
                source = os.path.join(path, part)
                if os.path.isdir(source) and not os.path.islink(source):
                    shutil.copytree(source, os.path.join(copy, part), symlinks=True)
                else:
                    shutil.copy2(source, os.path.join(copy, part), follow_symlinks=False)
            for root, dirs, files in os.walk(copy):
                for name in dirs:
                    os.chmod(os.path.join(root, name), 0o755)
        else:
            shutil.copy2(path, copy)
        _copies[path] = copy
    return _copies[path]


def _reachable_suppressions():
    """The sanitizer build's leak suppressions (LSAN_OPTIONS names them),
    where the service's user can read them: its leak check at exit fails
    on a file it cannot read."""
    options = os.environ.get("LSAN_OPTIONS", "")
    found = re.search(r"(^|:)suppressions=([^:]+)", options)
    if found and _service_ids() is not None:
        path = reachable(found.group(2))
        os.environ["LSAN_OPTIONS"] = options.replace("suppressions=" + found.group(2),
                                                     "suppressions=" + path)


# At once, so that an environment a test copies from this one has them.
_reachable_suppressions()


def service_command(binary, args=()):
    """The program with `args` as the service's user runs it: the program
    and the folders it is given by --data and --site reachable by that
    user."""
    args = list(args)
    for i, a in enumerate(args[:-1]):
        if a == "--data":
            args[i + 1] = reachable(args[i + 1], ["images", "media"])
        elif a == "--site":
            args[i + 1] = reachable(args[i + 1])
    return as_service([reachable(binary, how="-x")] + args)


def port_range():
    lo, hi = (int(p) for p in PORTS.split("-"))
    ports = list(range(lo, hi + 1))
    random.shuffle(ports)
    return ports


def run_file(n=0, wait_ms=60000):
    """A run file of this version in which nobody plays: the formation
    reaches the line and the game is lost. `n` makes each one a different
    game (it ends `n` ms later), which the service ranks once."""
    return (f"# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1\n"
            f"# test run {n}\n"
            f"wait {wait_ms + n}\n").encode()


def run_id(body):
    return hashlib.sha256(body).hexdigest()[:32]


class Client:
    """Plain HTTP to a service at `host`:`port`, a connection of its own for
    each request, from `source` where one is given (an address of the
    test's own, for the limits per address). The tests' services on
    127.0.0.1 (Service) and the hosts of the other tests (the package's
    unit, a namespace's host) are asked alike."""

    def __init__(self, port, host="127.0.0.1"):
        self.host = host
        self.port = port

    def connection(self, source=None, timeout=PATIENCE):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout,
                                          source_address=(source, 0) if source else None)

    def request(self, method, path, body=None, headers=None, source=None, timeout=PATIENCE):
        """(status, headers as a dict of lower-case names, body bytes)"""
        conn = self.connection(source, timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None, source=None, timeout=PATIENCE):
        """(status, headers, the body's JSON, or None for an empty body)"""
        status, head, data = self.request(method, path, body, headers, source, timeout)
        return status, head, json.loads(data) if data else None

    def submit(self, body, name="Ute", session=None, source=None, timeout=PATIENCE):
        from urllib.parse import quote
        path = "/api/runs?name=" + quote(name, safe="")
        if session:
            path += "&session=" + session
        return self.json("POST", path, body, {"Content-Type": "text/plain; charset=utf-8"}, source,
                         timeout)

    def raw(self, data, source=None, timeout=PATIENCE):
        """Sends `data` as it is and reads the answer: (status, headers, body),
        or None when the connection closed without one."""
        with socket.create_connection((self.host, self.port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as s:
            try:
                s.sendall(data)
            except (ConnectionResetError, BrokenPipeError):
                return None  # closed before it was all sent, unanswered
            r = http.client.HTTPResponse(s)
            try:
                r.begin()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                return None
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()

    def wait_for(self, run, statuses=("verified", "rejected")):
        """The run's record once its status is one of `statuses`."""
        deadline = time.monotonic() + PATIENCE
        while True:
            status, _, record = self.json("GET", "/api/runs/" + run)
            if status == 200 and record["status"] in statuses:
                return record
            if time.monotonic() > deadline:
                raise AssertionError(f"run {run} still {record} after {PATIENCE} s")
            time.sleep(0.05)

    def metrics(self):
        """The samples of /metrics: {'name{labels}': value}."""
        status, _, data = self.request("GET", "/metrics")
        assert status == 200, status
        samples = {}
        for line in data.decode().splitlines():
            if line and not line.startswith("#"):
                key, value = line.rsplit(" ", 1)
                samples[key] = float(value)
        return samples

    def board_after_others(self, query="?list=all"):
        """The board once its copy in memory has surely taken what other
        processes (a worker, the hide command) changed before this call:
        after two of its looks at the database done since (the first may
        have begun before the change)."""
        key = 'meldra_scores_board_refreshes_total{outcome="done"}'
        until = self.metrics()[key] + 2
        deadline = time.monotonic() + PATIENCE
        while self.metrics()[key] < until:
            assert time.monotonic() < deadline, f"the board looked at the database no more in {PATIENCE} s"
            time.sleep(0.05)
        return self.json("GET", "/api/board" + query)


class Service(Client):
    """One meldra-tarvok-scores serving on 127.0.0.1 until stop()."""

    def __init__(self, binary, args=(), database=None, workers=0, rate_limit=None, env=None,
                 folder=None, wrapper=()):
        """`wrapper`: a command the program is started under (strace, runuser)."""
        self.binary = binary
        if folder is None:
            self.folder = folder_of_its_own("meldra-scores-test-")
        else:
            self.folder = folder
            os.makedirs(folder, exist_ok=True)
            if _service_ids() is not None:
                os.chown(folder, *_service_ids())
            if not _reachable(folder, how="-w"):
                raise RuntimeError(f"the service's user {SERVICE_USER} cannot reach {folder}")
        self.database = database or os.path.join(self.folder, "scores.db")
        self.lines = []          # what it wrote on standard error, line by line
        self.lines_lock = threading.Lock()
        extra = list(args)
        if rate_limit is not None:
            extra += ["--rate-limit", str(rate_limit)]
        for port in port_range():
            cmd = list(wrapper) + service_command(
                binary, ["--listen", f"127.0.0.1:{port}", "--database", self.database,
                         "--workers", str(workers)] + extra)
            self.process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                            env=env)
            super().__init__(port)
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
            if self._wait_listening():
                return
            self.process.wait(timeout=PATIENCE)
            self.reader.join(timeout=PATIENCE)
            self.process.stderr.close()
            if not any("cannot listen" in line and "in use" in line for line in self.log_lines()):
                raise RuntimeError("the service did not start:\n" + "\n".join(self.log_lines()))
            with self.lines_lock:
                self.lines = []
        raise RuntimeError(f"no free port in {PORTS}")

    def _read(self):
        for raw in self.process.stderr:
            with self.lines_lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _wait_listening(self):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            for line in self.log_lines():
                if '"listening"' in line:
                    return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.02)
        raise RuntimeError("the service did not say that it listens")

    def log_lines(self):
        with self.lines_lock:
            return list(self.lines)

    def log_records(self):
        """The JSON lines of the requests it answered."""
        return [json.loads(line) for line in self.log_lines() if '"path"' in line]

    def wait_log(self, n):
        """The request lines once there are `n` (each is written just after
        its answer went out)."""
        deadline = time.monotonic() + PATIENCE
        while len(self.log_records()) < n and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.log_records()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        code = self.process.wait(timeout=PATIENCE)
        if self.reader.is_alive():
            self.reader.join(timeout=PATIENCE)
        self.process.stderr.close()
        return code

    def stored(self):
        """(runs, sessions) in the database file, read beside the service."""
        db = sqlite3.connect(f"file:{self.database}?mode=ro", uri=True, timeout=PATIENCE)
        try:
            runs = db.execute("SELECT count(*) FROM runs").fetchone()[0]
            sessions = db.execute("SELECT count(*) FROM sessions").fetchone()[0]
            return runs, sessions
        finally:
            db.close()

ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

