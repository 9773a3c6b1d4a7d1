"""Many machines on one PostgreSQL: a service that only serves, and two
workers that verify from the database's queue. 200 runs are queued before
the workers start; one worker is killed with SIGKILL while it holds a run.
Every run ends verified, each exactly once, and the killed worker's run is
verified by the other once its lease has run out.

Usage: workers_test.py SCORES_BINARY REPOSITORY POSTGRES_ADDRESS"""

import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import PATIENCE, Service, run_id, service_command  # noqa: E402

RUNS = 200


def psql(address, sql):
    out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", address, "-c", sql],
                         check=True, capture_output=True, text=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def a_run(n):
    """The first runs keep the game busy for a while: a game lost, started
    again, lost again, and so on for more than three hours of game time; the
    others are a single game."""
    lines = ["# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1",
             f"# workers test run {n}"]
    for _ in range(400 if n < 10 else 0):
        lines += ["wait 30000", "click btnlose"]
    lines.append("wait 30000")
    return ("\n".join(lines) + "\n").encode()


def start_worker(binary, repo, database):
    return subprocess.Popen(service_command(binary, ["--worker", "--database", database, "--data",
                                                     repo, "--workers", "1", "--lease-seconds",
                                                     "3"]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    binary, repo, cluster = sys.argv[1:4]
    name = "workers_" + uuid.uuid4().hex[:8]
    psql(cluster, f"CREATE DATABASE {name}")
    database = cluster.rsplit("/", 1)[0] + "/" + name
    service = Service(binary, args=["--data", repo], database=database, workers=0,
                      rate_limit=10000)
    workers = []
    try:
        ids = set()
        for n in range(RUNS):
            body = a_run(n)
            status, _, answer = service.submit(body, name=f"W{n}")
            assert status == 202 and answer["status"] == "queued", (status, answer)
            assert answer["id"] == run_id(body)
            ids.add(answer["id"])
        assert psql(database, "SELECT count(*) FROM runs WHERE status = 'queued'") == [[str(RUNS)]]

        workers = [start_worker(binary, repo, database) for _ in range(2)]
        doomed, survivor = workers
        # The first worker is killed, after some runs of its own, while it
        # holds one: stopped first, so
        # that the run it holds cannot be finished between the look and the
        # kill (its verifier may answer, but the worker never reads it).
        deadline = time.monotonic() + PATIENCE
        holds = ("SELECT id FROM runs WHERE status = 'queued' AND "
                 f"lease_owner LIKE '%:{doomed.pid}/%'")
        held = []
        done_by_doomed = f"SELECT count(*) FROM runs WHERE verified_by LIKE '%:{doomed.pid}/%'"
        while int(psql(database, done_by_doomed)[0][0]) < 5:
            assert time.monotonic() < deadline, "the first worker verified nothing"
            time.sleep(0.01)
        while not held:
            assert time.monotonic() < deadline, "the first worker took no run"
            if not psql(database, holds):
                continue
            doomed.send_signal(signal.SIGSTOP)
            held = psql(database, holds)
            if not held:
                doomed.send_signal(signal.SIGCONT)
        doomed.send_signal(signal.SIGKILL)
        doomed.wait(timeout=PATIENCE)
        held = {row[0] for row in held}

        deadline = time.monotonic() + 4 * PATIENCE
        while psql(database, "SELECT count(*) FROM runs WHERE status = 'queued'") != [["0"]]:
            assert survivor.poll() is None, "the surviving worker stopped"
            assert time.monotonic() < deadline, "runs still queued"
            time.sleep(0.2)

        rows = psql(database, "SELECT id, status, verifications, claims, verified_by FROM runs")
        assert {r[0] for r in rows} == ids, "runs lost or added"
        bad = [r for r in rows if r[1] != "verified" or r[2] != "1"]
        assert not bad, f"not verified exactly once: {bad[:5]}"
        taken_over = [r for r in rows if r[0] in held]
        assert taken_over and all(int(r[3]) >= 2 for r in taken_over), taken_over
        assert all(f":{survivor.pid}/" in r[4] for r in taken_over), taken_over
        by_doomed = sum(1 for r in rows if f":{doomed.pid}/" in r[4])
        by_survivor = sum(1 for r in rows if f":{survivor.pid}/" in r[4])
        assert by_doomed + by_survivor == RUNS, (by_doomed, by_survivor)

        status, _, board = service.json("GET", "/api/board?list=all")
        assert status == 200 and len(board["entries"]) == 100, (status, board)
        print(f"workers test passed: {RUNS} runs verified once each, {by_doomed} by the worker "
              f"killed while it held {len(held)}, {by_survivor} by the other, which took that over")
    finally:
        for w in workers:
            if w.poll() is None:
                w.send_signal(signal.SIGTERM)
                w.wait(timeout=PATIENCE)
        service.stop()
        shutil.rmtree(service.folder, ignore_errors=True)
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


if __name__ == "__main__":
    main()
