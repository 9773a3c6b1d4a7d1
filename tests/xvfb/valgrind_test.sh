#!/usr/bin/env bash
# The real game under valgrind's memcheck for a minute of play on Xvfb:
# arrows held and let go, shots, the "Neu beginnen !" button clicked now and
# then, and the close box at the end. No invalid read or write, no use of
# uninitialised memory, nothing definitely lost; tests/valgrind.supp holds
# the system libraries' known reports.
# Usage: valgrind_test.sh GAME_BINARY REPOSITORY [SECONDS]
#   (or `ctest --test-dir build -L valgrind --output-on-failure`)
. "$(dirname "$0")/common.sh"
game=$1
repo=$2
seconds=${3:-${MELDRA_VALGRIND_SECONDS:-60}}
command -v valgrind >/dev/null || fail "valgrind is not installed (bash scripts/test.sh installs it)"
cd "$repo"
start_xvfb
log=$work/memcheck.log

SDL_AUDIODRIVER=dummy valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --num-callers=40 --child-silent-after-fork=yes --gen-suppressions=all \
  --suppressions="$repo/tests/valgrind.supp" --error-exitcode=99 \
  --log-file="$log" "$game" &
game_pid=$!
wid=""
# valgrind takes its time to start the game: 4 s alone, far longer beside
# the rest of the suite on two busy cores.
until_s=$((SECONDS + 150))
while [ $SECONDS -lt $until_s ]; do
  wid=$(xdotool search --name '^Meldra-Tarvok$' 2>/dev/null | head -n1 || true)
  [ -n "$wid" ] && break
  kill -0 "$game_pid" 2>/dev/null || { cat "$log" >&2; fail "the game ended at start"; }
  sleep 0.1
done
[ -n "$wid" ] || fail "no window within 150 s"

# A fixed pattern of play: sweep right and left while firing; every few
# rounds click where "Neu beginnen !" is when a game has been lost.
end=$((SECONDS + seconds))
round=0
while [ $SECONDS -lt $end ]; do
  for dir in Right Left; do
    xdotool keydown --window "$wid" "$dir"
    for _ in 1 2 3; do
      sleep 0.25
      xdotool key --window "$wid" space
    done
    xdotool keyup --window "$wid" "$dir"
  done
  round=$((round + 1))
  if [ $((round % 4)) = 0 ]; then
    # The button's middle: panel (32, 152) + button (138, 112) + half (48, 12).
    xdotool mousemove --window "$wid" 218 276 click 1
  fi
done
# Still painting after a minute under memcheck: the starfield and ships.
import -window "$wid" "$work/end.png"
colours=$(convert "$work/end.png" -format '%k' info:)
[ "$colours" -gt 200 ] || fail "the window shows no game after the play ($colours colours)"
xdotool key --window "$wid" alt+F4 2>/dev/null || true
wait_exit 120
echo "$round rounds of play; $(grep -c 'Memcheck:' "$log" || true) unsuppressed reports"
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:" "$log" || true
if [ "$exit_code" != 0 ]; then
  cat "$log" >&2
  fail "exit code $exit_code (99: memcheck found errors)"
fi
grep -q "ERROR SUMMARY: 0 errors" "$log" || { cat "$log" >&2; fail "memcheck reports errors"; }
echo "valgrind test passed"
