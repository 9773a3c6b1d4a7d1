"""The score service's HTTP API against the real program: the bad requests
(each with its status, its message, and nothing stored), the good paths,
names that look like markup, the rate limit by address, slow clients, the
body limits, the browser game's files, the log, the command line.

    python3 api_test.py BINARY [unittest options]
"""

import json
import os
import select
import statistics
import threading
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import (ISO_TIME, PATIENCE, Service, folder_of_its_own, run_file, run_id,  # noqa: E402
                     service_command)

BINARY = None
KIB = 1024
SESSION_UNKNOWN = "0123456789abcdef0123456789abcdef"
TEXT = {"Content-Type": "text/plain"}


def psql(address, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", address, "-c", sql], check=True,
                   capture_output=True)


def post(path, body=b"wait 10\n", headers=None):
    """A whole POST as bytes, with a Content-Length."""
    head = {"Host": "x", "Content-Type": "text/plain", "Content-Length": str(len(body))}
    head.update(headers or {})
    lines = "".join(f"{k}: {v}\r\n" for k, v in head.items() if v is not None)
    return f"POST {path} HTTP/1.1\r\n{lines}Connection: close\r\n\r\n".encode() + body


def chunked(path, body, piece=8 * KIB):
    out = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
    for i in range(0, len(body), piece):
        part = body[i:i + piece]
        out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
    return out + b"0\r\n\r\n"


