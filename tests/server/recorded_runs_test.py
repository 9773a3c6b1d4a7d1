"""Runs recorded by the real game in its window (the record tests under
Xvfb keep theirs) are sent to the score service as a player would send
them: as they are, they verify to the score their lost panel showed; edited
by hand to a higher score, made another version's, or cut in the middle,
they are refused with their reasons, and none of those is ranked.

Usage: recorded_runs_test.py SCORES_BINARY REPOSITORY RUN_FILE..."""

import json
import os
import shutil
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402


def final_state(body):
    m = re.search(rb"^# final state (.*)$", body, re.M)
    assert m, "the recorded run has no final state"
    return json.loads(m.group(1))


def with_final_state(body, state):
    line = b"# final state " + json.dumps(state, separators=(",", ":"), ensure_ascii=False).encode()
    return re.sub(rb"^# final state .*$", lambda _: line, body, flags=re.M)


def cut_before_the_loss(body):
    """The file cut in the middle of the line at which 10 s of play have
    passed, long before the formation lands."""
    at, t = 0, 0
    for line in body.split(b"\n")[:-1]:
        if line.startswith(b"wait "):
            t += int(line.split()[1])
        if t >= 10000:
            return body[:at + len(line) // 2]
        at += len(line) + 1
    raise AssertionError("the recorded run is shorter than 10 s")


def main():
    binary, repo, *paths = sys.argv[1:]
    service = Service(binary, args=["--data", repo], workers=1)
    try:
        for path in paths:
            body = open(path, "rb").read()
            state = final_state(body)
            shown = int(state["elements"]["labscore2"]["Text"])
            assert shown > 0, f"{path}: the recorded game scored nothing"

            # The board read before the run is verified, and again at once
            # after: its kept answer gives way to the new verdict.
            before = service.json("GET", "/api/board?list=all")[2]["entries"]
            status, _, answer = service.submit(body, name="Xvfb")
            assert status in (200, 202), (status, answer)
            record = service.wait_for(answer["id"])
            after = service.json("GET", "/api/board?list=all")[2]["entries"]
            assert answer["id"] not in [e["id"] for e in before], before
            assert answer["id"] in [e["id"] for e in after], after
            assert record["status"] == "verified", record
            assert record["score"] == shown, f"verified {record['score']}, the panel showed {shown}"
            assert record["level"] == 1, record
            # The formation lands about 21 s after the start.
            assert 18000 <= record["game_ms"] <= 25000, record
            assert record["list"] == "all", record

            higher = json.loads(json.dumps(state))
            higher["elements"]["labscore2"]["Text"] = str(shown + 1000)
            other_version = re.sub(rb"^# Meldra-Tarvok 1\.8 ", b"# Meldra-Tarvok 1.7 ", body)
            assert other_version != body
            refused = [
                ("a higher score", with_final_state(body, higher), "final_state",
                 "/elements/labscore2/Text"),
                ("another version", other_version, "version", "Meldra-Tarvok 1.7"),
                ("cut in the middle", cut_before_the_loss(body), None, ""),
            ]
            for what, edited, kind, part in refused:
                status, _, answer = service.submit(edited, name="Mogler")
                assert status in (200, 202), (what, status, answer)
                record = service.wait_for(answer["id"])
                assert record["status"] == "rejected", (what, record)
                assert record["reason"] and part in record["reason"], (what, record)
                if kind:
                    metrics = service.metrics()
                    assert any(kind in k and v >= 1 for k, v in metrics.items()
                               if k.startswith("meldra_scores_runs_rejected")), (what, kind, metrics)
                print(f"{os.path.basename(path)}: {what}: rejected: {record['reason']}")

            status, _, board = service.json("GET", "/api/board?list=all")
            assert status == 200, status
            names = [e["name"] for e in board["entries"]]
            assert "Mogler" not in names, board
            print(f"{os.path.basename(path)}: verified to {shown} points, as its panel showed")
    finally:
        service.stop()
        shutil.rmtree(service.folder, ignore_errors=True)
    print("recorded runs test passed")


if __name__ == "__main__":
    main()
