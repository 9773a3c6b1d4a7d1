#!/usr/bin/env bash
# The window scaled by a whole factor, and on the whole screen, under Xvfb:
# on a 1920 x 1200 screen --scale 2 gives an 884 x 1076 window whose every
# pixel is a 2 x 2 block of the game's own picture (the navy line on rows
# 768 and 769); a click on "Neu beginnen !" at its doubled place starts a
# new game, and so does one at its own place at scale 1; F11 shows the
# picture in the middle of the screen with black around it (where clicks
# reach nothing), F11 again gives the window back. The desktop's scale
# (GDK_SCALE, Xft.dpi) is the default; a factor too large for the screen
# falls back to the largest that fits (with a note when it was asked for),
# and a bad one gets the usage and exit code 2 without a window. Without a
# window manager the window covers the screen itself; under one (openbox)
# SDL asks it to.
# Usage: scaling_test.sh GAME_BINARY REPOSITORY
. "$(dirname "$0")/common.sh"
game=$1
cd "$2"
for tool in xrdb xprop openbox; do
  command -v $tool >/dev/null || fail "$tool is not installed (bash scripts/test.sh installs it)"
done
start_xvfb 1920x1200
big=$DISPLAY
another_xvfb 1024x768
small=$other_display
export SDL_AUDIODRIVER=dummy

# A window's client size as WxH, and its place as X,Y.
size_of() { xwininfo -id "$1" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}'; }
place_of() {
  xwininfo -id "$1" | awk '/Absolute upper-left X:/ {x = $4} /Absolute upper-left Y:/ {y = $4} END {print x "," y}'
}
# Pixels of a region (WxH+X+Y) of a picture that are not exactly the colour
# R,G,B (not white): all others turned white, the colour itself black.
others() {
  convert "$1" -crop "$2" +repage -fill white +opaque "rgb($3,$4,$5)" \
    -fill black -opaque "rgb($3,$4,$5)" -colorspace gray \
    -format '%[fx:round(mean*w*h)]' info:
}
# Whether the lost-game panel (the button-shadow grey) covers logical pixel
# (40, 160) of a screenshot taken at scale $2, the picture's corner at
# ($3, $4) (0, 0 when not given).
panel_up() {
  [ "$(others "$1" "1x1+$((${3:-0} + 40 * $2))+$((${4:-0} + 160 * $2))" 128 128 128)" = 0 ]
}
# Waits up to $3 seconds for the lost-game panel in window $1 at scale $2
# (the picture's corner at $4, $5).
wait_panel() {
  for _ in $(seq "$3"); do
    import -window "$1" "$work/panel.png"
    panel_up "$work/panel.png" "$2" "${4:-0}" "${5:-0}" && return 0
    sleep 1
  done
  return 1
}
# Starts the game on display $1 (which becomes DISPLAY) with the further
# arguments; sets game_pid (the last one started) and wid.
launch() {
  export DISPLAY=$1
  shift
  "$game" "$@" 2>"$work/stderr" &
  game_pid=$!
  wid=$(wait_window Meldra-Tarvok) || fail "no window for $*: $(game_state)"
}
# What became of the game started last, for a failure's reader.
game_state() {
  if kill -0 "$game_pid" 2>/dev/null; then
    echo "the game runs, its windows named so: $(xdotool search --name '^Meldra-Tarvok$' 2>/dev/null | tr '\n' ' ')"
  else
    local rc=0
    wait "$game_pid" || rc=$?
    echo "the game ended with $rc: $(tail -n 5 "$work/stderr")"
  fi
}
# Waits for window $1 to fill the 1920 x 1200 screen, takes the screen into
# $work/$2.png and checks the picture at scale 2 in the middle: black
# around it, the navy line on rows 830-831. $3 starts the failures' texts.
check_fullscreen() {
  for _ in $(seq 50); do [ "$(size_of "$1")" = 1920x1200 ] && break; sleep 0.1; done
  [ "$(size_of "$1")" = 1920x1200 ] || fail "$3: the window is $(size_of "$1")"
  # Once the game has painted the screen anew.
  until_holds fullscreen_shown "$work/$2.png" || fail "$3: $why"
}
fullscreen_shown() {
  import -window root "$1"
  local band n
  for band in 518x1200+0+0 518x1200+1402+0 1920x62+0+0 1920x62+0+1138; do
    n=$(others "$1" "$band" 0 0 0)
    [ "$n" = 0 ] || { why="$n pixels beside the picture ($band) are not black"; return 1; }
  done
  n=$(others "$1" 880x2+518+830 0 0 128)
  [ "$n" = 0 ] || { why="the line is not on rows 830-831 ($n pixels)"; return 1; }
}
# Whether the panel has gone from a screenshot of window $1 into $2, at
# scale $3, the picture's corner at $4, $5 (the root window's picture is
# cut out first).
panel_gone() {
  if [ "$1" = root ]; then
    import -window root "$2.full.png"
    convert "$2.full.png" -crop 884x1076+518+62 +repage "$2"
  else
    import -window "$1" "$2"
  fi
  ! panel_up "$2" "$3"
}
finish() {
  kill "$game_pid" 2>/dev/null || true
  wait "$game_pid" 2>/dev/null || true
  game_pid=
}