def get(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\n{extra}Connection: close\r\n\r\n".encode()


# The bad requests: (what, request bytes, status, error message). Each is
# answered with {"error": message}, and none stores anything.
BAD = [
    ("no name", post("/api/runs"), 400,
     'the parameter "name" is missing: the name for the board'),
    ("empty name", post("/api/runs?name="), 400, "the name is empty: give 1 to 16 characters"),
    ("17 characters", post("/api/runs?name=" + quote("ä" * 17)), 400,
     "the name is longer than 16 characters"),
    ("a tab in the name", post("/api/runs?name=a%09b"), 400, "the name holds a control character"),
    ("a line feed in the name", post("/api/runs?name=a%0Ab"), 400,
     "the name holds a control character"),
    ("DEL in the name", post("/api/runs?name=a%7F"), 400, "the name holds a control character"),
    ("C1 in the name", post("/api/runs?name=a%C2%85"), 400, "the name holds a control character"),
    ("NUL in the name", post("/api/runs?name=a%00"), 400, "the name holds a control character"),
    # Characters that are not shown, yet turn the text around or join what
    # they sit between, and separators that break the board's line: a name
    # could look like another's.
    ("right-to-left override", post("/api/runs?name=" + quote("\u202eevil")), 400,
     "the name holds U+202E, an invisible format character"),
    ("zero-width space", post("/api/runs?name=" + quote("Ute\u200b")), 400,
     "the name holds U+200B, an invisible format character"),
    ("zero-width joiner", post("/api/runs?name=" + quote("U\u200dte")), 400,
     "the name holds U+200D, an invisible format character"),
    ("byte order mark", post("/api/runs?name=" + quote("\ufeffUte")), 400,
     "the name holds U+FEFF, an invisible format character"),
    ("a tag character", post("/api/runs?name=" + quote("Ute\U000e0041")), 400,
     "the name holds U+E0041, an invisible format character"),
    ("line separator", post("/api/runs?name=" + quote("<b>\u2028x")), 400,
     "the name holds U+2028, a line or paragraph separator"),
    ("paragraph separator", post("/api/runs?name=" + quote("a\u2029b")), 400,
     "the name holds U+2029, a line or paragraph separator"),
    ("only spaces", post("/api/runs?name=+++"), 400, "the name is only white space"),
    ("only wide and no-break spaces", post("/api/runs?name=" + quote("\u3000\u00a0\u2003")), 400,
     "the name is only white space"),
    ("Latin-1 name", post("/api/runs?name=J%FCrgen"), 400, "the name is not valid UTF-8 text"),
    ("overlong slash", post("/api/runs?name=%C0%AF"), 400, "the name is not valid UTF-8 text"),
    ("surrogate", post("/api/runs?name=%ED%A0%80"), 400, "the name is not valid UTF-8 text"),
    ("bad escape", post("/api/runs?name=a%zz"), 400, "the query holds a bad %-escape"),
    ("cut escape", post("/api/runs?name=a%4"), 400, "the query holds a bad %-escape"),
    ("unknown parameter", post("/api/runs?name=a&score=99999"), 400,
     'unknown parameter: only "name" and "session" are taken'),
    ("name twice", post("/api/runs?name=a&name=b"), 400, 'the parameter "name" is given twice'),
    ("session not hex", post("/api/runs?name=a&session=xyz"), 400, "unknown session"),
    ("session unknown", post(f"/api/runs?name=a&session={SESSION_UNKNOWN}"), 400,
     "unknown session"),
    ("empty body", post("/api/runs?name=a", b""), 400, "the run file is empty"),
    ("NUL in the body", post("/api/runs?name=a", b"wait 10\n\0\n"), 400,
     "the run file is binary (it holds NUL bytes), not a run file's text"),
    ("Latin-1 body", post("/api/runs?name=a", b"# J\xfcrgen\nwait 10\n"), 400,
     "the run file is not valid UTF-8 text"),
    ("JSON body", post("/api/runs?name=a", b"{}", {"Content-Type": "application/json"}), 415,
     "a run file goes as Content-Type: text/plain"),
    ("no Content-Type", post("/api/runs?name=a", headers={"Content-Type": None}), 415,
     "a run file goes as Content-Type: text/plain"),
    ("gzip", post("/api/runs?name=a", headers={"Content-Encoding": "gzip"}), 415,
     "Content-Encoding is not taken: send the run file as it is"),
    ("identity encoding", post("/api/runs?name=a", headers={"Content-Encoding": "identity"}), 415,
     "Content-Encoding is not taken: send the run file as it is"),
    ("no length", post("/api/runs?name=a", b"", {"Content-Length": None}), 411,
     "a run file needs a Content-Length (or chunked transfer)"),
    ("256 KiB + 1", post("/api/runs?name=a", b"w" * (256 * KIB + 1)), 413,
     "the run file is larger than 256 KiB"),
    ("a length over the limit, no body sent",
     post("/api/runs?name=a", b"", {"Content-Length": str(300 * KIB)}), 413,
     "the run file is larger than 256 KiB"),
    ("chunked over the limit", chunked("/api/runs?name=a", b"w" * (256 * KIB + 1)), 413,
     "the run file is larger than 256 KiB"),
    ("gzip transfer", post("/api/runs?name=a", headers={"Transfer-Encoding": "gzip, chunked",
                                                         "Content-Length": None}), 501,
     "only the chunked transfer coding is taken"),
    ("GET the submissions", get("/api/runs"), 405, "this path takes POST only"),
    ("GET a session", get("/api/sessions"), 405, "this path takes POST only"),
    ("POST the board", post("/api/board"), 405, "this path takes GET, HEAD only"),
    ("DELETE a run", f"DELETE /api/runs/{SESSION_UNKNOWN} HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
     405, "this path takes GET, HEAD only"),
    ("unknown path", get("/api/scores"), 404, "no such page: the API is under /api/"),
    ("no site", get("/index.html"), 404, "no such page: the API is under /api/"),
    ("unknown run", get(f"/api/runs/{SESSION_UNKNOWN}"), 404, "no run with this id"),
    ("not an id", get("/api/runs/..%2F..%2Fetc%2Fpasswd"), 404, "no run with this id"),
    ("unknown run's file", get(f"/api/runs/{SESSION_UNKNOWN}/file"), 404, "no run with this id"),
    ("another list", get("/api/board?list=best"), 400, 'the list is "live" or "all"'),
    ("markup version", get("/api/board?version=%3Cb%3E"), 400,
     "the version is a game version such as 1.8"),
    ("board parameter", get("/api/board?limit=5"), 400,
     'unknown parameter: only "list", "version" are taken'),
    # 1 KiB for a body other than a run's, with a Content-Length as when
    # chunked; refused from the header alone.
    ("a session's body over 1 KiB", post("/api/sessions", b"x" * (KIB + 1)), 413,
     "the request's body is larger than 1 KiB: only a run file (POST /api/runs) may be larger"),
    ("a session's length over 1 KiB, no body sent",
     post("/api/sessions", b"", {"Content-Length": "200000"}), 413,
     "the request's body is larger than 1 KiB: only a run file (POST /api/runs) may be larger"),
    ("a session's chunked body over 1 KiB", chunked("/api/sessions", b"x" * (KIB + 1)), 413,
     "the request's body is larger than 1 KiB: only a run file (POST /api/runs) may be larger"),
    ("header over 8 KiB", get("/api/board", "X-Filler: " + "f" * (9 * KIB) + "\r\n"), 431,
     "the request's header is larger than 8 KiB"),
    ("a target over 8 KiB", get("/api/board?" + "a" * (9 * KIB)), 431,
     "the request's header is larger than 8 KiB"),
    ("not HTTP", b"HELLO\r\n\r\n", 400, None),
    ("two lengths", post("/api/runs?name=a", headers={"Content-Length": "8, 9"}), 400, None),
    ("length and chunked", post("/api/runs?name=a", headers={"Transfer-Encoding": "chunked"}), 400,
     None),
]


class Api(unittest.TestCase):
    def setUp(self):
        self.service = Service(BINARY, rate_limit=10000)

    def tearDown(self):
        self.assertEqual(self.service.stop(), 0)
        shutil.rmtree(self.service.folder, ignore_errors=True)

    def test_bad_requests_are_refused_with_their_reason_and_store_nothing(self):
        for what, data, status, message in BAD:
            with self.subTest(what):
                answer = self.service.raw(data)
                self.assertIsNotNone(answer, "closed without an answer")
                got, head, body = answer
                self.assertEqual(got, status, body)
                self.assertEqual(head["content-type"], "application/json")
                error = json.loads(body)
                self.assertEqual(list(error), ["error"])
                if message is not None:
                    self.assertEqual(error["error"], message)
                if status == 405:
                    self.assertIn(head["allow"], ("POST", "GET, HEAD"))
        # Nothing of it stored, nothing queued; the service still answers.
        self.assertEqual(self.service.stored(), (0, 0))
        m = self.service.metrics()
        self.assertEqual(m["meldra_scores_queue_depth"], 0)
        self.assertEqual(m['meldra_scores_runs{status="queued"}'], 0)
        self.assertEqual(m.get('meldra_scores_http_requests_total{code="413"}'),
                         sum(1 for case in BAD if case[2] == 413))
        self.assertEqual(self.service.json("GET", "/api/board?list=all")[2], {"entries": []})

    def test_a_session_a_run_and_the_same_file_again(self):
        status, head, answer = self.service.json("POST", "/api/sessions")
        self.assertEqual(status, 200)
        session = answer["session"]
        self.assertRegex(session, r"^[0-9a-f]{32}$")
        self.assertNotEqual(self.service.json("POST", "/api/sessions")[2]["session"], session)

        body = run_file(1).replace(b"\n", b"\r\n") + "# Grüße, ein Lauf ohne Ende".encode()
        before = time.time()
        status, head, answer = self.service.submit(body, "Ute", session)
        self.assertEqual((status, answer), (202, {"id": run_id(body), "status": "queued"}))
        self.assertEqual(head["content-type"], "application/json")
        self.assertEqual(head["x-content-type-options"], "nosniff")

        # The same file again, under another name and without the session:
        # the first one's answer, and nothing new stored.
        status, _, again = self.service.submit(body, "Someone else")
        self.assertEqual((status, again), (200, answer))
        self.assertEqual(self.service.stored(), (1, 2))

        status, _, run = self.service.json("GET", "/api/runs/" + answer["id"])
        self.assertEqual(status, 200)
        self.assertEqual(set(run), {"id", "name", "status", "reason", "list", "score", "level",
                                    "game_ms", "submitted"})
        self.assertEqual((run["id"], run["name"], run["status"], run["reason"], run["list"]),
                         (answer["id"], "Ute", "queued", "", ""))
        self.assertRegex(run["submitted"], ISO_TIME)
        submitted = time.mktime(time.strptime(run["submitted"][:19], "%Y-%m-%dT%H:%M:%S"))
        submitted -= time.timezone
        self.assertLess(abs(submitted - before), 120)

        status, head, file = self.service.request("GET", f"/api/runs/{answer['id']}/file")
        self.assertEqual((status, file), (200, body))  # byte for byte, CRLF and all
        self.assertEqual(head["content-type"], "text/plain; charset=utf-8")

        m = self.service.metrics()
        self.assertEqual(m["meldra_scores_queue_depth"], 1)
        self.assertEqual(m['meldra_scores_http_requests_total{code="202"}'], 1)

        # HEAD: the GET's headers, no body.
        status, head, data = self.service.request("HEAD", f"/api/runs/{answer['id']}/file")
        self.assertEqual((status, data, int(head["content-length"])), (200, b"", len(body)))

    def test_chunked_and_continued_bodies_are_taken(self):
        body = run_file(2)
        answer = self.service.raw(chunked("/api/runs?name=Chunk", body, piece=7))
        self.assertEqual(answer[0], 202, answer)
        self.assertEqual(json.loads(answer[2])["id"], run_id(body))
        # Expect: 100-continue, as curl sends it: the body only after the 100.
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=PATIENCE) as s:
            body = run_file(3)
            s.sendall(f"POST /api/runs?name=Curl HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                      f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\n\r\n".encode())
            self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            self.assertIn(b"HTTP/1.1 202 Accepted\r\n", s.recv(4096))
        self.assertEqual(self.service.stored()[0], 2)
        # A body over its limit is refused before the 100 asks for it.
        for path, length in (("/api/sessions", 200000), ("/api/sessions", KIB + 1),
                             ("/api/runs?name=Curl", 256 * KIB + 1)):
            with self.subTest(path=path, length=length), \
                    socket.create_connection(("127.0.0.1", self.service.port), timeout=PATIENCE) as s:
                s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                          f"Content-Length: {length}\r\nExpect: 100-continue\r\n\r\n".encode())
                answer = b""
                while b"\r\n" not in answer and (chunk := s.recv(4096)):
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
        self.assertEqual(self.service.stored(), (2, 0))

    def test_names_are_stored_and_returned_as_given(self):
        # Stored as given: markup, quotes, spaces around or between words (a
        # no-break or a wide one too), combining accents, scripts written
        # right to left (without an override).
        names = ["<img src=x id=n>", "</script>&amp;", '"\\\' ;--', "ä" * 16,
                 "😀 Ümit", " spaced ", "a+b&c=d", "Zoe\u0308", "Jo\u00a0Ann", "\u3000x",
                 "\u05e9\u05dc\u05d5\u05dd", "\u0645\u0631\u062d\u0628\u0627"]
        for i, name in enumerate(names):
            with self.subTest(name):
                status, _, answer = self.service.submit(run_file(100 + i), name)
                self.assertEqual(status, 202)
                status, head, raw = self.service.request("GET", "/api/runs/" + answer["id"])
                self.assertEqual(json.loads(raw)["name"], name)
                self.assertEqual(head["content-type"], "application/json")
                self.assertEqual(head["x-content-type-options"], "nosniff")
        # A '+' in the query is a space, as forms send it.
        status, _, answer = self.service.json("POST", "/api/runs?name=Ute+Maier", run_file(99), TEXT)
        self.assertEqual(self.service.json("GET", "/api/runs/" + answer["id"])[2]["name"],
                         "Ute Maier")
        self.assertEqual(self.service.stored()[0], len(names) + 1)

    def test_board_shape_and_its_parameters(self):
        for query in ("", "?list=live", "?list=all", "?list=all&version=1.8", "?version=0.9"):
            with self.subTest(query):
                status, head, board = self.service.json("GET", "/api/board" + query)
                self.assertEqual((status, board), (200, {"entries": []}))
                self.assertEqual(head["access-control-allow-origin"], "*")

    def test_health_metrics_and_the_log(self):
        status, head, body = self.service.request("GET", "/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        self.service.submit(run_file(5), "<b>\u00a0x")
        self.service.request("GET", "/nothing?name=secret")
        status, head, body = self.service.request("GET", "/metrics")
        self.assertEqual(head["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        text = body.decode()
        for family in ("meldra_scores_runs gauge", "meldra_scores_runs_rejected gauge",
                       "meldra_scores_queue_depth gauge", "meldra_scores_verification_seconds histogram",
                       "meldra_scores_http_requests_total counter"):
            self.assertIn("# TYPE " + family + "\n", text)
        m = self.service.metrics()
        self.assertEqual(m['meldra_scores_runs{status="queued"}'], 1)
        self.assertEqual(m['meldra_scores_verification_seconds_bucket{le="+Inf"}'], 0)
        self.assertEqual(m['meldra_scores_http_requests_total{code="404"}'], 1)
        # One JSON line per request, with the path but never the query. A
        # line is written once its answer has gone, by whichever of the
        # service's threads answered: two requests in a row may log in
        # either order.
        records = self.service.wait_log(5)
        self.assertEqual(sorted((r["method"], r["path"], r["status"]) for r in records[:5]),
                         sorted([("GET", "/healthz", 200), ("POST", "/api/runs", 202),
                                 ("GET", "/nothing", 404), ("GET", "/metrics", 200),
                                 ("GET", "/metrics", 200)]))
        for r in records:
            self.assertEqual(list(r), ["time", "remote", "method", "path", "status", "bytes", "ms"])
            self.assertRegex(r["time"], ISO_TIME)
            self.assertEqual(r["remote"], "127.0.0.1")
        self.assertEqual([r["bytes"] for r in records if r["path"] == "/healthz"], [3])
        self.assertNotIn("secret", "\n".join(self.service.log_lines()))

    def test_slow_clients_are_cut_off_while_others_are_served(self):
        # (what, what it sends, what it gets before the service closes it)
        stalls = [
            ("half a header", b"GET /api/bo", b""),
            ("a header, half a body",
             b"POST /api/runs?name=a HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
             b"Content-Length: 100\r\n\r\nwait 10\n", b""),
            ("nothing at all", b"", b""),
            ("kept alive, idle after its answer", b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
             b"HTTP/1.1 200 OK\r\n"),
        ]
        sockets = []
        for what, data, _ in stalls:
            s = socket.create_connection(("127.0.0.1", self.service.port), timeout=PATIENCE)
            s.sendall(data)
            sockets.append(s)
        # A hundred more that send nothing do not stop the service either.
        idle = [socket.create_connection(("127.0.0.1", self.service.port)) for _ in range(100)]
        for i in range(5):
            self.assertEqual(self.service.request("GET", "/healthz")[0], 200)
            self.assertEqual(self.service.submit(run_file(200 + i))[0], 202)
        for (what, _, answer), s in zip(stalls, sockets):
            with self.subTest(what):
                # The service closes it (the read timeout, or the idle one),
                # with no answer to a request that never came whole.
                got = b""
                while chunk := s.recv(4096):
                    got += chunk
                s.close()
                self.assertEqual(got[:len(answer)], answer)
                if not answer:
                    self.assertEqual(got, b"")
        for s in idle:
            s.close()
        self.assertEqual(self.service.stored()[0], 5)

    def test_connections_beyond_the_cap_are_closed_at_once(self):
        # 512 from 64 addresses, 8 each: below the cap per address.
        held = [socket.create_connection(("127.0.0.1", self.service.port),
                                         source_address=(f"127.0.1.{1 + i // 8}", 0))
                for i in range(512)]
        try:
            # The 513th is closed unanswered; the 512 are still open.
            answer = self.service.raw(get("/healthz"))
            self.assertIsNone(answer)
            held[-1].sendall(get("/healthz"))
            self.assertIn(b"200 OK", held[-1].recv(4096))
        finally:
            for s in held:
                s.close()
        # Once they are gone, the service takes connections again.
        deadline = time.monotonic() + PATIENCE
        while self.service.raw(get("/healthz")) is None:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

    def test_a_kept_alive_connection_serves_several_requests(self):
        conn = self.service.connection()
        for i in range(3):
            conn.request("GET", "/api/board")
            r = conn.getresponse()
            self.assertEqual((r.status, json.loads(r.read())), (200, {"entries": []}))
        # A refusal without a body keeps the connection too.
        conn.request("GET", "/api/nothing")
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 404)
        conn.request("GET", "/healthz")
        self.assertEqual(conn.getresponse().read(), b"ok\n")
        conn.close()

    def test_requests_sent_at_once_are_answered_in_their_order(self):
        # Many in one send, more than one read of the service takes, so
        # that a header is cut at the end of a read; the board among them,
        # and one that is refused; the last closes the connection.
        one = [b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
               b"GET /api/board?list=all HTTP/1.1\r\nHost: x\r\n\r\n",
               b"GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n"]
        count = 600
        data = b"".join(one[i % 3] for i in range(count - 1)) + get("/healthz")
        self.assertGreater(len(data), 16 * KIB)
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=PATIENCE) as s:
            s.sendall(data)
            got = b""
            while chunk := s.recv(64 * KIB):  # to the end: the last one closes it
                got += chunk
        answers = []
        while got:
            head, _, got = got.partition(b"\r\n\r\n")
            lines = head.decode("iso-8859-1").split("\r\n")
            length = next(int(line.split(":", 1)[1]) for line in lines
                          if line.lower().startswith("content-length:"))
            answers.append((int(lines[0].split()[1]), got[:length]))
            got = got[length:]
        self.assertEqual(len(answers), count)
        expected = [(200, b"ok\n"), (200, {"entries": []}), (404, {"error": "no such page: the API is under /api/"})]
        for i, (status, body) in enumerate(answers):
            want = expected[i % 3] if i < count - 1 else expected[0]
            self.assertEqual((status, body if i % 3 == 0 or i == count - 1 else json.loads(body)),
                             want, i)


def flood(port, source, count, stop, counts):
    """`count` connections from `source`, each sending one more byte of a
    request every 2 s and connecting again at its next turn once closed,
    until `stop` is set (or PATIENCE passed). `counts`: connections made,
    and closed by the service."""
    request = b"GET /api/board HTTP/1.1\r\nHost: x\r\n\r\n"
    slots = [None] * count  # (socket, bytes sent)
    deadline = time.monotonic() + PATIENCE
    while not stop.is_set() and time.monotonic() < deadline:
        for i in range(count):
            if slots[i] is not None:
                s, sent = slots[i]
                try:
                    if s.recv(4096) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass  # still open
                except OSError:
                    s.close()
                    slots[i] = None
                    counts["closed"] += 1
            if slots[i] is None:
                s = socket.socket()
                s.setblocking(False)
                s.bind((source, 0))
                s.connect_ex(("127.0.0.1", port))
                slots[i] = (s, 0)
                counts["made"] += 1
                continue  # its first byte at its next turn, once connected
            s, sent = slots[i]
            try:
                s.send(request[sent % len(request):sent % len(request) + 1])
                slots[i] = (s, sent + 1)
            except OSError:
                pass  # not connected yet, or closed: seen at the next turn
        stop.wait(2.0)
    for slot in slots:
        if slot is not None:
            slot[0].close()


def busy(port, source):
    """A connection in the middle of a request, as the service sees it: its
    header read (the 100 Continue says so), its body still to come."""
    s = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE, source_address=(source, 0))
    s.sendall(b"POST /api/runs?name=Busy HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
              b"Content-Length: 100\r\nExpect: 100-continue\r\n\r\n")
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        chunk = s.recv(4096)
        assert chunk, answer
        answer += chunk
    assert answer == b"HTTP/1.1 100 Continue\r\n\r\n", answer
    return s


