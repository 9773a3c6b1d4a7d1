"""The service killed with SIGKILL in the middle of submissions loses no
run it acknowledged: clients submit on several connections at once, the
service is killed once some have been answered, and started again on the
same database, every acknowledged run is there with its file byte for
byte, and is verified. Against SQLite and, when MELDRA_TEST_POSTGRES names
a cluster (tests/server/postgres.sh), PostgreSQL.

    python3 kill_test.py BINARY REPOSITORY
"""

import http.client
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import PATIENCE, Service, folder_of_its_own, run_id  # noqa: E402

CLIENTS = 8
KILL_AFTER = 150  # acknowledged runs


def a_run(n):
    return (f"# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1\n"
            f"# kill test run {n}\nwait {25000 + n}\n").encode()


def psql(address, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", address, "-c", sql], check=True,
                   capture_output=True)


def kill_during_submissions(binary, repo, database, folder):
    service = Service(binary, args=["--data", repo, "--lease-seconds", "5"], database=database,
                      workers=1, rate_limit=0,
                      folder=folder)
    acknowledged = {}  # id -> body
    lock = threading.Lock()
    enough = threading.Event()
    counter = iter(range(10**9))

    def client():
        conn = service.connection(timeout=30)
        while True:
            with lock:
                n = next(counter)
            body = a_run(n)
            try:
                conn.request("POST", f"/api/runs?name=K{n}", body, {"Content-Type": "text/plain"})
                r = conn.getresponse()
                data = r.read()
            except (OSError, http.client.HTTPException):
                return  # the service is gone: this one was never acknowledged
            if r.status != 202:
                raise AssertionError((n, r.status, data))
            with lock:
                acknowledged[run_id(body)] = body
                if len(acknowledged) >= KILL_AFTER:
                    enough.set()

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    assert enough.wait(PATIENCE), "the service acknowledged too few runs"
    service.process.send_signal(signal.SIGKILL)
    code = service.process.wait(timeout=PATIENCE)
    assert code == -signal.SIGKILL, code
    for t in threads:
        t.join(timeout=PATIENCE)
    service.process.stderr.close()
    with lock:
        kept = dict(acknowledged)
    assert len(kept) >= KILL_AFTER

    # Started again on the same database: all of it is there, and verified.
    again = Service(binary, args=["--data", repo, "--lease-seconds", "5"], database=database,
                    workers=1, rate_limit=0,
                    folder=folder)
    try:
        for rid, body in kept.items():
            status, _, data = again.request("GET", f"/api/runs/{rid}/file")
            assert (status, data) == (200, body), (rid, status, data[:80])
        # The run a verifier held at the kill waits for its lease (5 s) to run out.
        deadline = time.monotonic() + 3 * PATIENCE
        pending = set(kept)
        while pending:
            assert time.monotonic() < deadline, f"{len(pending)} runs not verified: {list(pending)[:3]}"
            for rid in list(pending):
                status, _, record = again.json("GET", "/api/runs/" + rid)
                assert status == 200, (rid, status)
                if record["status"] != "queued":
                    assert record["status"] == "verified", record
                    pending.discard(rid)
            time.sleep(0.2)
    finally:
        assert again.stop() == 0
    return len(kept)


def main():
    binary, repo = sys.argv[1:3]
    folder = folder_of_its_own("meldra-kill-")
    try:
        both(binary, repo, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def both(binary, repo, folder):
    db = os.path.join(folder, "scores.db")
    n = kill_during_submissions(binary, repo, db, folder)
    check = sqlite3.connect(db)
    assert check.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    check.close()
    print(f"SQLite: {n} acknowledged runs, none lost at SIGKILL, all verified after it")

    cluster = os.environ.get("MELDRA_TEST_POSTGRES")
    if cluster:
        name = "kill_" + uuid.uuid4().hex[:8]
        psql(cluster, f"CREATE DATABASE {name}")
        try:
            n = kill_during_submissions(binary, repo, cluster.rsplit("/", 1)[0] + "/" + name, folder)
            print(f"PostgreSQL: {n} acknowledged runs, none lost at SIGKILL, all verified after it")
        finally:
            psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    else:
        print("PostgreSQL: not tried (MELDRA_TEST_POSTGRES is not set)")


if __name__ == "__main__":
    main()