# Bad values: the usage and exit code 2, before any display is asked for.
for bad in "--scale 0" "--scale x" "--scale" "--scale=-2" "--scale 2.5"; do
  rc=0
  # shellcheck disable=SC2086
  env -u DISPLAY "$game" $bad 2>"$work/bad.err" || rc=$?
  [ "$rc" = 2 ] || fail "'$bad': exit code $rc, want 2: $(cat "$work/bad.err")"
  grep -q '^Usage: meldra-tarvok ' "$work/bad.err" && grep -q -- '--scale N' "$work/bad.err" || fail "'$bad': no usage: $(cat "$work/bad.err")"
done

# The desktop's scale is the default, as far as the screen allows, without a note.
GDK_SCALE=3 launch "$big"
[ "$(size_of "$wid")" = 884x1076 ] || fail "GDK_SCALE=3 on 1920x1200: $(size_of "$wid")"
[ ! -s "$work/stderr" ] || fail "a note for the desktop's own scale: $(cat "$work/stderr")"
finish
DISPLAY=$big xrdb -merge <<<"Xft.dpi: 192"
launch "$big"
[ "$(size_of "$wid")" = 884x1076 ] || fail "Xft.dpi 192: $(size_of "$wid")"
finish
DISPLAY=$big xrdb -remove

# Too large for 1024 x 768: scale 1, with a one-line note. This window
# stays for the click at scale 1.
launch "$small" --scale 9
small_pid=$game_pid small_wid=$wid
extra_pids+=("$small_pid")
[ "$(size_of "$wid")" = 442x538 ] || fail "--scale 9 on 1024x768: $(size_of "$wid")"
[ "$(wc -l <"$work/stderr")" = 1 ] && grep -q -- "--scale 9 .*using 1" "$work/stderr" ||
  fail "the note for --scale 9: $(cat "$work/stderr")"
[ "$(place_of "$wid")" = 291,115 ] || fail "not centred: $(place_of "$wid")"

launch "$big" --scale 2
big_pid=$game_pid big_wid=$wid
[ "$(size_of "$wid")" = 884x1076 ] || fail "--scale 2: $(size_of "$wid")"
[ "$(place_of "$wid")" = 518,62 ] || fail "--scale 2 not centred: $(place_of "$wid")"
# The navy line: logical row 384, 440 pixels wide, is rows 768 and 769
# (once the game has painted).
navy_line() { n=$(others "$1" 880x2+0+768 0 0 128); [ "$n" = 0 ]; }
until_seen "$work/scale2.png" navy_line "$work/scale2.png" || fail "$n pixels of rows 768-769 are not navy"
DISPLAY=$small import -window "$small_wid" "$work/scale1.png"
for row in 767 770; do
  n=$(others "$work/scale2.png" "880x1+0+$row" 0 0 128)
  [ "$n" -gt 800 ] || fail "row $row is navy too"
done
# Every pixel a 2 x 2 block: shrinking and growing again changes nothing.
convert "$work/scale2.png" -sample 50% -sample 200% "$work/blocks.png"
n=$(compare -metric AE "$work/scale2.png" "$work/blocks.png" null: 2>&1 || true)
[ "$n" = 0 ] || fail "$n pixels are not part of a 2x2 block"
stars=$(convert "$work/scale2.png" -crop 882x500+0+260 +repage -colorspace gray \
  -threshold 60% -format '%[fx:round(mean*w*h)]' info:)
[ "$stars" -gt 80 ] || fail "only $stars bright pixels in the doubled starfield"
# Below the line (ship, stars, version) it is the picture of scale 1, doubled.
convert "$work/scale2.png" -sample 50% -crop 442x148+0+390 +repage "$work/half.png"
convert "$work/scale1.png" -crop 442x148+0+390 +repage "$work/one.png"
n=$(compare -metric AE "$work/half.png" "$work/one.png" null: 2>&1 || true)
[ "$n" = 0 ] || fail "scale 2 halved differs from scale 1 in $n pixels"

# A third screen, the game on the whole of it from the start.
another_xvfb 1920x1200
full=$other_display
launch "$full" --fullscreen
full_pid=$game_pid full_wid=$wid
extra_pids+=("$full_pid")
check_fullscreen "$wid" fullscreen "--fullscreen"

# The games are left alone until the formation reaches the line.
echo "waiting for the formation to land" >&2
export DISPLAY=$big
game_pid=$big_pid wid=$big_wid
wait_panel "$wid" 2 60 || fail "no lost-game panel at scale 2"
DISPLAY=$small wait_panel "$small_wid" 1 10 || fail "no lost-game panel at scale 1"
cp "$work/panel.png" "$work/lost1.png"
DISPLAY=$full wait_panel "$full_wid" 2 10 518 62 || fail "no lost-game panel in fullscreen"
import -window "$wid" "$work/lost2.png"