class Connections(unittest.TestCase):
    """The connections one address may hold: a cap of its own beside the
    cap for everyone, idle ones closed first to make room, and a header
    that must come whole within seconds of its first byte."""

    def setUp(self):
        self.service = Service(BINARY, rate_limit=10000)

    def tearDown(self):
        self.assertEqual(self.service.stop(), 0)
        shutil.rmtree(self.service.folder, ignore_errors=True)

    def test_one_address_holding_slow_connections_shuts_no_one_else_out(self):
        stop = threading.Event()
        counts = {"made": 0, "closed": 0}
        flooder = threading.Thread(target=flood,
                                   args=(self.service.port, "127.0.0.2", 600, stop, counts))
        flooder.start()
        waits = []
        try:
            # Once the flood has made all its connections (the service
            # closing all but a few of them at once), the board and the
            # health of another address, answered every time.
            deadline = time.monotonic() + PATIENCE
            while counts["made"] < 600 and time.monotonic() < deadline:
                time.sleep(0.05)
            for i in range(45):
                path = "/healthz" if i % 2 else "/api/board?list=all"
                began = time.monotonic()
                status, _, _ = self.service.request("GET", path)
                waits.append(time.monotonic() - began)
                self.assertEqual(status, 200, path)
                time.sleep(0.3)
        finally:
            stop.set()
            flooder.join(timeout=PATIENCE)
        self.assertFalse(flooder.is_alive())
        # The flood had its connections closed, by the cap and by its
        # header's time, and made them again.
        self.assertGreater(counts["closed"], 600)
        sys.stderr.write(f"\n  45 answers beside a flood of {counts['made']} connections: "
                         f"median {statistics.median(waits) * 1000:.1f} ms, "
                         f"slowest {max(waits) * 1000:.1f} ms\n")

    def test_idle_connections_make_room_at_an_addresss_cap(self):
        def kept_alive(source):
            s = socket.create_connection(("127.0.0.1", self.service.port), timeout=PATIENCE,
                                         source_address=(source, 0))
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while not answer.endswith(b"ok\n"):
                chunk = s.recv(4096)
                self.assertTrue(chunk, answer)
                answer += chunk
            return s

        # 16 kept alive and idle: a 17th is served, and one of the 16 closed.
        idle = [kept_alive("127.0.0.3") for _ in range(16)]
        try:
            self.assertEqual(self.service.request("GET", "/api/board", source="127.0.0.3")[0], 200)
            readable, _, _ = select.select(idle, [], [], PATIENCE)
            self.assertTrue(readable, "no idle connection was closed")
            closed = [s for s in readable if s.recv(4096) == b""]
            self.assertEqual(len(closed), 1)
            # The other 15 still serve.
            for s in idle:
                if s not in closed:
                    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertIn(b"200 OK", s.recv(4096))
        finally:
            for s in idle:
                s.close()

        # 16 in the middle of a request (its body has seconds to come, which
        # these take): a 17th is closed unanswered; another address is
        # served.
        held = []
        try:
            for _ in range(16):
                held.append(busy(self.service.port, "127.0.0.4"))
            self.assertIsNone(self.service.raw(get("/healthz"), source="127.0.0.4"))
            self.assertEqual(self.service.request("GET", "/healthz")[0], 200)
        finally:
            for s in held:
                s.close()

    def test_a_request_already_sent_is_answered_when_room_is_made_at_the_cap(self):
        # A connection sends its whole request while the service is held
        # (SIGSTOP), and more connections from the same address than its
        # cap come after it, none sending anything. Let go, the service
        # takes them from its backlog one after another: the first has read
        # nothing yet, but its request is there, so that it is answered and
        # the idle ones make the room. An address of its own each time:
        # those of the time before may not be gone from the service yet.
        service = Service(BINARY, args=["--connections-per-address", "2"])
        # On one core, the thread that takes the connections and the one
        # that reads the first one's request take turns.
        for task in os.listdir(f"/proc/{service.process.pid}/task"):
            os.sched_setaffinity(int(task), {min(os.sched_getaffinity(0))})
        try:
            for attempt in range(20):
                source = (f"127.0.6.{attempt + 1}", 0)
                with self.subTest(attempt=attempt):
                    os.kill(service.process.pid, signal.SIGSTOP)
                    try:
                        first = socket.create_connection(("127.0.0.1", service.port),
                                                         timeout=PATIENCE, source_address=source)
                        first.sendall(get("/healthz"))
                        others = [socket.create_connection(("127.0.0.1", service.port),
                                                           timeout=PATIENCE, source_address=source)
                                  for _ in range(30)]
                    finally:
                        os.kill(service.process.pid, signal.SIGCONT)
                    got = b""
                    try:
                        while chunk := first.recv(4096):
                            got += chunk
                    except ConnectionResetError:
                        pass  # closed with the request unread: got tells
                    first.close()
                    for s in others:
                        s.close()
                    self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
                    self.assertTrue(got.endswith(b"ok\n"), got)
        finally:
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(service.folder, ignore_errors=True)

    def test_the_cap_per_address_is_an_option(self):
        service = Service(BINARY, args=["--connections-per-address", "2"])
        try:
            held = [busy(service.port, "127.0.0.5") for _ in range(2)]
            self.assertIsNone(service.raw(get("/healthz"), source="127.0.0.5"))
            for s in held:
                s.close()
        finally:
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(service.folder, ignore_errors=True)


