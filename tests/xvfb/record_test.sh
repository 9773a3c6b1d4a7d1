#!/usr/bin/env bash
# A game played for about 30 s in the real window by xdotool, recorded with
# --record: moves both ways, shots, a hit, the loss, and a new game through
# "Neu beginnen !". The simulator's replay of the run file must end in the
# state the game wrote at its end, field for field. Then --replay plays the
# file up to the click on "Neu beginnen !" in the window, which must stand
# still there showing the lost-game panel as the recorded game did, and
# the whole file, which must end showing what the simulator paints at that
# moment, pixel for pixel. With "loaded", two busy loops keep both
# cores full while the game is recorded, so that its ticks come late.
# With MELDRA_KEEP_RUN set, the run file is kept there for later tests.
# Usage: record_test.sh GAME_BINARY SIM_BINARY REPOSITORY [loaded]
. "$(dirname "$0")/common.sh"
game=$1
sim=$2
cd "$3"
loaded=${4:-}
start_xvfb
run=$work/run.txt

if [ "$loaded" = loaded ]; then
  for _ in 1 2; do
    bash -c 'while :; do :; done' &
    extra_pids+=($!)
  done
fi

# The tick trace tells how late the ticks came.
SDL_AUDIODRIVER=dummy MELDRA_TRACE_TICKS=1 "$game" --record "$run" 2>"$work/ticks.log" &
game_pid=$!
wid=$(wait_window Meldra-Tarvok) || fail "no window called Meldra-Tarvok"
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.3
# The first shot goes straight up into e3, which marches over the gun.
xdotool key --window "$wid" space
sleep 1.2
xdotool keydown --window "$wid" Left; sleep 0.5; xdotool keyup --window "$wid" Left
xdotool key --window "$wid" space
sleep 0.6
xdotool keydown --window "$wid" Right; sleep 0.9; xdotool keyup --window "$wid" Right
xdotool key --window "$wid" space; sleep 0.2; xdotool key --window "$wid" space
sleep 0.7
xdotool keydown --window "$wid" Left; sleep 0.3; xdotool keyup --window "$wid" Left
xdotool key --window "$wid" space
# The formation reaches the line after about 21 s: wait for the lost-game
# panel (its grey), then press "Neu beginnen !".
lost=
for _ in $(seq 150); do
  import -window "$wid" "$work/now.png"
  grey=$(convert "$work/now.png" -crop 20x20+40+165 +repage -format '%[fx:mean]' info:)
  if awk -v m="$grey" 'BEGIN { exit !(m > 0.4 && m < 0.6) }'; then lost=1; break; fi
  sleep 0.2
done
[ -n "$lost" ] || fail "no lost-game panel within 30 s"
cp "$work/now.png" "$work/lost.png"
xdotool mousemove --window "$wid" 218 276 click 1
sleep 0.8
xdotool keydown --window "$wid" Right; sleep 0.4; xdotool keyup --window "$wid" Right
xdotool key --window "$wid" space
sleep 1.5
xdotool keydown --window "$wid" Left; sleep 0.3; xdotool keyup --window "$wid" Left
sleep 1
import -window "$wid" "$work/recorded_end.png"
xdotool key --window "$wid" alt+F4 2>/dev/null || true
wait_exit 20
[ "$exit_code" = 0 ] || fail "the recorded game ended with $exit_code"
# xdotool stops short when the window goes at the F4: the server would
# still hold Alt+F4 down for the next window, which would close at once.
xdotool keyup alt F4 2>/dev/null || true
for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
extra_pids=()

head -n1 "$run" | grep -q '^# Meldra-Tarvok [0-9.]* run file, recorded .*, scale 1$' ||
  fail "header: $(head -n1 "$run")"
for line in "keydown 37" "keyup 39" "keydown 32" "mousedown 218 276" "mouseup 218 276"; do
  grep -qx "$line" "$run" || fail "the run file has no \"$line\""
done
grep '^# final state ' "$run" | sed 's/^# final state //' >"$work/recorded.json"
[ -z "${MELDRA_KEEP_RUN:-}" ] || cp "$run" "$MELDRA_KEEP_RUN"
[ -s "$work/recorded.json" ] || fail "no final state in the run file"

