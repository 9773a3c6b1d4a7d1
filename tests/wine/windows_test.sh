#!/usr/bin/env bash
# The Windows program under Wine, as a player gets it: unpacked from the zip
# into a folder of its own and started there. Its window's title and client
# size; the starfield, the five enemies and the navy line in a screenshot;
# the ship moved by the right arrow and a shot fired with space; Alt+F4
# ending it with exit code 0. Without media\ the "Application Error" box,
# whose OK ends it with exit code 1. A damaged images\enemy3.jpg: its box,
# and then the game plays on without that enemy. An arial.ttf in the
# system's Fonts folder: the texts are drawn in it.
# Usage: windows_test.sh ZIP    (scripts/windows.sh builds it)
# MELDRA_SCREENSHOTS=DIR keeps the screenshots.
. "$(dirname "$0")/common.sh"
take_zip "${1:-}"

start_xvfb
shots=${MELDRA_SCREENSHOTS:-$work}
mkdir -p "$shots"
# The prefix is made once for the four runs.
make_prefix

start_game() {
  (cd "$1" && exec "$wine" meldra-tarvok.exe) >"$work/game.log" 2>&1 &
  game_pid=$!
}

# Gives the game window the keyboard and holds the right arrow 0.4 s.
hold_right() {
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || xdotool windowfocus --sync "$wid" || true
  sleep 0.3
  xdotool keydown Right
  sleep 0.4
  xdotool keyup Right
  sleep 0.3
}
# Pixels of a region (WxH+X+Y) of a screenshot whose colour is within a
# few steps of R,G,B.
colour_pixels() {
  convert "$1" -crop "$2" +repage \
    -fx "(abs(r*255-$3)<8 && abs(g*255-$4)<8 && abs(b*255-$5)<8) ? 1 : 0" \
    -format '%[fx:round(mean*w*h)]' info:
}

# Bright and coloured pixels (an enemy, not a star) in a region.
enemy_pixels() {
  convert "$1" -crop "$2" +repage \
    -fx '(max(r,max(g,b)) - min(r,min(g,b)) > 0.25 && max(r,max(g,b)) > 0.35) ? 1 : 0' \
    -format '%[fx:round(mean*w*h)]' info:
}

# The stop icon of a box: red pixels.
red_pixels() {
  convert "$1" -fx '(r>0.7 && g<0.2 && b<0.2) ? 1 : 0' -format '%[fx:round(mean*w*h)]' info:
}
# A box once Wine has painted its stop icon (over 100 red pixels).
icon_painted() {
  red=$(red_pixels "$1")
  [ "$red" -gt 100 ]
}

# --- The game plays -------------------------------------------------------
game=$(unpack play)
start_game "$game"
wid=$(wait_sized_window Meldra-Tarvok 442x538) ||
  fail "no 442 x 538 window called Meldra-Tarvok: $(xdotool search --name . getwindowname %@ 2>&1 | head; cat "$work/game.log")"
# The formation's columns: enemy N is 50 wide at 80 N - 40 from home,
# and a march step of 25 either way leaves most of it in the 60 pixels
# about its home and none of its neighbours.
column() { enemy_pixels "$1" 60x200+$((35 + 80 * ($2 - 1)))+0; }
# The game's first picture, once it is painted: the starfield, the navy
# line (440 x 1 pixels at y = 384) and the five enemies.
first_picture() {
  local i n
  mean=$(convert "$1" -colorspace gray -format '%[fx:mean]' info:)
  stars=$(convert "$1" -crop 441x250+0+130 +repage -colorspace gray \
    -threshold 60% -format '%[fx:round(mean*w*h)]' info:)
  awk -v m="$mean" 'BEGIN { exit !(m > 0.02 && m < 0.35) }' || { why="mean brightness $mean"; return 1; }
  [ "$stars" -gt 20 ] || { why="only $stars bright pixels in the starfield"; return 1; }
  navy=$(colour_pixels "$1" 442x1+0+384 0 0 128)
  [ "$navy" -ge 430 ] || { why="the navy line has $navy navy pixels"; return 1; }
  for i in 1 2 3 4 5; do
    n=$(column "$1" $i)
    [ "$n" -gt 200 ] || { why="no enemy in column $i ($n pixels)"; return 1; }
  done
}
until_seen "$work/start.png" first_picture "$work/start.png" || fail "$why"
cp "$work/start.png" "$shots/wine-start.png"

# Whether the ship in screenshot $2 has moved from where $1 has it.
ship_moved() {
  convert "$1" -crop 442x140+0+398 +repage "$work/a.png"
  convert "$2" -crop 442x140+0+398 +repage "$work/b.png"
  changed=$(compare -metric AE -fuzz 5% "$work/a.png" "$work/b.png" null: 2>&1 || true)
  [ "${changed%%.*}" -gt 1000 ]
}
# Hold the right arrow: the ship moves right.
hold_right
until_seen "$work/moved.png" ship_moved "$work/start.png" "$work/moved.png" ||
  fail "the ship did not move ($changed pixels changed)"
cp "$work/moved.png" "$shots/wine-moved.png"

# Fire: a shot appears between the line and the formation (for the second
# and a half it flies).
before=$(bolt_pixels "$work/moved.png" 442x180+0+204)
xdotool key space
fired() {
  after=$(bolt_pixels "$1" 442x180+0+204)
  [ $((after - before)) -ge 25 ]
}
until_seen "$work/fired.png" fired "$work/fired.png" || fail "no shot seen ($before -> $after bolt pixels)"
cp "$work/fired.png" "$shots/wine-fired.png"

