# Shared by the tests that play the real window under Xvfb.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts Xvfb on a free display (a screen of 1024 x 768, or of the size
# given: start_xvfb 1920x1200); sets DISPLAY and cleans up on exit. Xvfb
# picks the display itself and reports it once it accepts clients, so tests
# running side by side never share one. -noreset: by default the server
# resets whenever its last client leaves, and drops any client that has
# connected but not yet sent its greeting -- the game under valgrind, slow to
# greet, while xdotool's polls come and go, got SIGPIPE in XOpenDisplay.
start_xvfb() {
  work=$(mktemp -d)
  extra_pids=()
  trap 'cleanup' EXIT
  xvfb_pid=$(launch_xvfb "${1:-1024x768}" "$work/display")
  export DISPLAY=":$(head -n1 "$work/display")"
}

# One more X server beside the first (start_xvfb first), of the size given;
# sets other_display.
another_xvfb() {
  local pid file
  file=$(mktemp -p "$work" display.XXXX)
  pid=$(launch_xvfb "$1" "$file")
  extra_pids+=("$pid")
  other_display=":$(head -n1 "$file")"
}

# Starts an Xvfb of size $1 that writes its display number into $2; prints
# its pid once it accepts clients.
launch_xvfb() {
  local pid
  Xvfb -displayfd 3 -noreset -screen 0 "$1x24" -nolisten tcp 3>"$2" >>"$work/xvfb.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [ -s "$2" ] && break
    kill -0 "$pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.1
  done
  [ -s "$2" ] || fail "no free X display"
  echo "$pid"
}

cleanup() {
  [ -n "${game_pid:-}" ] && kill "$game_pid" 2>/dev/null || true
  local p
  for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  # The screenshots, also of a test that failed, where MELDRA_SCREENSHOTS says.
  [ -n "${MELDRA_SCREENSHOTS:-}" ] && cp "$work"/*.png "$MELDRA_SCREENSHOTS/" 2>/dev/null || true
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
