"""What it costs that a submission is on the disk before it is answered.

    python3 bench/sync_cost.py [SERVICE_BINARY] [-n RUNS] [--dir DIR]

1. The service's own commit of a submission (its schema's runs table and
   indexes, BEGIN IMMEDIATE, the INSERT ... ON CONFLICT, the SELECT, the
   COMMIT) in a write-ahead log with synchronous=FULL (a sync of the log
   at each commit, what the service does) and NORMAL (no sync until a
   checkpoint), in turns on the same folder: commits a second and their
   ratio.
2. With the service's binary: RUNS submissions over one kept-alive
   connection to the real service (--workers 0, on 127.0.0.1, a port of
   MELDRA_BENCH_PORTS): submissions a second end to end.

DIR (a temporary folder beside this repository by default) should be on
the disk the service keeps its database on. Prints figures; asserts nothing.
"""

import argparse
import hashlib
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time

import sqlite3

SCHEMA = """
CREATE TABLE runs (
  seq INTEGER PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE, id TEXT NOT NULL UNIQUE,
  body BLOB NOT NULL, name TEXT NOT NULL, session TEXT NOT NULL DEFAULT '',
  session_started INTEGER NOT NULL DEFAULT 0, submitted INTEGER NOT NULL,
  address TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'queued',
  reason_kind TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '',
  list TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',
  score INTEGER NOT NULL DEFAULT 0, level INTEGER NOT NULL DEFAULT 0,
  game_ms INTEGER NOT NULL DEFAULT 0, hidden INTEGER NOT NULL DEFAULT 0,
  lease_owner TEXT, lease_until INTEGER, claims INTEGER NOT NULL DEFAULT 0,
  verifications INTEGER NOT NULL DEFAULT 0, verified_by TEXT NOT NULL DEFAULT '',
  verified_at INTEGER);
CREATE INDEX runs_board_live ON runs (version, status, hidden, list, score DESC, game_ms, submitted, seq);
CREATE INDEX runs_board_all ON runs (version, status, hidden, score DESC, game_ms, submitted, seq);
CREATE INDEX runs_queue ON runs (status, submitted, seq);
"""


def run_body(n):
    return (f"# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1\n"
            f"# bench run {n}\n" + "wait 1000\nkeydown 32\nkeyup 32\n" * 40).encode()


def commits_per_second(folder, mode, n, offset):
    path = os.path.join(folder, f"{mode}.db")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute(f"PRAGMA synchronous = {mode}")
    if offset == 0:
        db.executescript(SCHEMA)
    began = time.perf_counter()
    for i in range(offset, offset + n):
        body = run_body(i)
        sha = hashlib.sha256(body).hexdigest()
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO runs (sha256, id, body, name, submitted, address) "
                   "VALUES (?, ?, ?, 'Ute', ?, '127.0.0.1') ON CONFLICT (sha256) DO NOTHING",
                   (sha, sha[:32], body, i))
        db.execute("SELECT id, name, status FROM runs WHERE sha256 = ?", (sha,)).fetchall()
        db.execute("COMMIT")
    elapsed = time.perf_counter() - began
    db.close()
    return n / elapsed


def service_rate(binary, folder, n):
    lo, hi = (int(p) for p in os.environ.get("MELDRA_BENCH_PORTS", "8850-8899").split("-"))
    log_path = os.path.join(folder, "service.log")
    for port in range(lo, hi + 1):
        with open(log_path, "w") as log:
            service = subprocess.Popen(
                [binary, "--listen", f"127.0.0.1:{port}", "--database",
                 os.path.join(folder, "service.db"), "--workers", "0", "--rate-limit", "0"],
                stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 60
        while service.poll() is None and time.monotonic() < deadline:
            with open(log_path) as log:
                if '"listening"' in log.read():
                    break
            time.sleep(0.02)
        if service.poll() is None:
            break
    else:
        raise SystemExit("no free port in MELDRA_BENCH_PORTS")
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        began = time.perf_counter()
        for i in range(n):
            conn.request("POST", "/api/runs?name=Ute", run_body(10_000_000 + i),
                         {"Content-Type": "text/plain"})
            r = conn.getresponse()
            r.read()
            if r.status != 202:
                raise SystemExit(f"the service answered {r.status}")
        elapsed = time.perf_counter() - began
        conn.close()
        return n / elapsed
    finally:
        service.terminate()
        service.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("-n", type=int, default=1000)
    parser.add_argument("--dir")
    args = parser.parse_args()
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = tempfile.mkdtemp(prefix="meldra-sync-bench-", dir=args.dir or here)
    try:
        rates = {"FULL": [], "NORMAL": []}
        rounds = 3
        for r in range(rounds):  # in turns, so that a busy moment falls on both
            for mode in ("FULL", "NORMAL"):
                rates[mode].append(commits_per_second(folder, mode, args.n // rounds,
                                                      r * (args.n // rounds)))
        full = sorted(rates["FULL"])[rounds // 2]
        normal = sorted(rates["NORMAL"])[rounds // 2]
        print(f"SQLite commit of a submission, WAL, median of {rounds} rounds of {args.n // rounds}:")
        print(f"  synchronous=FULL    {full:8.0f} commits/s")
        print(f"  synchronous=NORMAL  {normal:8.0f} commits/s")
        print(f"  FULL / NORMAL       {full / normal:8.2f}")
        if args.binary:
            print(f"the service (FULL), {args.n} submissions over one connection: "
                  f"{service_rate(args.binary, folder, args.n):.0f} submissions/s")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