class Durability(unittest.TestCase):
    """A run answered as queued is on the disk: the database's log synced
    between its request and its answer; the log checkpointed under a
    stream of submissions."""

    def test_a_run_is_synced_before_it_is_answered(self):
        folder = tempfile.mkdtemp(prefix="meldra-scores-test-")
        trace = os.path.join(folder, "trace")
        # The sanitizer build's leak check cannot run under a tracer.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        service = Service(BINARY, folder=folder, env=env, wrapper=(
            "strace", "-f", "-qq", "-y", "-s", "32", "-o", trace,
            "-e", "trace=fsync,fdatasync,recvmsg,recvfrom,sendmsg,sendto"))
        try:
            for i in range(3):
                self.assertEqual(service.json("POST", "/api/sessions")[0], 200)
                self.assertEqual(service.submit(run_file(i))[0], 202)
        finally:
            # The signal to the service itself: strace only passes it on.
            children = set()
            for task in os.listdir(f"/proc/{service.process.pid}/task"):
                with open(f"/proc/{service.process.pid}/task/{task}/children") as f:
                    children.update(f.read().split())
            for child in children:
                os.kill(int(child), signal.SIGTERM)
            self.assertEqual(service.stop(), 0)
        with open(trace) as f:
            lines = f.read().splitlines()
        shutil.rmtree(folder, ignore_errors=True)
        # Each request (its bytes received), then a sync of the log, then
        # its answer sent: a run's 202, a session's 200.
        seen = []
        for line in lines:
            if "POST /api/runs" in line or "POST /api/sessions" in line:
                seen.append("request")
            elif ("fdatasync(" in line or "fsync(" in line) and "scores.db-wal>" in line:
                seen.append("sync")
            elif "HTTP/1.1 202 " in line or "HTTP/1.1 200 " in line:
                seen.append("answer")
        answered = [i for i, what in enumerate(seen) if what == "answer"]
        self.assertEqual(len(answered), 6, seen)
        for i in answered:
            before = seen[:i]
            last_request = len(before) - 1 - before[::-1].index("request")
            self.assertIn("sync", before[last_request:], seen)

    def test_the_log_is_checkpointed_under_submissions(self):
        service = Service(BINARY, args=["--queued-per-address", "0"], rate_limit=0)
        try:
            conn = service.connection()
            for i in range(1000):
                conn.request("POST", "/api/runs?name=Ute", run_file(i), TEXT)
                r = conn.getresponse()
                r.read()
                self.assertEqual(r.status, 202)
            conn.close()
            # The log is started anew at each checkpoint of its 1,000
            # pages of 4 KiB: it stays near 4 MiB however many runs came
            # (without one it holds every page written: some 29 MiB).
            size = os.path.getsize(service.database + "-wal")
            self.assertLess(size, 8 << 20)
            self.assertEqual(service.stored()[0], 1000)
        finally:
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(service.folder, ignore_errors=True)


