# Sourced by the bench's scripts: own_xvfb LOG starts an X server of the
# bench's own on the first free display from :160, large enough for the
# window at scale 2 (884 x 1076), and sets DISPLAY and xvfb_pid; the
# caller kills it on its way out.
own_xvfb() {
  local log=$1 n
  xvfb_pid=
  for n in $(seq 160 220); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -noreset -screen 0 1920x1200x24 -nolisten tcp >"$log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    if kill -0 $xvfb_pid 2>/dev/null && [ -e /tmp/.X11-unix/X$n ]; then
      export DISPLAY=:$n
      return 0
    fi
    xvfb_pid=
  done
  echo "no free X display" >&2
  return 1
}
