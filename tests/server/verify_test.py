"""The verifiers as a stranger would try them, against the real program on
127.0.0.1: one address's backlog of long runs does not hold up another's
run, and beyond its share of the queue it is
refused; one game, however its file is dressed up, holds one place (a
hidden one none); verifier processes killed while they wait or in the
middle of a run, or stopped, cost no run its verdict, and SIGTERM stops
the service all the same.

    python3 verify_test.py BINARY REPOSITORY [unittest options]
"""

import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import PATIENCE, Service, run_file  # noqa: E402

BINARY = None
REPO = None
HEADER = b"# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1\n"
TICKS = os.sysconf("SC_CLK_TCK")


def long_run(n):
    """A run that counts and keeps a verifier busy for a good part of a
    second: as many shots as the file holds, one as soon as the last is
    gone, for more than an hour."""
    return HEADER + f"# long {n}\n".encode() + b"wait 280\npress 32\n" * (250 * 1024 // 18)


def read_and_written(pid):
    """The bytes a process has read and written so far (/proc/PID/io)."""
    with open(f"/proc/{pid}/io") as f:
        fields = dict(line.split(": ") for line in f.read().splitlines())
    return int(fields["rchar"]), int(fields["wchar"])


def children(pid):
    """The service's verifier processes: {pid: (state, CPU ticks)}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found[int(entry)] = (fields[0], int(fields[11]) + int(fields[12]))
    return found


def wait_until(what, check, timeout=PATIENCE):
    """check()'s first true answer, polled for `timeout` seconds at most."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError(f"{what}: not within {timeout} s")


# A run's statuses once it has its verdict.
JUDGED = ("verified", "rejected", "duplicate")


def judged(service, body, name, answered=(200, 202)):
    """`body` submitted, answered with one of `answered` (202 for a new
    file, 200 for the same file again), and its record once it has its
    verdict."""
    status, _, answer = service.submit(body, name=name)
    assert status in answered, (status, answer)
    return service.wait_for(answer["id"], JUDGED)


def wait_states(service, pids, states, what):
    """Waits until each of the service's processes `pids` is in one of
    `states` (/proc's letters; one gone counts as `gone`)."""
    wait_until(what, lambda: all(children(service.process.pid).get(pid, ("gone",))[0] in states
                                 for pid in pids))


def db_rows(service, sql, args=()):
    db = sqlite3.connect(f"file:{service.database}?mode=ro", uri=True, timeout=PATIENCE)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


class FairQueue(unittest.TestCase):
    def test_a_backlog_of_long_runs_does_not_hold_up_another_address(self):
        # 127.0.0.2 sends its share of the queue, 20 runs that keep a
        # verifier busy for a good while each, before any verifier runs:
        # verifiers that keep pace with the sending would leave no backlog.
        queueing = Service(BINARY, workers=0)
        flood = []
        try:
            for n in range(20):
                status, _, answer = queueing.submit(long_run(n), name="Flut", source="127.0.0.2")
                self.assertEqual(status, 202, answer)
                flood.append(answer["id"])
        finally:
            queueing.stop()
        service = Service(BINARY, args=["--data", REPO], workers=2, database=queueing.database,
                          folder=queueing.folder)
        try:
            # Another address's ordinary run, once both verifiers are busy
            # with the flood, is verified before most of it.
            wait_until("both verifiers replaying the flood", lambda: db_rows(
                service, "SELECT count(*) FROM runs WHERE claims > 0")[0][0] >= 2)
            record = judged(service, run_file(1), "Ehrlich", answered=(202,))
            self.assertEqual(record["status"], "verified", record)
            # Between its arrival and its verdict, the verifiers finished the
            # two flood runs they had, and perhaps one more.
            (sent, done), = db_rows(service, "SELECT submitted, verified_at FROM runs WHERE id = ?",
                                    (record["id"],))
            (between, waiting), = db_rows(
                service, "SELECT count(*) FILTER (WHERE verified_at BETWEEN ?1 AND ?2), "
                         "count(*) FILTER (WHERE verified_at IS NULL OR verified_at > ?2) "
                         "FROM runs WHERE address = '127.0.0.2'", (sent, done))
            self.assertLessEqual(between, 3, "the flood's runs went first")
            self.assertGreaterEqual(waiting, 10, "the flood was verified before the run came")

            # The flood's runs, being replayed still, do not keep SIGTERM
            # from stopping the service.
            self.assertEqual(service.stop(), 0)
        finally:
            service.stop()

    def test_an_address_with_its_share_of_the_queue_waiting_is_refused(self):
        # Nothing verifies here: what is queued stays queued.
        service = Service(BINARY, workers=0)
        try:
            for n in range(20):
                status, _, answer = service.submit(run_file(n), source="127.0.0.2")
                self.assertEqual(status, 202, answer)
            status, head, answer = service.submit(run_file(99), source="127.0.0.2")
            self.assertEqual(status, 429, answer)
            self.assertEqual(answer["error"], "20 runs from this address wait to be verified "
                                              "(20 at most): try again in 30 s")
            self.assertEqual(head.get("retry-after"), "30")
            self.assertEqual(service.stored()[0], 20)
            # The same file again is refused alike; another address is not.
            self.assertEqual(service.submit(run_file(0), source="127.0.0.2")[0], 429)
            self.assertEqual(service.submit(run_file(99))[0], 202)
        finally:
            service.stop()

        # The cap is an option; 0 lifts it.
        service = Service(BINARY, args=["--queued-per-address", "0"], workers=0, rate_limit=0)
        try:
            for n in range(25):
                self.assertEqual(service.submit(run_file(n))[0], 202)
        finally:
            service.stop()

    def test_dump_lines_are_passed_over_and_change_nothing(self):
        service = Service(BINARY, args=["--data", REPO], workers=1, rate_limit=0)
        try:
            # The most a file can hold of them, in a run that counts.
            body = HEADER + b"wait 20000\n" + b"dump\n" * (250 * 1024 // 5) + b"wait 40000\n"
            status, _, answer = service.submit(body, name="Dump")
            self.assertEqual(status, 202, answer)
            plain = HEADER + b"wait 60000\n"
            _, _, other = service.submit(plain, name="Plain")
            dumped = service.wait_for(answer["id"], JUDGED)
            plain_record = service.wait_for(other["id"], JUDGED)
            # The same game: whichever was verified first holds the place.
            self.assertEqual(sorted([dumped["status"], plain_record["status"]]),
                             ["duplicate", "verified"], (dumped, plain_record))
            self.assertEqual((dumped["score"], dumped["level"], dumped["game_ms"]),
                             (plain_record["score"], plain_record["level"], plain_record["game_ms"]))
        finally:
            service.stop()


class OneGameOnePlace(unittest.TestCase):
    def test_a_game_dressed_up_anew_holds_its_first_place_and_a_hidden_one_none(self):
        service = Service(BINARY, args=["--data", REPO], workers=2, rate_limit=0)
        try:
            original = HEADER + b"wait 60000\n"
            first = judged(service, original, "Erste")
            self.assertEqual(first["status"], "verified", first)
            # Another game: a shot fired at the start.
            shot = HEADER + b"press 32\nwait 60000\n"
            other = judged(service, shot, "Andere")
            self.assertEqual(other["status"], "verified", other)
            self.assertNotEqual(other["id"], first["id"])

            def dressed(body):
                head, rest = body.split(b"\n", 1)
                return [
                    ("a comment", head + b"\n# mein Lauf\n" + rest),
                    ("CRLF", body.replace(b"\n", b"\r\n")),
                    ("trailing spaces", body.replace(b"\n", b"   \n")),
                    ("a key let go that was never pressed", head + b"\nkeyup 65\n" + rest),
                    ("a wait of nothing", head + b"\nwait 0\n" + rest),
                ]

            def dressed_copies(body, game, name):
                """Every dress of `body`: the same game as the run `game`,
                in no list, with its score."""
                for what, copy in dressed(body):
                    with self.subTest(name, dressed=what):
                        r = judged(service, copy, name)
                        self.assertEqual(r["status"], "duplicate", r)
                        self.assertEqual(r["same_as"], game["id"])
                        self.assertEqual(r["list"], "")
                        self.assertEqual(r["score"], game["score"])

            dressed_copies(original, first, "Kopie")
            _, _, board = service.json("GET", "/api/board?list=all")
            self.assertEqual(sorted(e["name"] for e in board["entries"]), ["Andere", "Erste"])

            # Hidden by the operator, the other game comes back in no dress.
            hide = subprocess.run([BINARY, "hide", other["id"], "--database", service.database],
                                  capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(hide.returncode, 0, hide.stderr)
            dressed_copies(shot, other, "Wieder da")
            # The hide came from another process: the board in memory has it
            # after its next look at the database.
            _, _, board = service.board_after_others()
            self.assertEqual([e["name"] for e in board["entries"]], ["Erste"])
        finally:
            service.stop()


class VerifierFaults(unittest.TestCase):
    def setUp(self):
        self.service = Service(BINARY, args=["--data", REPO], workers=2, rate_limit=0)
        self.n = 0

    def tearDown(self):
        self.service.stop()

    def verify(self, body=None, name="Ute"):
        self.n += 1
        return judged(self.service, body or run_file(1000 + self.n), name, answered=(202,))

    def started_verifiers(self):
        """Runs verified until both verifier processes run: their pids."""
        for _ in range(100):
            self.assertEqual(self.verify()["status"], "verified")
            found = children(self.service.process.pid)
            if len(found) >= 2:
                return found
        raise AssertionError("the second verifier never started")

    def test_verifiers_killed_while_they_wait_cost_no_run_its_verdict(self):
        verifiers = self.started_verifiers()
        for pid in verifiers:
            os.kill(pid, signal.SIGKILL)
        wait_states(self.service, verifiers, ("Z", "gone"), "the verifiers dead")
        for _ in range(4):
            record = self.verify()
            self.assertEqual(record["status"], "verified", record)

    def test_a_verifier_killed_in_the_middle_of_a_run_leaves_it_to_a_fresh_one(self):
        idle = self.started_verifiers()
        before = {pid: read_and_written(pid) for pid in idle}
        body = long_run(1)
        status, _, answer = self.service.submit(body, name="Lang")
        self.assertEqual(status, 202, answer)
        # Each verifier is stopped in turn and looked at: the one that has
        # read the whole run and not yet answered is in the middle of its
        # replay for certain, and is killed there.
        killed = None
        for _ in range(20000):
            for pid in idle:
                os.kill(pid, signal.SIGSTOP)
                wait_states(self.service, [pid], ("T", "Z", "gone"), "the verifier stopped")
                read, written = read_and_written(pid)
                if written == before[pid][1] and read >= before[pid][0] + len(body):
                    os.kill(pid, signal.SIGKILL)
                    killed = pid
                    break
                os.kill(pid, signal.SIGCONT)
                self.assertEqual(self.service.json("GET", "/api/runs/" + answer["id"])[2]["status"],
                                 "queued", "the run was verified before its verifier was caught")
            if killed:
                break
            time.sleep(0.001)
        self.assertIsNotNone(killed)
        record = self.service.wait_for(answer["id"], JUDGED)
        self.assertEqual(record["status"], "verified", record)
        self.assertTrue(any('"verifier_replaced"' in line and '"replay"' in line
                            for line in self.service.log_lines()))

    def test_stopped_verifiers_are_replaced_and_sigterm_still_stops_the_service(self):
        verifiers = self.started_verifiers()
        for pid in verifiers:
            os.kill(pid, signal.SIGSTOP)
        wait_states(self.service, verifiers, ("T",), "the verifiers stopped")
        # Larger than a pipe holds: its write cannot end in a stopped reader.
        big = HEADER + (b"# " + b"x" * 98 + b"\n") * 2000 + b"wait 40000\n"
        record = self.verify(big, name="Gross")
        self.assertEqual(record["status"], "verified", record)
        now = children(self.service.process.pid)
        self.assertTrue(any(pid not in verifiers for pid in now), now)

        # Every verifier stopped again, one in the middle of a run that
        # fits the pipe: its worker waits on its answer when SIGTERM comes.
        for pid, (state, _) in now.items():
            if state != "Z":
                os.kill(pid, signal.SIGSTOP)
        status, _, answer = self.service.submit(run_file(1), name="Wartet")
        self.assertEqual(status, 202, answer)
        wait_until("the run claimed", lambda: db_rows(
            self.service, "SELECT claims FROM runs WHERE id = ?", (answer["id"],))[0][0] > 0)
        self.service.process.send_signal(signal.SIGTERM)
        # Within the HTTP side's grace of 5 s and the verifiers' tenth of a
        # second, with room: the bound only catches a stop that hangs.
        self.assertEqual(self.service.process.wait(timeout=60), 0)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    REPO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
