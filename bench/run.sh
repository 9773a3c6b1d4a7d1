#!/usr/bin/env bash
# The benchmark suite: builds the game and the benchmarks into build-bench/
# (or $MELDRA_BENCH_BUILD), plays the real window under its own Xvfb and
# prints the table of BENCHMARKS.md. Nothing here asserts on speed.
#
#   bash bench/run.sh            everything (about five minutes)
#   bash bench/run.sh --quick    fewer start-ups, shorter runs (for a look)
#   bash bench/run.sh --build-only   builds everything and runs nothing (CI
#                                    does, so that a broken bench is seen)
#
# Environment: MELDRA_BENCH_AUDIO=dummy plays every run with SDL's dummy
# sound driver, which mixes like a sound card (the default is whatever the
# machine has; without a sound card the game is silent).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$PWD
build=${MELDRA_BENCH_BUILD:-build-bench}
quick=0
[ "${1:-}" = --quick ] && quick=1
build_only=0
[ "${1:-}" = --build-only ] && build_only=1

starts=21; idle_s=15; play_s=15; tick_s=60; keys=40
if [ $quick = 1 ]; then starts=7; idle_s=6; play_s=6; tick_s=10; keys=12; fi

# --- tools -----------------------------------------------------------------
need=()
for t in Xvfb:xvfb xdotool:xdotool xwininfo:x11-utils python3:python3 cmake:cmake; do
  command -v "${t%%:*}" >/dev/null || need+=("${t#*:}")
done
[ -x /usr/bin/time ] || need+=(time)
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" ||
  need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# --- build -----------------------------------------------------------------
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DMELDRA_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELDRA_BUILD_BENCH=ON \
    -DMELDRA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target meldra-tarvok meldra-tarvok-level10 meldra-stamp-exec meldra-floor \
  meldra-bench >/dev/null
if [ $build_only = 1 ]; then echo "bench/run.sh: built in $build"; exit 0; fi
game=$build/meldra-tarvok
level10=$build/bench/meldra-tarvok-level10
stamp=$build/bench/meldra-stamp-exec
floor=$build/bench/meldra-floor
out=$build/bench-results
rm -rf "$out"; mkdir -p "$out"

if [ -n "${MELDRA_BENCH_AUDIO:-}" ]; then export SDL_AUDIODRIVER=$MELDRA_BENCH_AUDIO; fi

