#!/usr/bin/env bash
# The real window under Xvfb: its title and size, the starfield painted,
# the ship moved by the arrow keys, a shot fired with space, and the close
# box ending the program with exit code 0.
# Usage: window_test.sh GAME_BINARY REPOSITORY
. "$(dirname "$0")/common.sh"
game=$1
cd "$2"
start_xvfb

SDL_AUDIODRIVER=dummy "$game" &
game_pid=$!
wid=$(wait_window Meldra-Tarvok) || fail "no window called Meldra-Tarvok"
geometry=$(xwininfo -id "$wid")
grep -q "Width: 442" <<<"$geometry" || fail "width: $geometry"
grep -q "Height: 538" <<<"$geometry" || fail "height: $geometry"

# The starfield: a dark picture with bright stars, not an empty window
# (once the game has painted it).
starfield() {
  mean=$(convert "$1" -colorspace gray -format '%[fx:mean]' info:)
  stars=$(convert "$1" -crop 441x250+0+130 +repage -colorspace gray \
    -threshold 60% -format '%[fx:round(mean*w*h)]' info:)
  awk -v m="$mean" 'BEGIN { exit !(m > 0.02 && m < 0.35) }' && [ "$stars" -gt 20 ]
}
until_seen "$work/start.png" starfield "$work/start.png" ||
  fail "no starfield: mean brightness $mean, $stars bright pixels"

# Hold the right arrow for a while: the ship moves right.
xdotool windowfocus --sync "$wid" 2>/dev/null || true
xdotool keydown --window "$wid" Right
sleep 0.3
xdotool keyup --window "$wid" Right
convert "$work/start.png" -crop 442x140+0+398 +repage "$work/a.png"
moved() {
  convert "$work/moved.png" -crop 442x140+0+398 +repage "$work/b.png"
  changed=$(compare -metric AE -fuzz 5% "$work/a.png" "$work/b.png" null: 2>&1 || true)
  [ "${changed%%.*}" -gt 1000 ]
}
until_seen "$work/moved.png" moved || fail "the ship did not move ($changed pixels changed)"

# Fire: a shot appears between the line and the formation, where it is for
# well under a second of its flight: the game is looked at step by step.
before=$(bolt_pixels "$work/moved.png" 442x180+0+204)
xdotool key --window "$wid" space
fired() {
  after=$(bolt_pixels "$work/fired.png" 442x180+0+204)
  [ $((after - before)) -ge 25 ]
}
step_until_seen "$work/fired.png" fired || fail "no shot seen ($before -> $after bolt pixels)"

# The close box (the window manager's close request) ends the game with 0;
# the game may be gone before the key's release reaches its window.
xdotool key --window "$wid" alt+F4 2>/dev/null || true
wait_exit 10
[ "$exit_code" = 0 ] || fail "exit code $exit_code"
cp "$work"/*.png "${MELDRA_SCREENSHOTS:-$work}/" 2>/dev/null || true
echo "window test passed: moved $changed pixels, shot $before -> $after"
