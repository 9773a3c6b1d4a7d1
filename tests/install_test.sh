#!/usr/bin/env bash
# The game as a player gets it: installed into a fresh prefix, with a desktop
# entry and AppStream data that pass the desktop's own validators, and a menu
# entry that really starts it. The installed game is started the way a
# desktop starts it (the entry's Exec in the entry's Path) on an X server of
# its own; its window must come up painted, titled, with the icon and the
# window class the entry names, and close with Alt+F4 and exit code 0.
#
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=${1:?usage: install_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: install_test.sh SOURCE_DIR BUILD_DIR}
cmake=${CMAKE:-cmake}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

for tool in "$cmake" desktop-file-validate appstreamcli Xvfb xdotool xprop import convert; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (bash scripts/test.sh installs it)"
done

# A blank in the prefix on purpose: the desktop entry must quote it.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/meldra install.XXXXXX")
xvfb_pid=""
game_pid=""
cleanup() {
  if [ -n "$game_pid" ]; then kill "$game_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

prefix="$tmp/prefix"
step "cmake --install $build --prefix '$prefix'"
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

desktop="$prefix/share/applications/meldra-tarvok.desktop"
metainfo="$prefix/share/metainfo/meldra-tarvok.metainfo.xml"
for f in bin/meldra-tarvok \
  share/meldra-tarvok/images/space.jpg share/meldra-tarvok/images/ship_01.bmp \
  share/meldra-tarvok/media/music.mp3 \
  share/icons/hicolor/48x48/apps/meldra-tarvok.png \
  share/icons/hicolor/256x256/apps/meldra-tarvok.png \
  share/applications/meldra-tarvok.desktop share/metainfo/meldra-tarvok.metainfo.xml; do
  [ -s "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/meldra-tarvok" ] || fail "bin/meldra-tarvok is not executable"
[ ! -e "$prefix/bin/meldra-tarvok-sim" ] || fail "the simulator must not be installed"

step "desktop-file-validate"
out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out" >&2; fail "desktop-file-validate"; }
[ -z "$out" ] || { echo "$out" >&2; fail "desktop-file-validate has remarks"; }

step "appstreamcli validate --no-net"
appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate"; }

# The value of KEY in the [Desktop Entry] group, with the string escapes
# of desktop entries undone.
entry() {
  local raw
  raw=$(awk -v key="$1" '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
  ' "$desktop")
  local out="" i c
  for ((i = 0; i < ${#raw}; i++)); do
    c=${raw:i:1}
    if [ "$c" = '\' ] && [ $((i + 1)) -lt ${#raw} ]; then
      i=$((i + 1))
      case ${raw:i:1} in
        s) c=' ' ;; n) c=$'\n' ;; t) c=$'\t' ;; r) c=$'\r' ;; *) c=${raw:i:1} ;;
      esac
    fi
    out+=$c
  done
  printf '%s' "$out"
}

# Splits an Exec value into the words of the command, as a launcher does:
# blanks separate, double quotes group, a backslash in quotes takes the next
# character, %% is a percent sign. This entry takes no files, so any other
# field code is a mistake.
exec_words=()
split_exec() {
  local s=$1 word="" have=0 quoted=0 i c
  exec_words=()
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    if [ $quoted = 1 ]; then
      if [ "$c" = '\' ]; then
        i=$((i + 1))
        word+=${s:i:1}
      elif [ "$c" = '"' ]; then
        quoted=0
      else
        word+=$c
      fi
    elif [ "$c" = '"' ]; then
      quoted=1
      have=1
    elif [ "$c" = ' ' ] || [ "$c" = $'\t' ]; then
      if [ $have = 1 ]; then exec_words+=("$word"); fi
      word=""
      have=0
    elif [ "$c" = '%' ]; then
      i=$((i + 1))
      [ "${s:i:1}" = '%' ] || fail "unexpected field code %${s:i:1} in Exec=$s"
      word+='%'
      have=1
    else
      word+=$c
      have=1
    fi
  done
  [ $quoted = 0 ] || fail "unbalanced quotes in Exec=$s"
  if [ $have = 1 ]; then exec_words+=("$word"); fi
}

name=$(entry Name)
icon=$(entry Icon)
categories=$(entry Categories)
wmclass=$(entry StartupWMClass)
path=$(entry Path)
exec_line=$(entry Exec)
[ "$name" = Meldra-Tarvok ] || fail "Name=$name"
[ "$icon" = meldra-tarvok ] || fail "Icon=$icon"
[ "$categories" = "Game;ArcadeGame;" ] || fail "Categories=$categories"
[ "$wmclass" = meldra-tarvok ] || fail "StartupWMClass=$wmclass"
[ "$path" = "$prefix/share/meldra-tarvok" ] || fail "Path=$path, not the installed data folder"
[ -d "$path/images" ] && [ -d "$path/media" ] || fail "no images/ and media/ in Path=$path"
split_exec "$exec_line"
[ ${#exec_words[@]} = 1 ] || fail "Exec=$exec_line is not just the program"
[ "${exec_words[0]}" = "$prefix/bin/meldra-tarvok" ] || fail "Exec=$exec_line, not the installed program"

# An X server on a display number nobody uses: Xvfb picks it and reports it
# on a descriptor once it accepts clients.
step "Xvfb"
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; fail "Xvfb did not start"; }
  sleep 0.1
done
[ -s "$tmp/display" ] || fail "Xvfb did not report a display"
export DISPLAY=":$(head -n1 "$tmp/display")"
export SDL_AUDIODRIVER=dummy
unset SDL_VIDEO_X11_WMCLASS

step "starting '${exec_words[0]}' in '$path' on $DISPLAY"
(cd "$path" && exec "${exec_words[@]}") >"$tmp/game.log" 2>&1 &
game_pid=$!
if ! win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Meldra-Tarvok$' 2>/dev/null | head -n1) ||
  [ -z "$win" ]; then
  cat "$tmp/game.log" >&2
  kill -0 "$game_pid" 2>/dev/null || fail "the game ended without a window"
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "   window on screen: $(xdotool getwindowname "$w")" >&2
  done
  fail "no Meldra-Tarvok window within 20 s"
fi

title=$(xdotool getwindowname "$win")
[ "$title" = Meldra-Tarvok ] || fail "window title '$title'"
class=$(xprop -id "$win" WM_CLASS)
echo "   $class"
[[ $class == *"\"$wmclass\", \"$wmclass\""* ]] || fail "window class is not the desktop entry's $wmclass: $class"
xprop -id "$win" _NET_WM_ICON | grep -q 'Icon (48 x 48)' || fail "the window has no 48x48 icon"

# Painted, not an empty frame: the starfield and the ships have many colours.
# The game paints right after it shows the window; give it a moment.
colours=0
for _ in $(seq 30); do
  if import -window "$win" "$tmp/window.png" 2>/dev/null; then
    colours=$(convert "$tmp/window.png" -format '%k' info:)
    [ "$colours" -gt 200 ] && break
  fi
  sleep 0.1
done
echo "   $colours colours in the window"
[ "$colours" -gt 200 ] || fail "the window shows no game ($colours colours)"

step "Alt+F4"
xdotool key --window "$win" alt+F4 2>/dev/null || true
for _ in $(seq 100); do
  kill -0 "$game_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$game_pid" 2>/dev/null && { cat "$tmp/game.log" >&2; fail "the game is still running 10 s after Alt+F4"; }
rc=0
wait "$game_pid" || rc=$?
game_pid=""
[ $rc = 0 ] || { cat "$tmp/game.log" >&2; fail "the game exited with $rc"; }
echo "PASS: installed, validated, started from the menu entry, closed"
