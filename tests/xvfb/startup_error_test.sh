#!/usr/bin/env bash
# Started in a folder without `media`, the real game shows the
# "Application Error" box as a window of its own, never its game window,
# and exits with code 1 once Enter has pressed OK. With --scale 2 the box
# is twice as large, every pixel a 2 x 2 block.
# Usage: startup_error_test.sh GAME_BINARY REPOSITORY
. "$(dirname "$0")/common.sh"
game=$1
repo=$2
start_xvfb
mkdir "$work/game"
cp -r "$repo/images" "$work/game/"
cd "$work/game"

SDL_AUDIODRIVER=dummy "$game" &
game_pid=$!
box=$(wait_window "Application Error") || fail "no Application Error box"
# The box is painted (once it is): a grey face with dark text and the red
# stop icon. The box comes before any window of the game's could.
painted() {
  red=$(convert "$1" -fx '(r>0.7 && g<0.2 && b<0.2) ? 1 : 0' -format '%[fx:round(mean*w*h)]' info:)
  [ "$red" -gt 100 ]
}
wid=$box until_seen "$work/box.png" painted "$work/box.png" || fail "no stop icon ($red red pixels)"
xdotool search --name '^Meldra-Tarvok$' >/dev/null 2>&1 && fail "the game window came up"
# The box closes on the key-down: the key-up then finds no window.
xdotool key --window "$box" Return 2>/dev/null || true
wait_exit 10
[ "$exit_code" = 1 ] || fail "exit code $exit_code, want 1"

size_of() { xwininfo -id "$1" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w, h}'; }
w=$(identify -format %w "$work/box.png"); h=$(identify -format %h "$work/box.png")
# The Return whose release found no window is still down for the server,
# and the next window to take the focus would get its press.
xdotool keyup Return 2>/dev/null || true
SDL_AUDIODRIVER=dummy "$game" --scale 2 &
game_pid=$!
box=$(wait_window "Application Error") || fail "no Application Error box at --scale 2"
[ "$(size_of "$box")" = "$((2 * w)) $((2 * h))" ] || fail "box at --scale 2: $(size_of "$box"), at 1: $w $h"
wid=$box until_seen "$work/box2.png" painted "$work/box2.png" || fail "no stop icon at --scale 2 ($red red pixels)"
convert "$work/box2.png" -sample 50% "$work/box2-halved.png"
n=$(compare -metric AE "$work/box.png" "$work/box2-halved.png" null: 2>&1 || true)
[ "$n" = 0 ] || fail "the box at --scale 2 is not the box doubled ($n pixels differ)"
xdotool key --window "$box" Return 2>/dev/null || true
wait_exit 10
[ "$exit_code" = 1 ] || fail "exit code $exit_code at --scale 2, want 1"
cp "$work/box.png" "$work/box2.png" "${MELDRA_SCREENSHOTS:-$work}/" 2>/dev/null || true
echo "start-up error test passed"