class Health(unittest.TestCase):
    """/healthz and the 503s say what is wrong with the database, run as an
    unprivileged user (root writes any file)."""

    def test_a_database_that_cannot_be_written_is_said_so(self):
        folder = folder_of_its_own("meldra-scores-test-")
        service = Service(BINARY, folder=folder)
        try:
            self.assertEqual(service.submit(run_file(1))[0], 202)
            self.assertEqual(service.request("GET", "/healthz")[:3:2], (200, b"ok\n"))
        finally:
            self.assertEqual(service.stop(), 0)
        os.chmod(service.database, 0o444)
        service = Service(BINARY, folder=folder, database=service.database)
        try:
            unwritable = {"error": "the database cannot be written: nothing can be stored now, "
                                   "try again later"}
            self.assertEqual(service.request("GET", "/healthz")[:3:2],
                             (503, b"the database cannot be written\n"))
            self.assertEqual(service.json("POST", "/api/sessions")[::2], (503, unwritable))
            self.assertEqual(service.submit(run_file(2))[::2], (503, unwritable))
            # What is stored is still read.
            status, _, run = service.json("GET", "/api/runs/" + run_id(run_file(1)))
            self.assertEqual((status, run["status"]), (200, "queued"))
            self.assertEqual(service.stored(), (1, 0))
        finally:
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(folder, ignore_errors=True)


class RateLimit(unittest.TestCase):
    """The default limit: 30 submissions and, counted apart, 30 sessions
    per address and minute."""

    def setUp(self):
        # Nothing verifies here: the cap of queued runs per address is
        # lifted so that the rate limit alone refuses.
        self.service = Service(BINARY, args=["--queued-per-address", "0"])

    def tearDown(self):
        self.assertEqual(self.service.stop(), 0)
        shutil.rmtree(self.service.folder, ignore_errors=True)

    def test_one_address_flooding_gets_429_while_another_is_served(self):
        for i in range(30):
            self.assertEqual(self.service.submit(run_file(i))[0], 202, i)
        status, head, answer = self.service.submit(run_file(30))
        self.assertEqual(status, 429)
        wait = int(head["retry-after"])
        self.assertTrue(1 <= wait <= 60, wait)
        self.assertEqual(answer["error"],
                         f"too many submissions from this address in a minute: try again in {wait} s")
        # The same file refused again is still refused: nothing was stored.
        self.assertEqual(self.service.submit(run_file(30))[0], 429)
        # Another address is served; sessions count apart.
        self.assertEqual(self.service.submit(run_file(31), source="127.0.0.2")[0], 202)
        self.assertEqual(self.service.json("POST", "/api/sessions")[0], 200)
        self.assertEqual(self.service.stored(), (31, 1))
        for i in range(29):
            self.assertEqual(self.service.json("POST", "/api/sessions")[0], 200)
        status, head, answer = self.service.json("POST", "/api/sessions")
        self.assertEqual(status, 429)
        self.assertIn("retry-after", head)
        self.assertEqual(self.service.json("POST", "/api/sessions", source="127.0.0.2")[0], 200)
        self.assertEqual(self.service.stored(), (31, 31))
        self.assertEqual(self.service.metrics()['meldra_scores_http_requests_total{code="429"}'], 3)