# --- an X server of our own ------------------------------------------------
xvfb_pid=; game_pid=; keys_pid=
cleanup() {
  [ -n "$keys_pid" ] && kill "$keys_pid" 2>/dev/null || true
  [ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
. bench/xvfb.sh
own_xvfb "$out/xvfb.log" || exit 1

# --- helpers ---------------------------------------------------------------
# Starts a game binary ($1, further words: environment; the game's own
# arguments in game_args) with the start-up trace on; returns once its
# first frame is on screen. Sets game_pid, wid.
game_args=()
start_game() {
  local bin=$1 log=$2; shift 2
  local envs=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ "${1:-}" = -- ] && { shift; args=("$@"); }
  env MELDRA_TRACE_FIRST_FRAME=1 "${envs[@]}" "$stamp" "$bin" "${game_args[@]}" "${args[@]}" 2>"$log" &
  game_pid=$!
  for _ in $(seq 1000); do
    grep -q "phase first-frame" "$log" 2>/dev/null && break
    kill -0 "$game_pid" 2>/dev/null || { echo "the game ended early:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.01
  done
  wid=$(xdotool search --name '^Meldra-Tarvok$' 2>/dev/null | head -n1)
  # Without a working X display SDL would quietly draw off-screen.
  [ -n "$wid" ] || { echo "no game window on $DISPLAY" >&2; exit 1; }
}
stop_game() {
  kill -TERM "$game_pid" 2>/dev/null || true
  wait "$game_pid" 2>/dev/null || true
  game_pid=
}
# CPU time (ns) of all threads of a process, and their voluntary switches.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {s += $2} END {printf "%d", s}'
}
now_ns() { date +%s%N; }
# Measures a running game for $1 seconds: "cpu_percent wakeups_per_s".
measure() {
  local c0 c1 v0 v1 t0 t1
  c0=$(cpu_ns "$game_pid"); v0=$(switches "$game_pid"); t0=$(now_ns)
  sleep "$1"
  c1=$(cpu_ns "$game_pid"); v1=$(switches "$game_pid"); t1=$(now_ns)
  awk -v c=$((c1 - c0)) -v v=$((v1 - v0)) -v t=$((t1 - t0)) \
    'BEGIN {printf "%.3f %.1f\n", 100 * c / t, v / (t / 1e9)}'
}
hwm_kb() { awk '/^VmHWM/ {print $2}' /proc/"$1"/status; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo "versions: $(dpkg-query -W -f='${Package} ${Version}  ' libsdl2-2.0-0 libsdl2-mixer-2.0-0 libsdl2-ttf-2.0-0 xvfb 2>/dev/null)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '{ if ($1 > 1.0) print "warning: the machine is busy; start-up times will read high" }' /proc/loadavg

# --- 1. exec to the first frame --------------------------------------------
echo "start-up: $starts runs" >&2
for i in $(seq "$starts"); do
  start_game "$game" "$out/start-$i.log"
  stop_game
done

# --- 1b. the floor: the same libraries, a window, one text, nothing else ----
# Taken in turns with the game, so that both see the same machine.
echo "floor and game in turns: $starts runs each" >&2
font=/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf
: >"$out/floor.txt"
for i in $(seq "$starts"); do
  for who in floor game; do
    bin=$game; [ $who = floor ] && bin=$floor
    if [ $who = floor ]; then start_game "$bin" "$out/$who-$i.log" -- "$font"
    else start_game "$bin" "$out/$who-$i.log"; fi
    sleep 0.5
    echo "$who $i $(hwm_kb "$game_pid")" >>"$out/floor.txt"
    stop_game
  done
done

# --- 2. the formation marching at level 1, nothing else moving --------------
echo "idle march: ${idle_s}s" >&2
start_game "$game" "$out/idle.log"
sleep 3
read -r idle_cpu idle_wake < <(measure "$idle_s")
idle_hwm=$(hwm_kb "$game_pid")
stop_game

# --- 3. playing: ship always moving, three shots, formation at 100 ms ------
# Prints "cpu_percent wakeups_per_s hwm_kb" of a run of the level-10 game
# (its log $out/play-$1.log) with the further arguments (--scale 2, ...).
play() {
  local name=$1; shift
  game_args=("$@")
  start_game "$level10" "$out/play-$name.log"
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
  local seq_args=() cpu wake
  for _ in $(seq $(((play_s + 6) * 5 / 2))); do
    for k in Right Left; do
      seq_args+=(keydown $k)
      for _ in 1 2 3 4; do seq_args+=(sleep 0.05 key space); done
      seq_args+=(keyup $k)
    done
  done
  xdotool "${seq_args[@]}" 2>/dev/null &
  keys_pid=$!
  sleep 3
  read -r cpu wake < <(measure "$play_s")
  kill "$keys_pid" 2>/dev/null || true; wait "$keys_pid" 2>/dev/null || true; keys_pid=
  echo "$cpu $wake $(hwm_kb "$game_pid")"
  stop_game
  game_args=()
}
echo "playing: ${play_s}s at scale 1" >&2
read -r play_cpu play_wake play_hwm < <(play 1 --scale 1)
echo "playing: ${play_s}s at scale 2" >&2
read -r play2_cpu play2_wake play2_hwm < <(play 2 --scale 2)
echo "playing: ${play_s}s on the whole screen" >&2
read -r playfs_cpu playfs_wake playfs_hwm < <(play fullscreen --fullscreen)

# --- 4. peak memory of a whole run under /usr/bin/time ---------------------
/usr/bin/time -o "$out/time.txt" -f "%M" env MELDRA_TRACE_FIRST_FRAME=1 "$stamp" "$level10" \
  2>"$out/time-run.log" &
time_pid=$!
for _ in $(seq 1000); do grep -q "phase first-frame" "$out/time-run.log" 2>/dev/null && break; sleep 0.01; done
sleep 2
kill -TERM "$(pgrep -P "$time_pid" | head -n1)" 2>/dev/null || true
wait "$time_pid" 2>/dev/null || true
time_maxrss=$(tail -n1 "$out/time.txt")

# --- 5. key press to the frame that shows it -------------------------------
echo "keys: $keys presses" >&2
start_game "$game" "$out/keys.log" MELDRA_TRACE_INPUT=1
xdotool windowfocus --sync "$wid" 2>/dev/null || true
seq_args=()
for i in $(seq "$keys"); do
  k=Right; [ $((i % 2)) = 0 ] && k=Left
  seq_args+=(keydown $k sleep 0.07 keyup $k sleep 0.13)
  [ $((i % 2)) = 0 ] && seq_args+=(key space sleep 0.1)
done
xdotool "${seq_args[@]}" 2>/dev/null
sleep 0.2
stop_game

# --- 6. timer ticks against their deadlines --------------------------------
echo "ticks: ${tick_s}s of the shot timer" >&2
start_game "$game" "$out/ticks.log" MELDRA_TRACE_TICKS=1
xdotool windowfocus --sync "$wid" 2>/dev/null || true
xdotool key space
sleep $((tick_s + 2))
stop_game

# --- 7. in-process figures --------------------------------------------------
echo "in-process benchmarks" >&2
min_time=1; [ $quick = 1 ] && min_time=0.2
SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy} "$build/bench/meldra-bench" --benchmark_min_time=$min_time \
  --benchmark_format=json --benchmark_out="$out/micro.json" >/dev/null 2>"$out/micro.err"

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
cat >"$out/scalars.txt" <<EOF
idle_cpu=$idle_cpu idle_wake=$idle_wake idle_hwm=$idle_hwm
play_cpu=$play_cpu play_wake=$play_wake play_hwm=$play_hwm time_maxrss=$time_maxrss
play2_cpu=$play2_cpu play2_wake=$play2_wake playfs_cpu=$playfs_cpu playfs_wake=$playfs_wake
EOF

# --- the table ---------------------------------------------------------------
python3 - "$out" "$starts" "$tick_s" <<'EOF'
import json, statistics, sys, glob, os
out, starts, tick_s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def lines(path):
    return [l.split() for l in open(path, errors="replace") if l.startswith("meldra-trace ")]

def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]

