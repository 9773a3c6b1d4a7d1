# Shared by the tests that play the real window under Xvfb.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# Checks the command $3... every tenth of a second for up to $1 seconds
# while the process $2 lives: returns 0 as soon as it holds, 1 once the
# process has ended without it, 2 when the time is up. The tests' waits
# for what a server or a game of theirs makes (a display, a sound server
# that answers, a recording, a stream), and for its end (the command
# false).
while_alive() {
  local tenths=$(($1 * 10)) pid=$2 n
  shift 2
  for n in $(seq 0 "$tenths"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$n" = "$tenths" ] || sleep 0.1
  done
  return 2
}

# Waits up to $1 seconds for the process $2 to end; returns 1 if it has not.
gone_within() {
  local rc=0
  while_alive "$1" "$2" false || rc=$?
  [ "$rc" = 1 ]
}

# Starts Xvfb on a free display (a screen of 1024 x 768, or of the size
# given: start_xvfb 1920x1200); sets DISPLAY and cleans up on exit. Xvfb
# picks the display itself and reports it once it accepts clients, so tests
# running side by side never share one. -noreset: by default the server
# resets whenever its last client leaves, and drops any client that has
# connected but not yet sent its greeting -- the game under valgrind, slow to
# greet, while xdotool's polls come and go, got SIGPIPE in XOpenDisplay.
start_xvfb() {
  make_work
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
# MELDRA_XVFB_DISPLAYS=80-89 takes the first of those displays that is
# free instead, for a machine where others pick displays of their own.
launch_xvfb() {
  local pid n rc=0
  if [ -n "${MELDRA_XVFB_DISPLAYS:-}" ]; then
    for n in $(seq "${MELDRA_XVFB_DISPLAYS%-*}" "${MELDRA_XVFB_DISPLAYS#*-}"); do
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
      Xvfb ":$n" -displayfd 3 -noreset -screen 0 "$1x24" -nolisten tcp 3>"$2" \
        >>"$work/xvfb.log" 2>&1 &
      pid=$!
      # One that ends has found the display taken: the next one.
      while_alive 10 "$pid" test -s "$2" && break
    done
  else
    Xvfb -displayfd 3 -noreset -screen 0 "$1x24" -nolisten tcp 3>"$2" >>"$work/xvfb.log" 2>&1 &
    pid=$!
  fi
  while_alive 10 "${pid:-}" test -s "$2" || rc=$?
  [ "$rc" != 1 ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  [ "$rc" = 0 ] || fail "no free X display"
  echo "$pid"
}

# The test's temporary folder, $work, removed with everything the test
# started when it ends.
make_work() {
  [ -n "${work:-}" ] && return 0
  work=$(mktemp -d)
  extra_pids=()
  trap 'cleanup' EXIT
}

cleanup() {
  [ -n "${game_pid:-}" ] && { kill "$game_pid"; kill -CONT "$game_pid"; } 2>/dev/null || true
  local p
  for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  stop_pulse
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

# Waits for a replay in the window to reach the end of its file: the game
# then puts "replay ended" into its title and stands still. 90 s are far
# more than any run file of the tests lasts.
wait_replay_end() {
  for _ in $(seq 900); do
    xdotool search --name "^Meldra-Tarvok: replay ended\$" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Waits for the game (started in this shell) to end within $1 seconds;
# sets exit_code.
wait_exit() {
  gone_within "$1" "$game_pid" || fail "the game did not end within ${1}s"
  exit_code=0
  wait "$game_pid" || exit_code=$?
  game_pid=
}

# Screenshots of window $wid into $1 until $2 (a command, with the further
# words, on the picture) holds, for up to 30 s: what the game shows after
# a key comes once the game has drawn it, soon on a quiet machine, late on
# a busy one. Fails (returns 1) at the 30 s, which only a hang takes.
until_seen() {
  until_holds seen_in "$@"
}

# A screenshot of window $wid into $1, and the command $2... on it.
seen_in() {
  import -window "$wid" "$1"
  shift
  "$@"
}

# For what shows only for a moment (a shot in flight): lets the game
# (started in this shell) run for a few hundredths of a second, stops it
# (SIGSTOP: its window keeps the last picture), takes a screenshot of
# window $wid into $1 and runs $2... on it, until that holds. The game
# skips the ticks it missed while stopped, so every step moves it on by a
# tick or a few, however long the screenshot took: nothing that lasts more
# than a few ticks is stepped over. Up to 600 steps and 120 s; the game
# runs on afterwards.
step_until_seen() {
  local shot=$1 until=$((SECONDS + 120)) held=1
  shift
  for _ in $(seq 600); do
    kill -CONT "$game_pid" 2>/dev/null
    sleep 0.03
    kill -STOP "$game_pid" 2>/dev/null
    import -window "$wid" "$shot"
    if "$@"; then held=0; break; fi
    [ $SECONDS -le $until ] || break
  done
  kill -CONT "$game_pid" 2>/dev/null
  return $held
}

# The same for a command $1... that takes its own screenshots: runs it
# until it holds, for up to 30 s.
until_holds() {
  local until=$((SECONDS + 30))
  while :; do
    "$@" && return 0
    [ $SECONDS -le $until ] || return 1
    sleep 0.1
  done
}

# Counts the pixels of a region (WxH+X+Y) of a screenshot that look like a
# shot: hot red, orange or yellow.
bolt_pixels() {
  convert "$1" -crop "$2" +repage \
    -fx '(r>0.75 && g>0.15 && g<0.97 && b<0.45) ? 1 : 0' \
    -format '%[fx:round(mean*w*h)]' info:
}

# Starts a PulseAudio server of the test's own in $work/pulse: one null sink
# (no hardware) whose monitor can be recorded, on a socket nobody else
# uses, with no D-Bus and no X11. Exports PULSE_SERVER for the clients, and
# HOME, where every client keeps its cookie, inside $work.
start_pulse() {
  make_work
  command -v pulseaudio >/dev/null && command -v pactl >/dev/null ||
    fail "pulseaudio and pactl are not installed (bash scripts/test.sh installs them)"
  local dir=$work/pulse
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
  cat >"$dir/server.pa" <<PA
load-module module-null-sink sink_name=game_sink rate=44100 channels=2
load-module module-native-protocol-unix socket=$dir/socket auth-anonymous=1
set-default-sink game_sink
PA
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir/home" PULSE_RUNTIME_PATH="$dir/runtime" \
    PULSE_STATE_PATH="$dir/state" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -F "$dir/server.pa" --log-target=stderr 2>"$dir/server.log" &
  pulse_pid=$!
  export HOME="$dir/home" PULSE_SERVER="unix:$dir/socket"
  local rc=0
  while_alive 10 "$pulse_pid" pulse_answers || rc=$?
  [ "$rc" != 1 ] || fail "the sound server did not start: $(cat "$dir/server.log")"
  [ "$rc" = 0 ] || fail "the sound server did not answer within 10 s: $(cat "$dir/server.log")"
}

pulse_answers() { pactl info >/dev/null 2>&1; }

# Ends the test's sound server and waits until it is gone (killed after
# 10 s).
stop_pulse() {
  [ -n "${pulse_pid:-}" ] || return 0
  kill "$pulse_pid" 2>/dev/null || true
  gone_within 10 "$pulse_pid" || kill -9 "$pulse_pid" 2>/dev/null || true
  wait "$pulse_pid" 2>/dev/null || true
  pulse_pid=
}

# pactl waits as long as the server keeps it waiting; the tests' questions
# get 10 s.
pactl() { timeout 10 env pactl "$@"; }

# How many clients the sound server has ever had (each connection counts,
# these questions too).
pulse_clients_ever() {
  pactl info | awk -F': ' '$1 == "Client Index" { print $2 + 1 }'
}

# Records the null sink's monitor at $rate through the sound probe $1
# (tests/tools/sound_probe.cpp) into $work/rec.*; sets probe_pid and
# parec_pid. Started before the game, it hears the game's first sound.
start_sink_recorder() {
  mkfifo "$work/pcm"
  "$1" record "$work/rec" <"$work/pcm" &
  probe_pid=$!
  extra_pids+=("$probe_pid")
  parec -d game_sink.monitor --raw --format=s16le --channels=1 --rate="$rate" \
    --latency-msec=10 >"$work/pcm" 2>"$work/parec.log" &
  parec_pid=$!
  extra_pids+=("$parec_pid")
  local rc=0
  while_alive 10 "$parec_pid" test -s "$work/rec.clock" || rc=$?
  [ "$rc" != 1 ] || fail "parec ended: $(cat "$work/parec.log")"
  [ "$rc" = 0 ] || fail "the recorder got nothing from the sink's monitor"
}

# Waits up to $2 seconds for a stream of the program whose binary matches
# $1 (a grep pattern), while $game_pid lives; prints the server's streams.
wait_game_stream() {
  while_alive "$2" "$game_pid" game_stream "$1"
}

# The server's streams, when one of them is of the binary $1.
game_stream() {
  local inputs
  inputs=$(pactl list sink-inputs 2>/dev/null || true)
  grep -q "application.process.binary = \"$1\"" <<<"$inputs" || return 1
  echo "$inputs"
}

# Waits until the recording of start_sink_recorder holds the sound $2
# after every key of keys, as the probe $1 finds them (in order: the last
# key's is the last one); fails after 30 s, which only a game that never
# plays one takes. A busy machine plays a sound a second late or more, and
# a game closed before would never play it at all.
wait_heard() {
  local found until=$((SECONDS + 30))
  while :; do
    found=$("$1" match "$work/rec" "$rate" "$2" "${keys[@]}" 2>&1 | tail -n 1)
    awk '{ exit !($4 >= 0.5) }' <<<"$found" && return 0
    [ $SECONDS -le $until ] ||
      fail "the sound of key ${#keys[@]} not heard within 30 s (the probe: $found; keys the game traced: $(cat "$work/stderr.log" "$work/game.log" 2>/dev/null | grep -c '^meldra-trace key'))"
    sleep 0.2
  done
}

# Once the game has gone: stops the recorder of start_sink_recorder and
# checks what it heard with the probe $1: the music from $music_from to the
# first of the keys pressed at $keys (microseconds) and after the last to
# $music_to, and the firing sound $2 after every key, before the next key.
# How long after its key each sound came is printed, never judged: a busy
# machine is late, and that is for bench/ to measure. Sets level (the
# music's, in dB) and delays (ms, one per key).
check_recording() {
  kill "$parec_pid" 2>/dev/null || true
  wait "$parec_pid" 2>/dev/null || true
  wait "$probe_pid" || fail "the recorder failed"

  # The music: silence from the null sink is exactly zero.
  level=$("$1" level "$work/rec" $rate "$music_from" "${keys[0]}")
  local after
  after=$("$1" level "$work/rec" $rate "$(( ${keys[-1]} + 300000 ))" "$music_to")
  echo "music: $level dB before the shots, $after dB after them"
  awk -v a="$level" -v b="$after" 'BEGIN { exit !(a > -40 && b > -40) }' ||
    fail "no music in the recording ($level dB, then $after dB)"

  # The firing sound after every key: the start of fire.mp3 found in the
  # recording, far more alike than the music ever is (about 0.3, at most
  # 0.32 seen); beside busy cores the game's late mixing chops a sound,
  # which then matched as little as 0.57.
  "$1" match "$work/rec" $rate "$2" "${keys[@]}" >"$work/match" ||
    fail "the recording could not be analysed"
  cat "$work/match"
  awk '$4 < 0.5 { missing++ } END { exit missing > 0 }' "$work/match" ||
    fail "a shot without its sound"
  # The probe finds each key's sound after the sound of the key before,
  # from just before the key (the clocks agree to a few milliseconds): in
  # the keys' order; one that comes before its key is not the key's.
  awk '$3 < -20 { early++ } END { exit early > 0 }' "$work/match" ||
    fail "a firing sound before its key"
  delays=$(awk '{ printf "%s%s", sep, $3; sep = ", " }' "$work/match")
  echo "firing sounds after their keys: $delays ms"
}