# Scale 2: "Neu beginnen !" at its doubled place (its middle is 218, 276).
xdotool mousemove --window "$wid" 436 552 click 1
until_holds panel_gone "$wid" "$work/new2.png" 2 || fail "the click on \"Neu beginnen !\" at scale 2 missed"

# F11: the picture, as large, in the middle of the screen, black around it.
sleep 0.2
import -window "$wid" "$work/before-f11.png"
xdotool key --window "$wid" F11
for _ in $(seq 50); do [ "$(size_of "$wid")" = 1920x1200 ] && break; sleep 0.1; done
[ "$(size_of "$wid")" = 1920x1200 ] || fail "F11: $(size_of "$wid")"
until_holds fullscreen_shown "$work/f11.png" || fail "after F11: $why"
# Nothing moves but the formation, once a second: the picture below it is
# the window's.
convert "$work/f11.png" -crop 884x300+518+838 +repage "$work/a.png"
convert "$work/before-f11.png" -crop 884x300+0+776 +repage "$work/b.png"
n=$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1 || true)
[ "$n" = 0 ] || fail "the fullscreen picture differs from the window's in $n pixels"
# F11 again: the window as it was, in the middle of the screen.
xdotool key --window "$wid" F11
for _ in $(seq 50); do [ "$(size_of "$wid")" = 884x1076 ] && break; sleep 0.1; done
[ "$(size_of "$wid")" = 884x1076 ] || fail "F11 again: $(size_of "$wid")"
[ "$(place_of "$wid")" = 518,62 ] || fail "F11 again: not centred: $(place_of "$wid")"
until_seen "$work/back.png" navy_line "$work/back.png" || fail "after F11 the line is not on rows 768-769 ($n pixels)"
finish

# Fullscreen: where the button would be without the black border nothing
# happens; the button itself, doubled and in the middle, starts a new game.
export DISPLAY=$full
xdotool mousemove --screen 0 436 552 click 1
sleep 0.5
import -window root "$work/border-click.png"
convert "$work/border-click.png" -crop 884x1076+518+62 +repage "$work/middle.png"
panel_up "$work/middle.png" 2 || fail "a click on the black border started a new game"
xdotool mousemove --screen 0 $((518 + 436)) $((62 + 552)) click 1
until_holds panel_gone root "$work/fullscreen-new.png" 2 || fail "the click on \"Neu beginnen !\" in fullscreen missed"
# Alt+Enter: the window of scale 1 it started as, in the middle.
xdotool key --window "$full_wid" alt+Return
for _ in $(seq 50); do [ "$(size_of "$full_wid")" = 442x538 ] && break; sleep 0.1; done
[ "$(size_of "$full_wid")" = 442x538 ] || fail "Alt+Enter: $(size_of "$full_wid")"
[ "$(place_of "$full_wid")" = 739,331 ] || fail "Alt+Enter: not centred: $(place_of "$full_wid")"
kill "$full_pid" 2>/dev/null || true

# The same logical place at scale 1: a new game too.
DISPLAY=$small xdotool mousemove --window "$small_wid" 218 276 click 1
DISPLAY=$small until_holds panel_gone "$small_wid" "$work/new1.png" 1 ||
  fail "the click on \"Neu beginnen !\" at scale 1 missed"

# Under a window manager SDL asks it for the whole screen: --fullscreen
# starts there, F11 gives the window back, framed and in the middle.
export DISPLAY=$big
openbox >"$work/openbox.log" 2>&1 &
extra_pids+=($!)
# The game starts once openbox manages the screen: one started before
# would have its window taken over while it maps it.
wm_up=
for _ in $(seq 600); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && { wm_up=1; break; }
  sleep 0.1
done
[ -n "$wm_up" ] || fail "openbox did not take the screen within 60 s: $(tail -n 3 "$work/openbox.log")"
launch "$big" --fullscreen --scale 2
check_fullscreen "$wid" wm-fullscreen "--fullscreen under a window manager"
xdotool key --window "$wid" F11
for _ in $(seq 50); do [ "$(size_of "$wid")" = 884x1076 ] && break; sleep 0.1; done
[ "$(size_of "$wid")" = 884x1076 ] || fail "F11 under a window manager: $(size_of "$wid")"
read -r x y < <(place_of "$wid" | tr , ' ')
# The frame's title bar sits above the client area: centred within a few dozen rows.
[ "$x" -ge 510 ] && [ "$x" -le 526 ] && [ "$y" -ge 40 ] && [ "$y" -le 110 ] ||
  fail "F11 under a window manager: not centred ($x,$y)"
finish

cp "$work"/*.png "${MELDRA_SCREENSHOTS:-$work}/" 2>/dev/null || true
echo "scaling test passed"