# start-up phases
phases = {}
memory = {}
order = []
totals = []
# Phases of the start-up's second thread (the font lookup), beside SDL's
# start-up on the main thread.
beside = {"fonts-found"}
for i in range(1, starts + 1):
    t0 = None
    prev = None
    seen = {}
    for w in lines(f"{out}/start-{i}.log"):
        if w[1] == "memory":
            # After the phase of that name (the n-th one, for repeated names).
            key = w[2] + ("" if w[2] != "sound-loaded" else ":%d" % seen.get(w[2], 0))
            seen[w[2]] = seen.get(w[2], 0) + 1
            memory.setdefault(key, []).append(int(w[3]) / 1024)
            continue
        if w[1] != "phase":
            continue
        name, t = w[2], int(w[3])
        if name == "exec":
            t0 = prev = t
            continue
        if name == "start":
            t_start = t
        if name == "sound-loaded":
            name += ":" + os.path.basename(w[4])
        if name not in phases:
            phases[name] = []
            order.append(name)
        if name in beside:
            # From "start"; the main thread's phases go on without it.
            phases[name].append((t - t_start) / 1e6)
            continue
        phases[name].append((t - prev) / 1e6)
        prev = t
        if name == "first-frame":
            totals.append((t - t0) / 1e6)
first_frame = statistics.median(totals)

# keys
kl = lines(f"{out}/keys.log")
presents = [(int(w[2]), int(w[4]), int(w[6])) for w in kl if w[1] == "present"]
lat = {"arrow": [], "space": []}
for w in kl:
    if w[1] != "key":
        continue
    vk, t = int(w[2]), int(w[3])
    for (pt, y, h) in presents:
        if pt >= t and y + h > 386:
            lat["space" if vk == 32 else "arrow"].append((pt - t) / 1e6)
            break