class BehindProxy(unittest.TestCase):
    """--behind-proxy: a request from this machine counts for the client
    its proxy names in X-Forwarded-For."""

    def test_the_forwarded_address_counts_and_is_logged(self):
        service = Service(BINARY, ["--behind-proxy"], rate_limit=2)
        try:
            def submit(n, forwarded):
                return service.json("POST", "/api/runs?name=p", run_file(n),
                                    {"Content-Type": "text/plain", "X-Forwarded-For": forwarded})[0]
            self.assertEqual([submit(i, "203.0.113.5") for i in range(3)], [202, 202, 429])
            # The proxy's own address comes last: the client before it is not believed.
            self.assertEqual(submit(3, "198.51.100.1, 203.0.113.5"), 429)
            self.assertEqual(submit(4, "2001:db8::1"), 202)
            # Not an address: the peer's own counts.
            self.assertEqual([submit(5 + i, "<script>") for i in range(3)], [202, 202, 429])
            # Each line is written after its answer, by the thread that
            # answered: two in a row may come in either order.
            remotes = [r["remote"] for r in service.wait_log(8)]
            self.assertEqual(sorted(remotes),
                             sorted(["203.0.113.5"] * 4 + ["2001:db8::1"] + ["127.0.0.1"] * 3))
        finally:
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(service.folder, ignore_errors=True)

    def test_without_the_flag_the_header_is_ignored(self):
        service = Service(BINARY, rate_limit=1)
        try:
            status = [service.json("POST", "/api/runs?name=p", run_file(i),
                                   {"Content-Type": "text/plain", "X-Forwarded-For": f"203.0.113.{i}"})[0]
                      for i in range(2)]
            self.assertEqual(status, [202, 429])
        finally:
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(service.folder, ignore_errors=True)


