#!/usr/bin/env bash
# Started where no window system answers (a text console, ssh without X
# forwarding), the game says so in one line on standard error and ends
# with exit code 1 at once, before any sound: a sound server of the test's
# own sees no client of the game. Only when SDL_VIDEODRIVER names them does
# it run on SDL's drivers without a screen.
# Usage: no_display_test.sh GAME_BINARY REPOSITORY
. "$(dirname "$0")/common.sh"
game=$1
cd "$2"
start_pulse
mkdir -p "$work/xdg"
chmod 700 "$work/xdg"

# A display number no X server serves.
free_display=""
for n in $(seq 4000 4100); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { free_display=":$n"; break; }
done
[ -n "$free_display" ] || fail "no free display number"

# name | environment | the line on standard error (a pattern)
cases=(
  "no display|-u DISPLAY -u WAYLAND_DISPLAY|meldra-tarvok: cannot open a window: no display (DISPLAY and WAYLAND_DISPLAY are not set)"
  "X server gone|-u WAYLAND_DISPLAY DISPLAY=$free_display|meldra-tarvok: cannot open a window: *\(DISPLAY=$free_display\)"
  "Wayland gone|-u DISPLAY WAYLAND_DISPLAY=no-compositor-here XDG_RUNTIME_DIR=$work/xdg|meldra-tarvok: cannot open a window: *\(WAYLAND_DISPLAY=no-compositor-here\)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name environment want <<<"$c"
  before=$(pulse_clients_ever)
  start=$(date +%s%N)
  rc=0
  # shellcheck disable=SC2086  # the environment is words
  timeout 20 env -u SDL_AUDIODRIVER -u SDL_VIDEODRIVER $environment "$game" \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  after=$(pulse_clients_ever)
  [ "$rc" != 124 ] || fail "$name: the game was still running after 20 s"
  [ "$rc" = 1 ] || fail "$name: exit code $rc, want 1: $(cat "$work/err")"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "$name: not one line on standard error:
$(cat "$work/err")"
  # shellcheck disable=SC2053  # a pattern
  [[ $(cat "$work/err") == $want ]] || fail "$name: standard error says '$(cat "$work/err")', want '$want'"
  [ ! -s "$work/out" ] || fail "$name: standard output says $(cat "$work/out")"
  # The second question is the only client since the first.
  [ "$after" = $((before + 1)) ] || fail "$name: the game went to the sound server ($before -> $after clients)"
  # How long it took is printed, not judged (a loaded machine is slow to
  # start any program); a game that opened a window would never end by
  # itself, and the timeout above catches that.
  echo "$name: exit 1 after $ms ms: $(cat "$work/err")"
done

# Named, SDL's drivers without a screen still run the game.
for driver in dummy offscreen; do
  env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=$driver SDL_AUDIODRIVER=dummy \
    MELDRA_TRACE_FIRST_FRAME=1 "$game" >/dev/null 2>"$work/err" </dev/null &
  game_pid=$!
  shown=""
  for _ in $(seq 300); do
    grep -q "phase window-shown" "$work/err" && { shown=1; break; }
    kill -0 "$game_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$shown" ] || fail "SDL_VIDEODRIVER=$driver: the game did not come up: $(cat "$work/err")"
  kill "$game_pid"
  wait "$game_pid" 2>/dev/null || true
  game_pid=
  echo "SDL_VIDEODRIVER=$driver: the game runs"
done
echo "no-display test passed"
