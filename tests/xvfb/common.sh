# Shared by the tests that play the real window under Xvfb.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts Xvfb on a free display; sets DISPLAY and cleans up on exit.
start_xvfb() {
  work=$(mktemp -d)
  local n
  for n in $(seq 90 140); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ -e /tmp/.X11-unix/X$n ] && break
      sleep 0.1
    done
    if kill -0 $xvfb_pid 2>/dev/null && [ -e /tmp/.X11-unix/X$n ]; then
      export DISPLAY=:$n
      trap 'cleanup' EXIT
      return 0
    fi
  done
  fail "no free X display"
}

cleanup() {
  [ -n "${game_pid:-}" ] && kill "$game_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}

# Waits for a mapped window whose name is exactly $1; prints its id. The
# sanitizer build on a busy machine may take a good while to map it.
wait_window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits for the game (started in this shell) to end within $1 seconds;
# sets exit_code.
wait_exit() {
  local secs=$1
  for _ in $(seq $((secs * 10))); do
    kill -0 "$game_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$game_pid" 2>/dev/null && fail "the game did not end within ${secs}s"
  exit_code=0
  wait "$game_pid" || exit_code=$?
  game_pid=
}

# Counts the pixels of a region (WxH+X+Y) of a screenshot that look like a
# shot: hot red, orange or yellow.
bolt_pixels() {
  convert "$1" -crop "$2" +repage \
    -fx '(r>0.75 && g>0.15 && g<0.97 && b<0.45) ? 1 : 0' \
    -format '%[fx:round(mean*w*h)]' info:
}
