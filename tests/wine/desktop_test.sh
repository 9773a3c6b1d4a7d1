#!/usr/bin/env bash
# The Windows program on a Windows desktop, under Wine:
#   - its command line: --version, --help and a wrong option answered on
#     standard output and error with the exit codes of Linux (0, 0, 2), both
#     with the output sent to files and typed in a console, where Windows
#     gives a desktop program no standard handles (console_parent.c);
#   - its scale from the resolution the display is set to (Wine's LogPixels,
#     what Windows' display settings change): 96 dpi a factor of 1, 144 still
#     1, 192 a factor of 2 with every pixel a 2 x 2 block; --scale N over it,
#     and never more than fits the screen; --fullscreen at 192 dpi;
#   - its window with the game's icon in the title bar, in a Wine desktop
#     that draws the frames (a screenshot to look at).
# Usage: desktop_test.sh ZIP    (scripts/windows.sh builds it)
# MELDRA_SCREENSHOTS=DIR keeps the screenshots (tests/xvfb/common.sh).
. "$(dirname "$0")/common.sh"
take_zip "${1:-}"
here=$(cd "$(dirname "$0")" && pwd)
screen=1280x1200
start_xvfb $screen
make_prefix
game=$(unpack desktop)
mkdir "$work/tmp"  # pictures that are no screenshots

# --- The command line -----------------------------------------------------
# Runs the program with the words given, its output in files; sets
# out, err (without Windows' carriage returns) and code.
run() {
  code=0
  (cd "$game" && exec "$wine" meldra-tarvok.exe "$@") >"$work/out" 2>"$work/err" || code=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
# Each row: the words, the exit code, the first line of standard output,
# the first line of standard error ("-": nothing there).
while IFS='|' read -r words want_code want_out want_err; do
  # shellcheck disable=SC2086
  run $words
  [ "$code" = "$want_code" ] || fail "'$words': exit code $code, want $want_code ($err)"
  [ "$want_out" = - ] && want_out=""
  [ "$want_err" = - ] && want_err=""
  [ "$(head -n1 <<<"$out")" = "$want_out" ] || fail "'$words' printed '$out', want '$want_out' first"
  [ "$(head -n1 <<<"$err")" = "$want_err" ] || fail "'$words' said '$err', want '$want_err' first"
done <<'CASES'
--version|0|Meldra-Tarvok 1.8|-
--help|0|Usage: meldra-tarvok [OPTION]...|-
--bogus|2|-|meldra-tarvok: unknown option '--bogus'
--scale 0|2|-|meldra-tarvok: option '--scale': a whole number from 1 up, not "0"
--scale|2|-|meldra-tarvok: option '--scale' needs a value (N)
CASES
run --help
grep -q -- '--scale N' <<<"$out" && grep -q -- '--fullscreen' <<<"$out" || fail "the usage lacks options: $out"
echo "command line: --version, --help, wrong options with exit codes 0, 0, 2"

# Typed in a console: the program is started without standard handles in
# the console of its parent, and must find that console itself. The
# console is a terminal here, where Wine draws it: its spaces come as
# cursor movements, so the texts are compared without them.
x86_64-w64-mingw32-gcc-posix -O2 -o "$game/console_parent.exe" "$here/console_parent.c" ||
  fail "the console fixture does not build"
typed() {
  local words=$1
  code=0
  (cd "$game" && exec script -qec "'$wine' console_parent.exe meldra-tarvok.exe $words" /dev/null) \
    >"$work/typescript" 2>&1 </dev/null || code=$?
  screen_text=$(sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1b[]][^\a]*\a//g' "$work/typescript" | tr -d '\r ')
}
while IFS='|' read -r words want_code want_text; do
  typed "$words"
  [ "$code" = "$want_code" ] || fail "typed '$words': exit code $code, want $want_code"
  grep -qF -- "${want_text// /}" <<<"$screen_text" ||
    fail "typed '$words': the console shows '$screen_text', not '$want_text'"
done <<'CASES'
--version|0|Meldra-Tarvok 1.8
--help|0|Usage: meldra-tarvok [OPTION]...
--bogus|2|meldra-tarvok: unknown option '--bogus'
CASES
echo "typed in a console: the texts are shown there"

# --- The scale ------------------------------------------------------------
# The display's resolution, as Windows' display settings set it; the
# program reads it when it starts.
set_dpi() {
  "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1 ||
    fail "cannot set LogPixels to $1"
  wineserver -w
}
start_game() {
  (cd "$game" && exec "$wine" meldra-tarvok.exe "$@") >"$work/game.log" 2>&1 &
  game_pid=$!
}
close_game() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1" || true
  xdotool key alt+F4
  wait_exit 20
  [ "$exit_code" = 0 ] || fail "$2: Alt+F4 gave exit code $exit_code"
}
# Whether each pixel of the picture $1 is one of a 2 x 2 block: halved
# and doubled again (nearest neighbour both ways), it is the same.
blocks_2x2() {
  convert "$1" -sample 50% -sample 200% "$work/tmp/again.png"
  local differ
  differ=$(compare -metric AE "$1" "$work/tmp/again.png" null: 2>&1 || true)
  [ "$differ" = 0 ] || { echo "$differ pixels break their 2 x 2 block"; return 1; }
}
navy_pixels() {  # $1 picture, $2 crop WxH+X+Y: pixels of the navy line's colour
  convert "$1" -crop "$2" +repage -fx '(r<0.03 && g<0.03 && abs(b*255-128)<8) ? 1 : 0' \
    -format '%[fx:round(mean*w*h)]' info:
}

