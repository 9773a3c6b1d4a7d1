"""A bounded load on 127.0.0.1: many clients submitting runs at once, each
on a connection it keeps, and readers of the board beside them; the rate
limit off; each client from an address of its own of 127.0.0.0/8, as
clients come (one address holds at most 16 connections). Every submission is answered 202 and every board read 200 with
a well-formed board, and in the end every run is verified. A submission
answered 503 with a Retry-After (the database's threads all taken for
longer than the service lets a request wait, as on a slow machine) is sent
again after that time, as the game's page does, and must then be taken as
a new run: a 503 is never given for a run that was stored. The figures
(the 503s among them) are printed, never asserted (speed belongs in bench/).

    python3 load_test.py BINARY REPOSITORY [RUNS] [CLIENTS]
"""

import json
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import PATIENCE, Service, run_id  # noqa: E402


def a_run(n):
    """A different run each (a different game: the service ranks one game
    once): nobody plays for a while, then the ship moves a little and
    fires; the formation reaches the line and the game is lost."""
    lines = ["# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1",
             f"# load test run {n}", f"wait {1000 + n % 997}", "keydown 37", "wait 150",
             "keyup 37", "press 32", f"wait {40000 + n}"]
    return ("\n".join(lines) + "\n").encode()


def main():
    binary, repo = sys.argv[1:3]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    # 50 clients on one address: no rate limit, no cap of queued runs.
    service = Service(binary, args=["--data", repo, "--queued-per-address", "0"], workers=2,
                      rate_limit=0)
    errors = []
    ids = {}
    lock = threading.Lock()
    done = threading.Event()
    board_reads = [0]
    busy = [0]

    def submitter(k):
        conn = service.connection(source=f"127.0.{2 + k // 250}.{1 + k % 250}")
        try:
            for n in range(k, runs, clients):
                body = a_run(n)
                for _ in range(30):
                    conn.request("POST", f"/api/runs?name=Last{n}", body,
                                 {"Content-Type": "text/plain; charset=utf-8"})
                    r = conn.getresponse()
                    answer = json.loads(r.read())
                    if r.status != 503 or not r.getheader("Retry-After"):
                        break
                    with lock:
                        busy[0] += 1
                    time.sleep(int(r.getheader("Retry-After")))
                if r.status != 202 or answer != {"id": run_id(body), "status": "queued"}:
                    with lock:
                        errors.append(("submit", n, r.status, answer))
                    return
                with lock:
                    ids[answer["id"]] = n
        except Exception as e:  # noqa: BLE001 - every failure is a finding
            with lock:
                errors.append(("submit", k, repr(e)))
        finally:
            conn.close()

    def reader():
        conn = service.connection(source="127.0.1.1")
        try:
            while not done.is_set():
                conn.request("GET", "/api/board?list=all")
                r = conn.getresponse()
                board = json.loads(r.read())
                if r.status == 503 and r.getheader("Retry-After"):
                    with lock:
                        busy[0] += 1
                    time.sleep(int(r.getheader("Retry-After")))
                    continue
                ranks = [e["rank"] for e in board["entries"]]
                if r.status != 200 or ranks != list(range(1, len(ranks) + 1)) or len(ranks) > 100:
                    with lock:
                        errors.append(("board", r.status, board))
                    return
                with lock:
                    board_reads[0] += 1
        except Exception as e:  # noqa: BLE001
            with lock:
                errors.append(("board", repr(e)))
        finally:
            conn.close()

    try:
        started = time.monotonic()
        readers = [threading.Thread(target=reader) for _ in range(2)]
        threads = [threading.Thread(target=submitter, args=(k,)) for k in range(clients)]
        for t in readers + threads:
            t.start()
        for t in threads:
            t.join()
        submitted = time.monotonic()
        # The board is read on while the queue drains.
        deadline = time.monotonic() + 10 * PATIENCE
        while True:
            m = service.metrics()
            if m['meldra_scores_runs{status="queued"}'] == 0:
                break
            assert time.monotonic() < deadline, f"runs still queued: {m}"
            assert not errors, errors[:5]
            time.sleep(0.2)
        verified = time.monotonic()
        done.set()
        for t in readers:
            t.join()
        assert not errors, errors[:5]
        assert len(ids) == runs, (len(ids), runs)
        assert m['meldra_scores_runs{status="verified"}'] == runs, m
        assert m['meldra_scores_runs{status="rejected"}'] == 0, m
        assert m['meldra_scores_verification_seconds_count'] == runs, m
        for rid, n in ids.items():
            status, _, record = service.json("GET", "/api/runs/" + rid)
            assert status == 200 and record["status"] == "verified", (n, status, record)
            assert record["name"] == f"Last{n}" and record["list"] == "all", record
        status, _, board = service.json("GET", "/api/board?list=all")
        assert status == 200 and len(board["entries"]) == min(100, runs), board
        assert board_reads[0] > 0
        print(f"load test passed: {runs} runs from {clients} clients submitted in "
              f"{submitted - started:.1f} s, all verified after {verified - started:.1f} s "
              f"({m['meldra_scores_verification_seconds_sum']:.1f} s in the verifiers), "
              f"{board_reads[0]} board reads beside, {busy[0]} requests answered 503 and asked again")
    finally:
        done.set()
        code = service.stop()
        shutil.rmtree(service.folder, ignore_errors=True)
    assert code == 0, f"the service ended with {code}"


if __name__ == "__main__":
    main()
