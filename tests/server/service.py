"""The score service as its tests start and ask it: the real program on a
port of 127.0.0.1 with a database of the test's own, and the plain HTTP
of the standard library (raw sockets where a request must be malformed).

The ports come from MELDRA_TEST_PORTS (8800-8849 unless set); one that is
taken is skipped."""

import hashlib
import http.client
import json
import os
import random
import re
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


def port_range():
    lo, hi = (int(p) for p in PORTS.split("-"))
    ports = list(range(lo, hi + 1))
    random.shuffle(ports)
    return ports


def run_file(n=0, wait_ms=60000):
    """A run file of this version in which nobody plays: the formation
    reaches the line and the game is lost. `n` makes each one different."""
    return (f"# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1\n"
            f"# test run {n}\n"
            f"wait {wait_ms}\n").encode()


def run_id(body):
    return hashlib.sha256(body).hexdigest()[:32]


class Service:
    """One meldra-tarvok-scores serving on 127.0.0.1 until stop()."""

    def __init__(self, binary, args=(), database=None, workers=0, rate_limit=None, env=None,
                 folder=None, wrapper=()):
        """`wrapper`: a command the program is started under (strace, runuser)."""
        self.binary = binary
        self.folder = folder or tempfile.mkdtemp(prefix="meldra-scores-test-")
        self.database = database or os.path.join(self.folder, "scores.db")
        self.lines = []          # what it wrote on standard error, line by line
        self.lines_lock = threading.Lock()
        extra = list(args)
        if rate_limit is not None:
            extra += ["--rate-limit", str(rate_limit)]
        for port in port_range():
            cmd = list(wrapper) + [binary, "--listen", f"127.0.0.1:{port}", "--database", self.database,
                   "--workers", str(workers)] + extra
            self.process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                            env=env)
            self.port = port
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

    # -- asking it --

    def connection(self, source="127.0.0.1", timeout=PATIENCE):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(source, 0))

    def request(self, method, path, body=None, headers=None, source="127.0.0.1"):
        """(status, headers as a dict of lower-case names, body bytes)"""
        conn = self.connection(source)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None, source="127.0.0.1"):
        status, head, data = self.request(method, path, body, headers, source)
        return status, head, json.loads(data) if data else None

    def submit(self, body, name="Ute", session=None, source="127.0.0.1"):
        from urllib.parse import quote
        path = "/api/runs?name=" + quote(name, safe="")
        if session:
            path += "&session=" + session
        return self.json("POST", path, body, {"Content-Type": "text/plain; charset=utf-8"}, source)

    def raw(self, data, source="127.0.0.1", timeout=PATIENCE):
        """Sends `data` as it is and reads the answer: (status, headers, body),
        or None when the connection closed without one."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                      source_address=(source, 0)) as s:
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

    def stored(self):
        """(runs, sessions) in the database file, read beside the service."""
        db = sqlite3.connect(f"file:{self.database}?mode=ro", uri=True, timeout=PATIENCE)
        try:
            runs = db.execute("SELECT count(*) FROM runs").fetchone()[0]
            sessions = db.execute("SELECT count(*) FROM sessions").fetchone()[0]
            return runs, sessions
        finally:
            db.close()

    def wait_for(self, run, statuses=("verified", "rejected")):
        deadline = time.monotonic() + PATIENCE
        while True:
            status, _, record = self.json("GET", "/api/runs/" + run)
            if status == 200 and record["status"] in statuses:
                return record
            if time.monotonic() > deadline:
                raise AssertionError(f"run {run} still {record} after {PATIENCE} s")
            time.sleep(0.05)


ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


UNPRIVILEGED = "meldra-test"
"""The user the tests' PostgreSQL runs as (tests/server/postgres.sh makes it
when the tests run as root)."""


def unprivileged(folder):
    """The wrapper that starts the service as UNPRIVILEGED when the tests
    run as root (whom no file's mode stops), with `folder` given to that
    user; () otherwise."""
    if os.geteuid() != 0:
        return ()
    import pwd
    user = pwd.getpwnam(UNPRIVILEGED)
    os.chown(folder, user.pw_uid, user.pw_gid)
    # setpriv becomes the program (runuser would stand between it and a signal).
    return ("setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--")