# The simulator plays the file to its end and dumps.
{ cat "$run"; echo dump; } | "$sim" - | grep '"vars"' | tail -n1 >"$work/replayed.json"
python3 - "$work/recorded.json" "$work/replayed.json" <<'PY' || fail "the simulator's replay differs"
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
def flat(j, at=""):
    if isinstance(j, dict):
        for k, v in j.items(): yield from flat(v, f"{at}.{k}")
    else:
        yield at, j
fa, fb = dict(flat(a)), dict(flat(b))
diff = [k for k in sorted(set(fa) | set(fb)) if fa.get(k) != fb.get(k)]
for k in diff: print(f"{k}: recorded {fa.get(k)!r}, replayed {fb.get(k)!r}", file=sys.stderr)
e = a["elements"]
assert int(e["labscore2"]["Text"] or 0) > 0, "no hit before the loss"
assert not e["panlose"]["Visible"] and e["lose"]["Enabled"], "no new game after the loss"
print(f"{len(fa)} fields equal at t = {a['t']} ms; lost with {e['labscore2']['Text']} points")
sys.exit(1 if diff else 0)
PY

# Plays the run file $1 in the window, whose keys are ignored, until it
# stands still at the file's end ("$3" names the replay in messages); then
# takes screenshots into $2 until the command $4... holds on one (the last
# frame is drawn at the end or a moment after it), and closes the window.
replay_shows() {
  local file=$1 shot=$2 what=$3
  shift 3
  SDL_AUDIODRIVER=dummy "$game" --replay "$file" 2>"$work/replay.err" &
  game_pid=$!
  wid=$(wait_window Meldra-Tarvok) || fail "no window for $what: $(cat "$work/replay.err")"
  xdotool key --window "$wid" space Left 2>/dev/null || true  # ignored
  wait_replay_end || fail "$what did not end within 90 s"
  until_seen "$shot" "$@" "$shot" || return 1
  xdotool key --window "$wid" alt+F4 2>/dev/null || true
  wait_exit 20
  [ "$exit_code" = 0 ] || fail "$what ended with $exit_code"
  xdotool keyup alt F4 2>/dev/null || true
}

# The file up to the click on "Neu beginnen !": it stands still with the
# lost-game panel showing the score of the recorded game, as the recorded
# window did.
awk '/^mousedown / { exit } { print }' "$run" >"$work/to_lost.txt"
convert "$work/lost.png" -crop 377x145+32+152 +repage "$work/panel_a.png"
same_panel() {
  convert "$1" -crop 377x145+32+152 +repage "$work/panel_b.png"
  differ=$(compare -metric AE "$work/panel_a.png" "$work/panel_b.png" null: 2>&1 || true)
  [ "${differ%%.*}" = 0 ]
}
replay_shows "$work/to_lost.txt" "$work/replay_lost.png" "the replay up to the lost game" same_panel ||
  fail "the replay's lost-game panel differs in $differ pixels"

# Then the whole file, which stands still at its end as the simulator
# paints that moment.
{ cat "$run"; echo "png $work/sim_end.png"; } | "$sim" - >/dev/null
same_end() {
  differ=$(compare -metric AE "$1" "$work/sim_end.png" null: 2>&1 || true)
  [ "${differ%%.*}" = 0 ]
}
replay_shows "$run" "$work/replay_end.png" "the replay" same_end ||
  fail "the replay's last picture differs from the simulator's in $differ pixels"
cp "$work"/*.png "${MELDRA_SCREENSHOTS:-$work}/" 2>/dev/null || true
lateness=$(awk '$2 == "tick" { n++; if ($5 >= 20000) late++; if ($5 > max) max = $5 }
  END { printf "%d ticks, %d of them 20 ms or more late, the latest by %.1f ms", n, late, max / 1000 }' \
  "$work/ticks.log")
echo "record test passed${loaded:+ (loaded)}: $(grep -c '^key' "$run") keys recorded; $lateness"