# Each row: dpi, the words, the window's size.
while IFS='|' read -r dpi words want; do
  [ "$words" = - ] && words=""
  set_dpi "$dpi"
  # shellcheck disable=SC2086
  start_game $words
  wid=$(wait_sized_window Meldra-Tarvok '!0x0') || fail "$dpi dpi '$words': no window: $(cat "$work/game.log")"
  size=$(window_size Meldra-Tarvok)
  [ "$size" = "$want" ] || fail "$dpi dpi '$words': the window is $size, want $want"
  name=wine-${dpi}dpi${words:+-${words//[- ]/}}
  import -window "$wid" "$work/$name.png"
  if [ "$want" = 884x1076 ]; then
    blocks_2x2 "$work/$name.png" || fail "$dpi dpi '$words': $(blocks_2x2 "$work/$name.png")"
    # The navy line, 440 x 1 pixels at y = 384: two rows of 880.
    navy=$(navy_pixels "$work/$name.png" 884x2+0+768)
    [ "$navy" -ge 1720 ] || fail "$dpi dpi '$words': the navy line has $navy navy pixels at y 768-769"
  fi
  if [ "$words" = "--scale 3" ]; then
    grep -q "does not fit" "$work/game.log" || fail "--scale 3 said nothing of not fitting: $(cat "$work/game.log")"
  fi
  close_game "$wid" "$dpi dpi '$words'"
  echo "$dpi dpi${words:+, $words}: $size"
done <<'CASES'
96|-|442x538
144|-|442x538
192|-|884x1076
192|--scale 1|442x538
96|--scale 2|884x1076
192|--scale 3|884x1076
CASES

# The whole screen at 192 dpi: the picture at the largest factor that fits
# (2), in the middle, black around it.
set_dpi 192
start_game --fullscreen
wid=$(wait_sized_window Meldra-Tarvok $screen) || fail "--fullscreen: no window of $screen: $(cat "$work/game.log")"
x=$(( (${screen%x*} - 884) / 2 )) y=$(( (${screen#*x} - 1076) / 2 ))
# Once the game has painted the screen: the navy line where the picture
# at 2 x 2 has it.
fullscreen_line() {
  navy=$(navy_pixels "$1" 884x2+$x+$((y + 768)))
  [ "$navy" -ge 1720 ]
}
until_seen "$work/wine-fullscreen.png" fullscreen_line "$work/wine-fullscreen.png" ||
  fail "--fullscreen: the navy line has $navy navy pixels at y $((y + 768))"
convert "$work/wine-fullscreen.png" -crop 884x1076+$x+$y +repage "$work/tmp/fullscreen-picture.png"
blocks_2x2 "$work/tmp/fullscreen-picture.png" || fail "--fullscreen: $(blocks_2x2 "$work/tmp/fullscreen-picture.png")"
lit=$(convert "$work/wine-fullscreen.png" -crop ${x}x${screen#*x}+0+0 +repage -colorspace gray \
  -format '%[fx:round(maxima*255)]' info:)
[ "$lit" -le 8 ] || fail "--fullscreen: the border left of the picture is not black (brightest $lit)"
close_game "$wid" "--fullscreen"
echo "192 dpi, --fullscreen: $screen, the picture at 2 x 2 in the middle"

# --- The title bar --------------------------------------------------------
# A Wine desktop draws the windows' frames itself: the title bar with the
# program's icon, to look at.
set_dpi 96
(cd "$game" && exec "$wine" explorer /desktop=meldra,800x700 meldra-tarvok.exe) >"$work/game.log" 2>&1 &
game_pid=$!
desk=$(wait_sized_window 'meldra - Wine desktop' 800x700) || fail "no Wine desktop: $(cat "$work/game.log")"
for _ in $(seq 100); do
  xdotool search --name '^Meldra-Tarvok$' >/dev/null 2>&1 && break
  sleep 0.1
done
# Once the game has painted its window on the desktop.
on_desktop() {
  navy=$(navy_pixels "$1" 800x700+0+0)
  [ "$navy" -ge 430 ]
}
wid=$desk until_seen "$work/wine-titlebar.png" on_desktop "$work/wine-titlebar.png" ||
  fail "the game is not on the Wine desktop ($navy navy pixels)"
kill "$game_pid" 2>/dev/null || true
wineserver -k 2>/dev/null || true
game_pid=
echo "desktop test passed"
