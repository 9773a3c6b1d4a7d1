#!/usr/bin/env bash
# Start-ups of game binaries against the floor, in rotation under one Xvfb:
# for each round the floor (bench/floor.c) starts once and then each binary
# once, so that all of them see the same machine. Prints, for each binary,
# the medians over the rounds of exec to the window mapped, exec to the
# first frame, the first frame after the map, the ratio to the floor's map
# in the same round, and the peak resident memory 0.5 s after the first
# frame. For comparing builds of the game (say, before and after a change):
#
#   bash bench/startups.sh [-n ROUNDS] BINARY...
#   bash bench/startups.sh --build-only   builds the floor and the stamp only
#
# The binaries run in the repository's folder, as the game's data is there.
# Uses build-bench/ (or $MELDRA_BENCH_BUILD) for the floor and the exec
# stamp; `bash bench/run.sh` builds them. Nothing here asserts on speed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${MELDRA_BENCH_BUILD:-build-bench}
rounds=15
if [ "${1:-}" = --build-only ]; then
  cmake --build "$build" -j2 --target meldra-stamp-exec meldra-floor >/dev/null
  echo "bench/startups.sh: built in $build"
  exit 0
fi
if [ "${1:-}" = -n ]; then rounds=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: bash bench/startups.sh [-n ROUNDS] BINARY..." >&2; exit 2; }
bins=()
for b in "$@"; do
  [ -x "$b" ] || { echo "not a program: $b" >&2; exit 2; }
  bins+=("$(realpath "$b")")
done
stamp=$build/bench/meldra-stamp-exec
floor=$build/bench/meldra-floor
[ -x "$stamp" ] && [ -x "$floor" ] ||
  cmake --build "$build" -j2 --target meldra-stamp-exec meldra-floor >/dev/null
font=/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf
out=$(mktemp -d)
xvfb_pid=; pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
. bench/xvfb.sh
own_xvfb /dev/null || exit 1

# run NAME ROUND PROGRAM ARGS...: one start-up, its trace in NAME-ROUND.log.
run() {
  local log=$out/$1-$2.log; shift 2
  env MELDRA_TRACE_FIRST_FRAME=1 "$stamp" "$@" 2>"$log" &
  pid=$!
  for _ in $(seq 1000); do
    grep -q "phase first-frame" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "$1 ended early:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.01
  done
  sleep 0.5
  awk '/^VmHWM/ {print $2}' /proc/"$pid"/status >"$log.kb"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  run floor "$r" "$floor" "$font"
  for i in "${!bins[@]}"; do run "$i" "$r" "${bins[$i]}"; done
done
python3 - "$out" "$rounds" "${bins[@]}" <<'PY'
import statistics, sys
out, rounds, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def since_exec(name, r):
    t = {}
    for line in open(f"{out}/{name}-{r}.log"):
        w = line.split()
        if len(w) >= 4 and w[0] == "meldra-trace" and w[1] == "phase" and w[2] not in t:
            t[w[2]] = int(w[3])
    return {k: (v - t["exec"]) / 1e6 for k, v in t.items()}
def kb(name, r):
    return int(open(f"{out}/{name}-{r}.log.kb").read()) / 1024
print("| program | mapped | first frame | frame after map | / floor | peak RSS |")
print("|---|---|---|---|---|---|")
for name, label in [("floor", "floor")] + [(str(i), b) for i, b in enumerate(bins)]:
    m, f, g, q, s = [], [], [], [], []
    for r in range(1, rounds + 1):
        a, fl = since_exec(name, r), since_exec("floor", r)
        m.append(a["window-shown"]); f.append(a["first-frame"])
        g.append(a["first-frame"] - a["window-shown"])
        q.append(a["window-shown"] / fl["window-shown"]); s.append(kb(name, r))
    med = statistics.median
    print(f"| {label} | {med(m):.1f} ms | {med(f):.1f} ms | {med(g):.1f} ms | {med(q):.2f} | {med(s):.1f} MB |")
PY