# ticks
tl = [w for w in lines(f"{out}/ticks.log") if w[1] == "tick"]
shot = [(int(w[3]), int(w[4])) for w in tl if w[2] == "shot"]
start = shot[0][0] - 20 if shot else 0
window = [s for s in shot if s[0] <= start + tick_s * 1000]
gaps = sum(1 for a, b in zip(window, window[1:]) if b[0] - a[0] != 20)
late = [s[1] / 1000 for s in window]
all_late = [int(w[4]) / 1000 for w in tl]

m = {b["name"]: b for b in json.load(open(f"{out}/micro.json"))["benchmarks"]}
def us(name):
    b = m[name]
    scale = {"ns": 1e-3, "us": 1, "ms": 1e3}[b["time_unit"]]
    return b["real_time"] * scale

vals = dict(l.split("=", 1) for l in open(f"{out}/scalars.txt").read().split())
rows = [
    ("exec to the first frame on screen (median of %d)" % starts, "%.1f ms" % first_frame, "< 25 ms", first_frame < 25),
    ("CPU, formation marching at level 1, nothing else moving", "%.2f %% (%s wakeups/s)" % (float(vals["idle_cpu"]), vals["idle_wake"]), "< 0.3 %", float(vals["idle_cpu"]) < 0.3),
    ("CPU, playing: ship moving, 3 shots, formation at 100 ms", "%.2f %% (%s wakeups/s)" % (float(vals["play_cpu"]), vals["play_wake"]), "< 1 %", float(vals["play_cpu"]) < 1),
    ("CPU, playing as above, at scale 2 (884 x 1076)", "%.2f %% (%s wakeups/s)" % (float(vals["play2_cpu"]), vals["play2_wake"]), "<= 1.5x scale 1", float(vals["play2_cpu"]) <= 1.5 * float(vals["play_cpu"])),
    ("CPU, playing as above, fullscreen (1920 x 1200: scale 2, centred)", "%.2f %% (%s wakeups/s)" % (float(vals["playfs_cpu"]), vals["playfs_wake"]), "<= 1.5x scale 1", float(vals["playfs_cpu"]) <= 1.5 * float(vals["play_cpu"])),
    ("peak resident memory (VmHWM idle / playing; /usr/bin/time %M)", "%.1f / %.1f / %.1f MB" % (int(vals["idle_hwm"]) / 1024, int(vals["play_hwm"]) / 1024, int(vals["time_maxrss"]) / 1024), "< 20 MB", max(int(vals[k]) for k in ("idle_hwm", "play_hwm", "time_maxrss")) < 20 * 1024),
    ("timer ticks: lateness p50 / p99 / max (shot timer, %d s)" % tick_s, "%.3f / %.3f / %.3f ms" % (pct(late, 50), pct(late, 99), max(late)) if late else "n/a", "p99 < 1 ms", bool(late) and pct(late, 99) < 1),
    ("timer ticks after %d s of 20 ms ticks (skipped)" % tick_s, "%d (%d)" % (len(window), gaps), "%d (0)" % (tick_s * 50), len(window) == tick_s * 50 and gaps == 0),
    ("key to frame: arrow (median / max of %d)" % len(lat["arrow"]), "%.1f / %.1f ms" % (statistics.median(lat["arrow"]), max(lat["arrow"])) if lat["arrow"] else "n/a", "<= 22 ms", bool(lat["arrow"]) and max(lat["arrow"]) <= 22),
    ("key to frame: space (median / max of %d)" % len(lat["space"]), "%.2f / %.2f ms" % (statistics.median(lat["space"]), max(lat["space"])) if lat["space"] else "n/a", "<= 22 ms", bool(lat["space"]) and max(lat["space"]) <= 22),
    ("simulator: whole ten-level game, start-up included", "%.1f ms (CPU %.1f ms) for %.0f s of play = %.0fx real time" % (us("BM_WholeGame/real_time") / 1000, m["BM_WholeGame/real_time"]["cpu_time"], m["BM_WholeGame/real_time"]["game_s"], m["BM_WholeGame/real_time"]["x_real_time"]), "> 10,000x", m["BM_WholeGame/real_time"]["x_real_time"] > 10000),
    ("simulator: of that, building the window / the play alone", "%.1f ms / %.0fx real time" % (m["BM_WholeGame/real_time"].get("start_ms", 0), m["BM_WholeGame/real_time"].get("play_x", 0)), "", True),
]
print()
print("| Figure | Measured | Target | Met |")
print("|---|---|---|---|")
for r in rows:
    print("| %s | %s | %s | %s |" % (r[0], r[1], r[2] or "-", "-" if not r[2] else ("yes" if r[3] else "**no**")))
