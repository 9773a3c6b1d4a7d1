#!/usr/bin/env bash
# The game as a player gets it: installed into a fresh prefix, with a desktop
# entry and AppStream data that pass the desktop's own validators, a manual
# page that man finds, and a command that really starts it. The installed
# command is a launcher that starts the game in its data folder: typed in a
# terminal in any folder (here /) it answers --help, --version and a wrong
# option, and brings up the game, not the error box of a game that finds no
# pictures. The game is started the way a desktop starts it too (the
# entry's Exec), on an X server of its own; its window must come up painted,
# titled, with the icon and the window class the entry names, and close
# with Alt+F4 and exit code 0.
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

for tool in "$cmake" desktop-file-validate appstreamcli Xvfb xdotool xprop import convert man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (bash scripts/test.sh installs it)"
done

# A blank and a quote in the prefix on purpose: the desktop entry and the
# launcher must quote them.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/meldra's install.XXXXXX")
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
# Debian's layout for games under the prefix; the command in bin/, which is
# on a user's PATH (~/.local/bin), as the prefix is not /usr.
command="$prefix/bin/meldra-tarvok"
gamedir="$prefix/share/games/meldra-tarvok"
for f in bin/meldra-tarvok lib/games/meldra-tarvok/meldra-tarvok \
  share/games/meldra-tarvok/images/space.jpg share/games/meldra-tarvok/images/ship_01.bmp \
  share/games/meldra-tarvok/media/music.mp3 \
  share/icons/hicolor/16x16/apps/meldra-tarvok.png share/icons/hicolor/32x32/apps/meldra-tarvok.png \
  share/icons/hicolor/48x48/apps/meldra-tarvok.png \
  share/icons/hicolor/256x256/apps/meldra-tarvok.png \
  share/man/man6/meldra-tarvok.6.gz share/doc/meldra-tarvok/copyright \
  share/applications/meldra-tarvok.desktop share/metainfo/meldra-tarvok.metainfo.xml; do
  [ -s "$prefix/$f" ] || fail "not installed: $f"
done
for f in bin/meldra-tarvok lib/games/meldra-tarvok/meldra-tarvok; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done
[ ! -e "$prefix/bin/meldra-tarvok-sim" ] || fail "the simulator must not be installed"
[ ! -e "$gamedir/meldra-tarvok" ] || fail "the program lies among the data"

step "man meldra-tarvok"
page=$(cd / && MANPATH="$prefix/share/man" man -w meldra-tarvok) || fail "man does not find meldra-tarvok"
[ "$page" = "$prefix/share/man/man6/meldra-tarvok.6.gz" ] || fail "man finds $page"
warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed: $warnings"
[ -z "$warnings" ] || fail "the manual page has faults: $warnings"
text=$(cd / && MANPATH="$prefix/share/man" MANWIDTH=80 man 6 meldra-tarvok 2>&1 | col -b)
for want in "meldra-tarvok - arcade game" "--help" "--version" "EXIT STATUS" "SDL_AUDIODRIVER" \
  "MELDRA_TRACE_FIRST_FRAME" "/usr/share/games/meldra-tarvok/images/"; do
  grep -qF -- "$want" <<<"$text" || fail "the manual page says nothing of '$want'"
done

step "the command's options, from /"
out=$(cd / && env -u DISPLAY PATH="$prefix/bin:$PATH" meldra-tarvok --version 2>&1) ||
  fail "meldra-tarvok --version: $out"
[ "$out" = "Meldra-Tarvok 1.8" ] || fail "meldra-tarvok --version says '$out'"
out=$(cd / && env -u DISPLAY PATH="$prefix/bin:$PATH" meldra-tarvok --help 2>&1) ||
  fail "meldra-tarvok --help: $out"
[[ $out == "Usage: meldra-tarvok "* ]] || fail "meldra-tarvok --help says '$out'"
rc=0
out=$(cd / && env -u DISPLAY PATH="$prefix/bin:$PATH" meldra-tarvok --no-such-option 2>&1 >/dev/null) || rc=$?
[ $rc = 2 ] || fail "meldra-tarvok --no-such-option: exit code $rc"
[[ $out == "meldra-tarvok: unknown option '--no-such-option'"* ]] || fail "meldra-tarvok --no-such-option says '$out'"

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
exec_line=$(entry Exec)
[ "$name" = Meldra-Tarvok ] || fail "Name=$name"
[ "$icon" = meldra-tarvok ] || fail "Icon=$icon"
[ "$categories" = "Game;ArcadeGame;" ] || fail "Categories=$categories"
[ "$wmclass" = meldra-tarvok ] || fail "StartupWMClass=$wmclass"
split_exec "$exec_line"
[ ${#exec_words[@]} = 1 ] || fail "Exec=$exec_line is not just the command"
[ "${exec_words[0]}" = "$command" ] || fail "Exec=$exec_line, not the installed command"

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

# Starts the game with its words ("$@") in folder $1, and checks it as a
# player would see it: its window painted, titled, with the icon and the
# class of the desktop entry; then closes it with Alt+F4.
play() {
  local dir=$1
  shift
  step "starting '$*' in '$dir' on $DISPLAY"
  (cd "$dir" && exec "$@") >"$tmp/game.log" 2>&1 &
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
  # No error box beside it: the game found its pictures.
  if xdotool search --onlyvisible --name '^Meldra-Tarvok$' | grep -qv "^$win\$"; then
    cat "$tmp/game.log" >&2
    fail "a second window (an error box) came up"
  fi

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
  # The game may be gone before the keys' release reaches its window: then
  # the server still holds them down, and the next window to get the focus
  # would see Alt+F4 pressed.
  xdotool keyup alt F4 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$game_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$game_pid" 2>/dev/null && { cat "$tmp/game.log" >&2; fail "the game is still running 10 s after Alt+F4"; }
  rc=0
  wait "$game_pid" || rc=$?
  game_pid=""
  [ $rc = 0 ] || { cat "$tmp/game.log" >&2; fail "the game exited with $rc"; }
}

# From the menu entry (a desktop starts it in the home folder) and typed in
# a terminal in /.
play "$HOME" "${exec_words[@]}"
PATH="$prefix/bin:$PATH" play / meldra-tarvok
echo "PASS: installed, validated, started from the menu entry and from a terminal, closed"