xdotool key alt+F4
wait_exit 20
[ "$exit_code" = 0 ] || fail "Alt+F4: exit code $exit_code, want 0"

# --- Without media\ -------------------------------------------------------
game=$(unpack nomedia)
rm -r "$game/media"
start_game "$game"
box=$(wait_sized_window "Application Error" '!442x538') || fail "no Application Error box"
wid=$box until_seen "$work/startup-error.png" icon_painted "$work/startup-error.png" ||
  fail "no stop icon in the Application Error box ($red red pixels)"
cp "$work/startup-error.png" "$shots/wine-startup-error.png"
# The box is the program's last word: no game window came up before it.
xdotool search --onlyvisible --name '^Meldra-Tarvok$' >/dev/null 2>&1 && fail "the game window came up"
xdotool windowactivate --sync "$box" >/dev/null 2>&1 || xdotool windowfocus --sync "$box" || true
xdotool key Return
wait_exit 20
[ "$exit_code" = 1 ] || fail "without media: exit code $exit_code, want 1"

# --- A damaged images\enemy3.jpg ------------------------------------------
game=$(unpack damaged)
head -c 1500 "$game/images/enemy3.jpg" >"$work/cut.jpg"
mv "$work/cut.jpg" "$game/images/enemy3.jpg"
start_game "$game"
box=$(wait_sized_window Meldra-Tarvok '!442x538') || fail "no box for the damaged enemy3.jpg"
wid=$box until_seen "$work/jpeg-error.png" icon_painted "$work/jpeg-error.png" ||
  fail "no stop icon in the JPEG error box ($red red pixels)"
cp "$work/jpeg-error.png" "$shots/wine-jpeg-error.png"
xdotool windowactivate --sync "$box" >/dev/null 2>&1 || xdotool windowfocus --sync "$box" || true
xdotool key Return
wid=$(wait_sized_window Meldra-Tarvok 442x538) || fail "the game did not go on after the JPEG box"
# Once painted: the navy line, the starfield, and (loading stopped at
# enemy3.jpg) the first two enemies, the other three without a picture.
after_box() {
  local i n
  navy=$(colour_pixels "$1" 442x1+0+384 0 0 128)
  [ "$navy" -ge 430 ] || { why="the navy line has $navy navy pixels"; return 1; }
  stars=$(convert "$1" -crop 441x250+0+130 +repage -colorspace gray \
    -threshold 60% -format '%[fx:round(mean*w*h)]' info:)
  [ "$stars" -gt 20 ] || { why="only $stars bright pixels in the starfield"; return 1; }
  for i in 1 2; do
    n=$(column "$1" $i)
    [ "$n" -gt 200 ] || { why="no enemy in column $i ($n pixels)"; return 1; }
  done
  for i in 3 4 5; do
    n=$(column "$1" $i)
    [ "$n" -lt 20 ] || { why="column $i shows an enemy ($n pixels)"; return 1; }
  done
}
until_seen "$work/after-jpeg-error.png" after_box "$work/after-jpeg-error.png" || fail "after the box: $why"
cp "$work/after-jpeg-error.png" "$shots/wine-after-jpeg-error.png"
kill -0 "$game_pid" 2>/dev/null || fail "the game ended after the JPEG box"
# And it plays: the ship goes right.
hold_right
until_seen "$work/after-jpeg-moved.png" ship_moved "$work/after-jpeg-error.png" "$work/after-jpeg-moved.png" ||
  fail "after the box: the ship did not move ($changed pixels changed)"
xdotool key alt+F4
wait_exit 20
[ "$exit_code" = 0 ] || fail "after the JPEG box, Alt+F4: exit code $exit_code, want 0"

# --- The font from the system's Fonts folder ------------------------------
# Wine has neither Microsoft Sans Serif nor Arial, so the texts above came
# from the zip's Liberation Sans. An arial.ttf in the Fonts folder (here the
# bold Liberation face, so that the change shows) is taken instead.
fonts_dir=$WINEPREFIX/drive_c/windows/Fonts
[ -d "$fonts_dir" ] || fail "no Fonts folder in the Wine prefix"
game=$(unpack font)
cp "$game/fonts/LiberationSans-Bold.ttf" "$fonts_dir/arial.ttf"
start_game "$game"
wid=$(wait_sized_window Meldra-Tarvok 442x538) || fail "no game window with arial.ttf installed"
# "Version 1.8" at the bottom right: white pixels of its text, more of
# them in the bold face once the game has painted.
white() {
  convert "$1" -crop 58x16+384+520 +repage -fx '(r>0.8 && g>0.8 && b>0.8) ? 1 : 0' \
    -format '%[fx:round(mean*w*h)]' info:
}
regular=$(white "$work/start.png")
[ "$regular" -gt 15 ] || fail "no text \"Version 1.8\" ($regular white pixels)"
bolder() {
  heavy=$(white "$1")
  [ "$heavy" -gt $((regular + regular / 4)) ]
}
until_seen "$work/arial.png" bolder "$work/arial.png" ||
  fail "arial.ttf in the Fonts folder was not used ($regular -> $heavy white pixels)"
cp "$work/arial.png" "$shots/wine-arial.png"
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key alt+F4
wait_exit 20
[ "$exit_code" = 0 ] || fail "with arial.ttf, Alt+F4: exit code $exit_code, want 0"

wineserver -k 2>/dev/null || true
echo "windows test passed: ship moved $changed pixels, shot $before -> $after"