print()
print("| In-process (Google Benchmark) | Time | Heap allocations |")
print("|---|---|---|")
for name, label in [("BM_PaintFullFrame", "paint a full frame"), ("BM_PaintShipStep", "paint one ship step"),
                    ("BM_PaintFormationStep", "paint one formation move"),
                    ("BM_PaintPlayingTick", "paint a tick of play (3 shots, ship, formation)"),
                    ("BM_RefereeTick", "one referee tick (3 shots in the air)"),
                    ("BM_BuildWindow", "build the window (fonts, pictures, sounds)")]:
    b = m[name]
    print("| %s | %.3g us | %.4g |" % (label, us(name), b.get("allocs", 0)))
print()
print("Start-up breakdown (median time of each phase after the one before):")
print()
print("| Phase | ms | resident after, MB |")
print("|---|---|---|")
loaded = 0
for name in order:
    key = name
    if name.startswith("sound-loaded:"):
        key = "sound-loaded:%d" % loaded
        loaded += 1
    rss = "%.1f" % statistics.median(memory[key]) if key in memory else "-"
    shown = name + (" (second thread, since start)" if name in beside else "")
    print("| %s | %.2f | %s |" % (shown, statistics.median(phases[name]), rss))
print("| **exec to first frame** | **%.2f** |" % first_frame)
print()
# the floor against the game, run in turns
def since_exec(path, phase):
    t0 = None
    for w in lines(path):
        if w[1] == "phase" and w[2] == "exec": t0 = int(w[3])
        if w[1] == "phase" and w[2] == phase and t0 is not None: return (int(w[3]) - t0) / 1e6
    return float("nan")
fl = {"floor": {"mapped": [], "frame": [], "rss": []}, "game": {"mapped": [], "frame": [], "rss": []}}
for l in open(f"{out}/floor.txt"):
    who, i, kb = l.split()
    fl[who]["mapped"].append(since_exec(f"{out}/{who}-{i}.log", "window-shown"))
    fl[who]["frame"].append(since_exec(f"{out}/{who}-{i}.log", "first-frame"))
    fl[who]["rss"].append(int(kb) / 1024)
med = {w: {k: statistics.median(v) for k, v in d.items()} for w, d in fl.items()}
print()
print("The floor (bench/floor.c: SDL2, SDL2_mixer and SDL2_ttf, the silent mixer, one text, a window)")
print("against the game, in turns, medians of %d each:" % starts)
print()
print("| Figure | floor | game | game / floor | target |")
print("|---|---|---|---|---|")
print("| exec to the window mapped | %.1f ms | %.1f ms | %.2f | <= 1.1 |" % (med["floor"]["mapped"], med["game"]["mapped"], med["game"]["mapped"] / med["floor"]["mapped"]))
print("| exec to the first frame | %.1f ms | %.1f ms | %.2f | |" % (med["floor"]["frame"], med["game"]["frame"], med["game"]["frame"] / med["floor"]["frame"]))
gap = {w: statistics.median(f - m for f, m in zip(d["frame"], d["mapped"])) for w, d in fl.items()}
print("| the first frame after the map | %.1f ms | %.1f ms | | as soon as the floor's |" % (gap["floor"], gap["game"]))
print("| peak resident memory | %.1f MB | %.1f MB | +%.1f MB | within 2 MB |" % (med["floor"]["rss"], med["game"]["rss"], med["game"]["rss"] - med["floor"]["rss"]))
print()
print("Key to frame, arrows p95: %.1f ms; all timers' tick lateness p99: %.3f ms over %d ticks" %
      (pct(lat["arrow"], 95) if lat["arrow"] else float("nan"), pct(all_late, 99) if all_late else float("nan"), len(all_late)))
EOF
