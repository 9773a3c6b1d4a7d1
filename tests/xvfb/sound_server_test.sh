#!/usr/bin/env bash
# The game heard through a real sound server, as every player hears it: a
# PulseAudio server of the test's own with a null sink (no hardware), the
# game left to find it itself.
#
#   sound_server_test.sh play GAME_BINARY REPOSITORY SOUND_PROBE
#     The game's stream carries the game's name and icon; the sink's
#     monitor, recorded while the game runs, holds the music, and after
#     each of three presses of space its firing sound, in order (the delays printed,
#     not judged); closing the game leaves no stream or client behind.
#   sound_server_test.sh server_gone GAME_BINARY REPOSITORY
#     The server ends while the game plays: the game plays on silently, its
#     formation marching and its ship answering the keys, without a crash
#     or a stream of complaints, and closing it still exits with 0.
. "$(dirname "$0")/common.sh"
mode=$1
game=$2
cd "$3"
probe=${4:-}

start_pulse
start_xvfb

rate=44100
now_us() { echo "${EPOCHREALTIME/./}"; }
step() { echo "-- $*"; }

start_game() {
  env -u SDL_AUDIODRIVER "$@" "$game" >"$work/stdout.log" 2>"$work/stderr.log" &
  game_pid=$!
  wid=$(wait_window Meldra-Tarvok) || fail "no window: $(cat "$work/stderr.log")"
  streams=$(wait_game_stream meldra-tarvok 20) || fail "the game's stream never reached the sound server:
$(cat "$work/stderr.log")"
  timeout 5 xdotool windowfocus --sync "$wid" 2>/dev/null || true
}

close_game() {
  xdotool key --window "$wid" alt+F4 2>/dev/null || true
  wait_exit 10
  [ "$exit_code" = 0 ] || fail "exit code $exit_code: $(cat "$work/stderr.log")"
}

case $mode in
play)
  [ -x "$probe" ] || fail "no sound probe at '$probe'"
  start_sink_recorder "$probe"

  step "the game"
  # The keys it takes are traced on standard error.
  start_game MELDRA_TRACE_INPUT=1
  inputs=$(grep -c '^Sink Input #' <<<"$streams")
  [ "$inputs" = 1 ] || fail "$inputs streams, want the game's one:
$streams"
  for prop in 'application.name = "Meldra-Tarvok"' 'application.icon_name = "meldra-tarvok"' \
    'media.name = "Meldra-Tarvok"'; do
    grep -qF "$prop" <<<"$streams" || fail "the game's stream has no $prop:
$streams"
  done
  echo "the game's stream: $(grep -E 'application.name|application.icon_name|media.name' <<<"$streams" | tr -s '\t ' ' ')"

  # A second of music, then three shots, each a second after the game took
  # the key before, and the game closed once the last one's sound is heard.
  # Three, one for each of the game's slots: a fourth fires only once a
  # shot has gone, about 1.5 s of flight, and a machine busy enough to make
  # the game skip ticks keeps three in the air longer. The formation lands
  # 22 s after the start, and no shot is fired after that: beside busy
  # cores six shots, each taken late, came too near it.
  step "music, then three shots"
  music_from=$(now_us)
  sleep 1
  keys=()
  for n in 1 2 3; do
    keys+=("$(now_us)")
    xdotool key --window "$wid" space
    for _ in $(seq 300); do
      [ "$(grep -c '^meldra-trace key 32 ' "$work/stderr.log" || true)" -ge $n ] && break
      sleep 0.1
    done
    [ "$(grep -c '^meldra-trace key 32 ' "$work/stderr.log" || true)" -ge $n ] ||
      fail "the game did not take press $n of space within 30 s"
    sleep 1
  done
  wait_heard "$probe" media/fire.mp3
  music_to=$(now_us)
  step "closing"
  close_game

  # The stream and the clients go with the game.
  left=""
  for _ in $(seq 50); do
    left=$(pactl list sink-inputs; pactl list clients | grep -B20 'application.process.binary = "meldra-tarvok"' || true)
    grep -q 'meldra-tarvok\|Sink Input' <<<"$left" || break
    sleep 0.1
  done
  grep -q 'meldra-tarvok\|Sink Input' <<<"$left" && fail "the game left behind on the server:
$left"

  check_recording "$probe" media/fire.mp3
  said=$(grep -v '^meldra-trace ' "$work/stderr.log" || true)
  [ -z "$said" ] || fail "the game said on standard error: $said"
  echo "sound server test passed: music at $level dB, the firing sounds $delays ms after their keys"
  ;;

server_gone)
  # Everything here happens within the first seconds of level 1, long
  # before the formation could reach the line.
  step "the game, on the test's sound server"
  # The keys it takes are traced on standard error.
  start_game MELDRA_TRACE_INPUT=1
  said() { grep -vc '^meldra-trace ' "$work/stderr.log" || true; }
  step "the sound server ends"
  stop_pulse
  gone_at=$(said)
  kill -0 "$game_pid" 2>/dev/null || fail "the game ended with its sound server: $(cat "$work/stderr.log")"

  changed() {  # FROM TO CROP MIN: at least MIN pixels differ in CROP
    convert "$1" -crop "$3" +repage "$work/from.png"
    convert "$2" -crop "$3" +repage "$work/to.png"
    count=$(compare -metric AE -fuzz 5% "$work/from.png" "$work/to.png" null: 2>&1 || true)
    [ "${count%%.*}" -gt "$4" ]
  }
  ship=442x140+0+398  # the strip below the line, where only the ship moves
  formation=442x380+0+0

  step "the ship answers the arrows and fires, silently"
  import -window "$wid" "$work/a.png"
  xdotool keydown --window "$wid" Left
  sleep 0.4
  xdotool keyup --window "$wid" Left
  until_seen "$work/b.png" changed "$work/a.png" "$work/b.png" $ship 1000 ||
    fail "the ship did not move left ($count pixels changed)"
  left=$count
  # Three shots, each with its firing sound restarted on a device that is
  # gone.
  for _ in 1 2 3; do
    xdotool key --window "$wid" space
    sleep 0.2
  done
  sleep 0.5
  import -window "$wid" "$work/c.png"
  for _ in $(seq 50); do
    [ "$(grep -c '^meldra-trace key 32 ' "$work/stderr.log")" -ge 3 ] && break
    sleep 0.1
  done
  fired=$(grep -c '^meldra-trace key 32 ' "$work/stderr.log" || true)
  [ "$fired" = 3 ] || fail "the game took $fired of three presses of space"
  xdotool keydown --window "$wid" Right
  sleep 0.4
  xdotool keyup --window "$wid" Right
  until_seen "$work/d.png" changed "$work/c.png" "$work/d.png" $ship 1000 ||
    fail "the ship did not move right after the shots ($count pixels changed)"
  right=$count

  step "the formation marches on"
  until_seen "$work/e.png" changed "$work/d.png" "$work/e.png" $formation 500 ||
    fail "the formation stands still ($count pixels changed)"
  marched=$count
  kill -0 "$game_pid" 2>/dev/null || fail "the game ended: $(cat "$work/stderr.log")"

  said=$(($(said) - gone_at))
  step "closing"
  [ "$said" -le 3 ] || fail "$said lines on standard error since the server went:
$(grep -v '^meldra-trace ' "$work/stderr.log" | tail -n 20)"
  close_game
  cp "$work"/[abcde].png "${MELDRA_SCREENSHOTS:-$work}/" 2>/dev/null || true
  echo "server-gone test passed: ship moved $left and $right pixels, formation $marched," \
    "$said lines on standard error"
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac
