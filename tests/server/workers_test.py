"""Many machines on one PostgreSQL: a service that only serves, and two
workers that verify from the database's queue. 200 runs are queued before
the workers start; one worker is killed with SIGKILL while it holds a run.
Every run ends verified, each exactly once, and the killed worker's run is
verified by the other once its lease has run out.

The held run is made certain, not caught: the first worker starts alone
with every run but the first locked by the test (its claims pass locked
rows over), verifies that one, and has its verifier process stopped; once
the rows are let go it takes a run that it can never finish.

Usage: workers_test.py SCORES_BINARY REPOSITORY POSTGRES_ADDRESS"""

import os
import select as select_module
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
    lines.append(f"wait {30000 + n}")  # each a game of its own
    return ("\n".join(lines) + "\n").encode()


class RowLock:
    """Rows of the database locked by a transaction of the test's own,
    held open in a psql of its own until release()."""

    def __init__(self, address, select):
        self.psql = subprocess.Popen(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", address],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.psql.stdin.write(f"BEGIN;\nSELECT count(*) FROM ({select}) AS rows;\n"
                              "SELECT 'locked';\n".encode())
        self.psql.stdin.flush()
        # Read as it comes (no buffered reader: select() sees only the pipe).
        deadline = time.monotonic() + PATIENCE
        said = b""
        while not said.endswith(b"locked\n"):
            assert time.monotonic() < deadline, f"the rows were not locked: {said!r}"
            ready, _, _ = select_module.select([self.psql.stdout], [], [], 1)
            if ready:
                got = os.read(self.psql.stdout.fileno(), 4096)
                assert got, f"psql ended before the rows were locked: {said!r}"
                said += got

    def release(self):
        self.psql.communicate(b"COMMIT;\n", timeout=PATIENCE)
        assert self.psql.returncode == 0, "the rows' transaction failed"


def verifiers_of(pid):
    """The verifier processes among the descendants of pid."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for task in os.listdir(f"/proc/{p}/task"):
            try:
                with open(f"/proc/{p}/task/{task}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except FileNotFoundError:
                continue
            for c in children:
                try:
                    with open(f"/proc/{c}/cmdline", "rb") as f:
                        if b"\0--verifier\0" in f.read():
                            found.append(c)
                except FileNotFoundError:
                    continue
                todo.append(c)
    return found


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
    # One address queues them all: no cap of its queued runs.
    service = Service(binary, args=["--data", repo, "--queued-per-address", "0"], database=database,
                      workers=0, rate_limit=10000)
    workers = []
    paused = []
    try:
        # Read once before any run is verified: from then on the board in
        # the service's memory follows what the workers store.
        assert service.json("GET", "/api/board?list=all")[:3:2] == (200, {"entries": []})
        ids = set()
        for n in range(RUNS):
            body = a_run(n)
            status, _, answer = service.submit(body, name=f"W{n}")
            assert status == 202 and answer["status"] == "queued", (status, answer)
            assert answer["id"] == run_id(body)
            ids.add(answer["id"])
        assert psql(database, "SELECT count(*) FROM runs WHERE status = 'queued'") == [[str(RUNS)]]

        first = psql(database, "SELECT id FROM runs ORDER BY seq LIMIT 1")[0][0]
        lock = RowLock(database, f"SELECT seq FROM runs WHERE id <> '{first}' FOR UPDATE")
        try:
            doomed = start_worker(binary, repo, database)
            workers.append(doomed)
            # The one run it can take, verified: its verifier is up and
            # has nothing more to answer.
            deadline = time.monotonic() + PATIENCE
            while psql(database, f"SELECT verified_by FROM runs WHERE id = '{first}' "
                                 "AND status = 'verified'") == []:
                assert doomed.poll() is None, "the first worker stopped"
                assert time.monotonic() < deadline, "the first worker verified nothing"
                time.sleep(0.1)
            verifiers = verifiers_of(doomed.pid)
            assert len(verifiers) == 1, f"the first worker's verifier processes: {verifiers}"
            os.kill(verifiers[0], signal.SIGSTOP)
            paused.append(verifiers[0])
        finally:
            lock.release()
        # Its next claim is a run its verifier never answers; it renews the
        # lease while it waits (for the 30 s a verifier has on the clock).
        holds = ("SELECT id FROM runs WHERE status = 'queued' AND "
                 f"lease_owner LIKE '%:{doomed.pid}/%'")
        deadline = time.monotonic() + PATIENCE
        while not (held := psql(database, holds)):
            assert doomed.poll() is None, "the first worker stopped"
            assert time.monotonic() < deadline, "the first worker took no run"
            time.sleep(0.1)
        # The other works beside it, passing over the run it holds, until
        # it is killed.
        survivor = start_worker(binary, repo, database)
        workers.append(survivor)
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

        # The service verified none of them itself: its board took them all
        # from the database, as its own query ranks them; and so a run the
        # hide command takes off (the 101st comes up from the database).
        ranked = ("SELECT id FROM runs WHERE version = '1.8' AND status = 'verified' AND NOT hidden "
                  "AND same_as = '' ORDER BY score DESC, game_ms, submitted, seq LIMIT 100")
        status, _, board = service.board_after_others()
        assert status == 200 and len(board["entries"]) == 100, (status, board)
        assert [e["id"] for e in board["entries"]] == [r[0] for r in psql(database, ranked)], board
        best = board["entries"][0]["id"]
        hide = subprocess.run(service_command(binary, ["hide", best, "--database", database]),
                              capture_output=True, text=True, timeout=PATIENCE)
        assert hide.returncode == 0, hide.stderr
        status, _, board = service.board_after_others()
        assert best not in [e["id"] for e in board["entries"]], board
        assert [e["id"] for e in board["entries"]] == [r[0] for r in psql(database, ranked)], board
        print(f"workers test passed: {RUNS} runs verified once each, {by_doomed} by the worker "
              f"killed while it held {len(held)}, {by_survivor} by the other, which took that over")
    finally:
        for p in paused:  # a verifier of a worker that a failed test left alive
            try:
                os.kill(p, signal.SIGCONT)
            except ProcessLookupError:
                pass
        for w in workers:
            if w.poll() is None:
                w.send_signal(signal.SIGTERM)
                w.wait(timeout=PATIENCE)
        service.stop()
        shutil.rmtree(service.folder, ignore_errors=True)
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


if __name__ == "__main__":
    main()