class Site(unittest.TestCase):
    """--site DIR: the browser game's files, and nothing else."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="meldra-site-")
        # The service's user reads this folder itself, not a copy of it.
        os.chmod(self.root, 0o755)
        self.site = os.path.join(self.root, "site")
        os.makedirs(os.path.join(self.site, "sub"))
        files = {"index.html": b"<!doctype html><title>Meldra</title>", "meldra-tarvok.wasm": b"\0asm",
                 "meldra-tarvok.js": b"var x;", "a.json": b"{}", "m.webmanifest": b"{}",
                 "p.png": b"\x89PNG", "p.jpg": b"\xff\xd8", "s.mp3": b"ID3", "f.ttf": b"\0\1",
                 "t.txt": b"text", "sub/x.bin": b"\1\2", ".hidden": b"secret"}
        for name, data in files.items():
            with open(os.path.join(self.site, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.root, "outside.txt"), "wb") as f:
            f.write(b"outside")
        os.symlink(os.path.join(self.root, "outside.txt"), os.path.join(self.site, "link.txt"))
        # Larger than a file served may be (sparse: nothing of it is written).
        with open(os.path.join(self.site, "big.bin"), "wb") as f:
            f.truncate((64 << 20) + 1)
        self.service = Service(BINARY, ["--site", self.site])

    def tearDown(self):
        self.assertEqual(self.service.stop(), 0)
        shutil.rmtree(self.service.folder, ignore_errors=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def test_files_with_their_types(self):
        cases = [("/", "text/html; charset=utf-8", b"<!doctype html><title>Meldra</title>"),
                 ("/index.html", "text/html; charset=utf-8", None),
                 ("/meldra-tarvok.wasm", "application/wasm", b"\0asm"),
                 ("/meldra-tarvok.js", "text/javascript; charset=utf-8", None),
                 ("/a.json", "application/json", None),
                 ("/m.webmanifest", "application/manifest+json", None),
                 ("/p.png", "image/png", None), ("/p.jpg", "image/jpeg", None),
                 ("/s.mp3", "audio/mpeg", None), ("/f.ttf", "font/ttf", None),
                 ("/t.txt", "text/plain; charset=utf-8", b"text"),
                 ("/sub/x.bin", "application/octet-stream", b"\1\2"),
                 ("/sub/%78.bin", "application/octet-stream", b"\1\2")]
        for path, type_, body in cases:
            with self.subTest(path):
                status, head, data = self.service.request("GET", path)
                self.assertEqual((status, head["content-type"]), (200, type_))
                if body is not None:
                    self.assertEqual(data, body)
        status, head, data = self.service.request("HEAD", "/meldra-tarvok.wasm")
        self.assertEqual((status, data, head["content-length"]), (200, b"", "4"))

    def test_a_large_file_comes_whole_and_clients_that_do_not_read_it_hold_no_one_up(self):
        # Far more than a socket takes at once: the rest waits for its
        # client. The service's two threads are each given connections
        # that never read theirs, and still answer everyone else, while a
        # client that reads slowly gets every byte.
        data = bytes(range(256)) * (160 * KIB)  # 40 MiB
        with open(os.path.join(self.site, "large.bin"), "wb") as f:
            f.write(data)
        service = Service(BINARY, ["--site", self.site])
        stuck = []
        try:
            for _ in range(6):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", service.port))
                s.sendall(f"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                stuck.append(s)
            for _ in range(6):
                self.assertEqual(service.request("GET", "/t.txt")[::2], (200, b"text"))
            self.assertEqual(service.json("GET", "/api/board")[::2], (200, {"entries": []}))
            slow = socket.socket()
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.settimeout(PATIENCE)
            slow.connect(("127.0.0.1", service.port))
            slow.sendall(get("/large.bin"))
            got = bytearray()
            while chunk := slow.recv(64 * KIB):
                got += chunk
            slow.close()
            head, _, body = bytes(got).partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
            self.assertIn(f"Content-Length: {len(data)}".encode(), head)
            self.assertEqual(len(body), len(data))
            self.assertTrue(body == data, "the file came changed")
        finally:
            for s in stuck:
                s.close()
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(service.folder, ignore_errors=True)

    def test_the_files_as_they_were_at_the_start(self):
        # Read once when the service started: a request reads nothing of
        # the folder, which a host changes only with a restart.
        with open(os.path.join(self.site, "t.txt"), "wb") as f:
            f.write(b"changed")
        with open(os.path.join(self.site, "new.txt"), "wb") as f:
            f.write(b"new")
        self.assertEqual(self.service.request("GET", "/t.txt")[::2], (200, b"text"))
        self.assertEqual(self.service.request("GET", "/new.txt")[0], 404)

    def test_a_folder_too_large_to_keep_is_refused_at_the_start(self):
        # Five files of 60 MiB (sparse), each one small enough, together
        # more than the 256 MiB the service keeps of a site.
        big = os.path.join(self.root, "big")
        os.mkdir(big)
        for n in range(5):
            with open(os.path.join(big, f"{n}.bin"), "wb") as f:
                f.truncate(60 << 20)
        try:
            taken = Service(BINARY, ["--site", big], folder=os.path.join(self.root, "refused"))
        except RuntimeError as e:
            refused = str(e)
        else:
            taken.stop()
            self.fail("the service started with a site of 300 MiB")
        self.assertIn("holds 300 MiB of files, more than the 256 MiB the service keeps in memory",
                      refused)

    def test_nothing_outside_the_folder(self):
        for path in ("/../outside.txt", "/%2e%2e/outside.txt", "/sub/..%2f..%2foutside.txt",
                     "/link.txt", "/.hidden", "/sub/", "/sub", "/nothing.html", "//etc/passwd",
                     "/%00", "/api/nothing", "/big.bin"):
            with self.subTest(path):
                answer = self.service.raw(get(path))
                self.assertEqual(answer[0], 404, answer)
                self.assertNotIn(b"outside", answer[2])
                self.assertNotIn(b"secret", answer[2])
        status, head, _ = self.service.request("POST", "/index.html", b"x", TEXT)
        self.assertEqual((status, head["allow"]), (405, "GET, HEAD"))
        # The API is still the API.
        self.assertEqual(self.service.json("GET", "/api/board")[2], {"entries": []})


@unittest.skipUnless(os.environ.get("MELDRA_TEST_POSTGRES"),
                     "MELDRA_TEST_POSTGRES names no cluster (tests/server/postgres.sh)")
class OnPostgres(unittest.TestCase):
    """The same answers from a PostgreSQL database, and 503 once the
    database is gone."""

    def setUp(self):
        self.cluster = os.environ["MELDRA_TEST_POSTGRES"]
        self.name = "api_" + uuid.uuid4().hex[:8]
        psql(self.cluster, f"CREATE DATABASE {self.name}")
        self.service = Service(BINARY, database=self.cluster.rsplit("/", 1)[0] + "/" + self.name)

    def tearDown(self):
        self.assertEqual(self.service.stop(), 0)
        psql(self.cluster, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        shutil.rmtree(self.service.folder, ignore_errors=True)

    def test_a_run_and_then_the_database_gone(self):
        status, _, session = self.service.json("POST", "/api/sessions")
        self.assertEqual(status, 200)
        body = run_file(7)
        status, _, answer = self.service.submit(body, "<img src=x id=n>", session["session"])
        self.assertEqual((status, answer), (202, {"id": run_id(body), "status": "queued"}))
        self.assertEqual(self.service.submit(body)[:3:2], (200, answer))
        status, _, run = self.service.json("GET", "/api/runs/" + run_id(body))
        self.assertEqual((status, run["name"], run["status"]), (200, "<img src=x id=n>", "queued"))
        self.assertEqual(self.service.request("GET", f"/api/runs/{run_id(body)}/file")[2], body)
        self.assertEqual(self.service.json("GET", "/api/board")[2], {"entries": []})
        self.assertEqual(self.service.request("GET", "/healthz")[:3:2], (200, b"ok\n"))
        # Bad requests store nothing here either.
        for what, data, status, message in BAD[:3]:
            self.assertEqual(self.service.raw(data)[0], status, what)
        self.assertEqual(self.service.metrics()['meldra_scores_runs{status="queued"}'], 1)

        psql(self.cluster, f"DROP DATABASE {self.name} WITH (FORCE)")
        status, _, answer = self.service.submit(run_file(8))
        self.assertEqual((status, answer),
                         (503, {"error": "the database is not answering: try again in a moment"}))
        self.assertEqual(self.service.request("GET", "/healthz")[:3:2],
                         (503, b"the database is not answering\n"))
        # A board read before is kept in memory, as it was; one never read
        # needs the database.
        self.assertEqual(self.service.json("GET", "/api/board")[:3:2], (200, {"entries": []}))
        self.assertEqual(self.service.json("GET", "/api/board?list=all")[0], 503)


class FreezingLine:
    """A line to the database that can be stopped dead, as a partition
    does: a proxy on 127.0.0.1 passes the bytes of each connection on to
    PostgreSQL; frozen, it passes none in either direction while the
    connections stay open, so that nothing but the service's own deadlines
    ends its wait."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.frozen = threading.Event()
        self.thawed = threading.Event()
        self.thawed.set()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = False
        self.accepted = 0  # connections taken so far
        threading.Thread(target=self._accept, daemon=True).start()

    def freeze(self, frozen):
        (self.thawed.clear if frozen else self.thawed.set)()

    def close(self):
        self.closing = True
        self.thawed.set()
        self.listener.close()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            try:
                server = socket.create_connection(self.target, timeout=PATIENCE)
            except OSError:
                client.close()
                continue
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pass, args=(a, b), daemon=True).start()

    def _pass(self, a, b):
        try:
            while True:
                self.thawed.wait()
                if self.closing:
                    break
                data = a.recv(65536)
                if not data:
                    break
                self.thawed.wait()  # what came as the line froze waits too
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        a.close()  # each end is read by one thread, which closes it


@unittest.skipUnless(os.environ.get("MELDRA_TEST_POSTGRES"),
                     "MELDRA_TEST_POSTGRES names no cluster (tests/server/postgres.sh)")
class DatabaseCutOff(unittest.TestCase):
    """The line to PostgreSQL goes dead (no answer, no reset): the requests
    that need no database are answered as ever, those that need it are
    answered 503 within the store's deadlines rather than never, and once
    the line is back the service is whole again."""

    def setUp(self):
        self.cluster = os.environ["MELDRA_TEST_POSTGRES"]
        self.name = "api_" + uuid.uuid4().hex[:8]
        psql(self.cluster, f"CREATE DATABASE {self.name}")
        host_port = self.cluster.split("@", 1)[1].split("/", 1)[0]
        host, port = host_port.rsplit(":", 1)
        self.line = FreezingLine(host, int(port))
        user = self.cluster.split("//", 1)[1].split("@", 1)[0]
        # Connections that cannot be opened on the dead line wait 20 s for
        # it (the address's connect_timeout): while they wait, the test
        # asks for the pages, whatever else the machine is doing.
        self.service = Service(BINARY, database=f"postgresql://{user}@127.0.0.1:{self.line.port}"
                                                f"/{self.name}?connect_timeout=20",
                               rate_limit=10000)

    def tearDown(self):
        self.line.freeze(False)
        self.assertEqual(self.service.stop(), 0)
        self.line.close()
        psql(self.cluster, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        shutil.rmtree(self.service.folder, ignore_errors=True)

    def test_a_dead_line_costs_a_503_and_no_more(self):
        self.assertEqual(self.service.submit(run_file(1))[0], 202)
        self.assertEqual(self.service.request("GET", "/healthz")[0], 200)
        self.line.freeze(True)
        accepted = self.line.accepted
        # More requests for the database at once than it has connections
        # and the server threads: each is answered, if only with a 503.
        results, lock = [], threading.Lock()

        def ask(n):
            start = time.monotonic()
            if n % 3 == 0:
                status, _, body = self.service.request("GET", "/healthz")
            elif n % 3 == 1:
                status, _, body = self.service.submit(run_file(100 + n))
            else:
                status, _, body = self.service.request("GET", f"/api/board?version=0.{n}")
            with lock:
                results.append((n, status, time.monotonic() - start))

        threads = [threading.Thread(target=ask, args=(n,)) for n in range(12)]
        for t in threads:
            t.start()
        # The store's four connections are all in a call: one on the
        # connection it had, the three others opening one each; the other
        # threads for the database wait for a connection.
        for _ in range(PATIENCE * 100):
            if self.line.accepted - accepted >= 3:
                break
            time.sleep(0.01)
        self.assertGreaterEqual(self.line.accepted - accepted, 3)
        # Meanwhile what needs no database is answered: the index the page
        # asks for, the board's page, while the three requests whose
        # threads open a connection on the dead line are still waiting (the
        # one on the open connection, the four waiting for a connection and
        # the four that found no free thread are answered 503 after their
        # few seconds).
        self.assertEqual(self.service.json("GET", "/api/")[0], 200)
        self.assertEqual(self.service.request("GET", "/bestenliste")[0], 200)
        with lock:
            self.assertLessEqual(len(results), 9, f"the pages waited for the database: {results}")
        for t in threads:
            t.join(timeout=PATIENCE)
            self.assertFalse(t.is_alive(), "a request for the database was not answered")
        for n, status, seconds in sorted(results):
            print(f"request {n} on the dead line: {status} after {seconds:.1f} s")
        self.assertEqual(sorted(status for _, status, _ in results), [503] * 12, results)
        self.assertEqual(self.service.json("GET", "/api/")[0], 200)

        self.line.freeze(False)
        # Back: the broken connections were dropped, new ones are made.
        for _ in range(100):
            if self.service.request("GET", "/healthz")[0] == 200:
                break
            time.sleep(0.1)
        self.assertEqual(self.service.request("GET", "/healthz")[:3:2], (200, b"ok\n"))
        self.assertEqual(self.service.submit(run_file(2))[0], 202)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.folder = folder_of_its_own("meldra-cli-")
        self.db = os.path.join(self.folder, "scores.db")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_program(self, *args, env=None):
        p = subprocess.run(service_command(BINARY, args), capture_output=True, text=True,
                           timeout=PATIENCE, env=env)
        return p.returncode, p.stdout, p.stderr

    def test_help_version_and_wrong_command_lines(self):
        code, out, _ = self.run_program("--help")
        self.assertEqual(code, 0)
        for word in ("--listen", "--database", "--data", "--rate-limit", "--workers", "--site",
                     "--worker", "hide", "unhide", "backup", "reverify"):
            self.assertIn(word, out)
        self.assertEqual(self.run_program("--version")[:2], (0, "meldra-tarvok-scores 1.8\n"))
        wrong = [
            (["--listen", "8800"], "--listen takes HOST:PORT"),
            (["--listen", "127.0.0.1:70000"], "--listen takes HOST:PORT"),
            (["--rate-limit", "-1"], "--rate-limit takes"),
            (["--workers", "many"], "--workers takes"),
            (["--frobnicate"], "unknown option --frobnicate"),
            (["--database"], "--database needs a value"),
            (["dance"], 'unknown command "dance"'),
            (["hide"], "hide and unhide take a run's id"),
            (["hide", "../x"], "a run's id is 32 lower-case hex digits"),
            (["backup"], "backup takes the file to write"),
            (["--worker", "--listen", "127.0.0.1:8800"], "--listen does not go with this command"),
            (["--worker", "--workers", "0"], "a worker needs at least one verifier process"),
            (["hide", SESSION_UNKNOWN, "--site", "x"], "--site does not go with this command"),
        ]
        for args, message in wrong:
            with self.subTest(args):
                code, out, err = self.run_program(*args)
                self.assertEqual(code, 2)
                self.assertIn(message, err)
                self.assertIn("Usage:", err)
                self.assertEqual(out, "")

    def test_hide_unhide_backup_and_failures(self):
        service = Service(BINARY, database=self.db, folder=self.folder)
        try:
            _, _, answer = service.submit(run_file(1))
        finally:
            self.assertEqual(service.stop(), 0)
        rid = answer["id"]
        self.assertEqual(self.run_program("hide", rid, "--database", self.db)[:2],
                         (0, f"run {rid} hidden from the board\n"))
        self.assertEqual(self.run_program("unhide", rid, "--database", self.db)[:2],
                         (0, f"run {rid} shown again on the board\n"))
        code, _, err = self.run_program("hide", SESSION_UNKNOWN, "--database", self.db)
        self.assertEqual(code, 1)
        self.assertIn(f"no run with the id {SESSION_UNKNOWN}", err)

        copy = os.path.join(self.folder, "copy.db")
        code, out, _ = self.run_program("backup", copy, "--database", self.db)
        self.assertEqual(code, 0)
        db = sqlite3.connect(copy)
        self.assertEqual(db.execute("SELECT count(*) FROM runs").fetchone()[0], 1)
        db.close()

        # A database that cannot be opened (a folder), a port that is taken.
        code, _, err = self.run_program("hide", rid, "--database", self.folder)
        self.assertEqual(code, 1)
        self.assertIn(f"meldra-tarvok-scores: database {self.folder}: ", err)
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        code, _, err = self.run_program("--listen", f"127.0.0.1:{blocker.getsockname()[1]}",
                                        "--database", self.db, "--workers", "0")
        blocker.close()
        self.assertEqual(code, 1)
        self.assertIn("cannot listen on 127.0.0.1:", err)

    def test_the_default_database_is_made_in_the_users_data_folder(self):
        env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
        env["HOME"] = self.folder
        code, _, err = self.run_program("hide", SESSION_UNKNOWN, env=env)
        self.assertEqual(code, 1, err)
        self.assertTrue(os.path.isfile(os.path.join(self.folder, ".local/share/meldra-tarvok/scores.db")))
        env["XDG_DATA_HOME"] = os.path.join(self.folder, "xdg")
        self.run_program("hide", SESSION_UNKNOWN, env=env)
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "xdg/meldra-tarvok/scores.db")))

    def test_sigterm_and_sigint_end_it_with_0_also_with_a_connection_open(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig):
                service = Service(BINARY, database=self.db, folder=self.folder)
                conn = service.connection()
                conn.request("GET", "/healthz")
                self.assertEqual(conn.getresponse().read(), b"ok\n")  # kept alive, idle
                self.assertEqual(service.stop(sig), 0)
                conn.close()
                self.assertIn('"stopped"', service.log_lines()[-1])


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
