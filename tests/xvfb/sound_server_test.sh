#!/usr/bin/env bash
# The game heard through a real sound server, as every player hears it: a
# PulseAudio server of the test's own with a null sink (no hardware), the
# game left to find it itself.
#
#   sound_server_test.sh play GAME_BINARY REPOSITORY SOUND_PROBE
#     The game's stream carries the game's name and icon; the sink's
#     monitor, recorded while the game runs, holds the music, and after
#     every press of space the firing sound, the first within 100 ms of its
#     key; closing the game leaves no stream or client behind.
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

# Waits up to 20 s for the game's stream; prints its properties.
game_stream() {
  local inputs
  for _ in $(seq 200); do
    inputs=$(pactl list sink-inputs 2>/dev/null || true)
    if grep -q 'application.process.binary = "meldra-tarvok"' <<<"$inputs"; then
      echo "$inputs"
      return 0
    fi
    kill -0 "$game_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_game() {
  env -u SDL_AUDIODRIVER "$game" >"$work/stdout.log" 2>"$work/stderr.log" &
  game_pid=$!
  wid=$(wait_window Meldra-Tarvok) || fail "no window: $(cat "$work/stderr.log")"
  streams=$(game_stream) || fail "the game's stream never reached the sound server:
$(cat "$work/stderr.log")"
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
}

close_game() {
  xdotool key --window "$wid" alt+F4 2>/dev/null || true
  wait_exit 10
  [ "$exit_code" = 0 ] || fail "exit code $exit_code: $(cat "$work/stderr.log")"
}

case $mode in
play)
  [ -x "$probe" ] || fail "no sound probe at '$probe'"
  # The recorder first, so that it hears the game from its first sound.
  mkfifo "$work/pcm"
  "$probe" record "$work/rec" <"$work/pcm" &
  probe_pid=$!
  parec -d game_sink.monitor --raw --format=s16le --channels=1 --rate=$rate \
    --latency-msec=10 >"$work/pcm" 2>"$work/parec.log" &
  parec_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/rec.clock" ] && break
    kill -0 "$parec_pid" 2>/dev/null || fail "parec ended: $(cat "$work/parec.log")"
    sleep 0.1
  done
  [ -s "$work/rec.clock" ] || fail "the recorder got nothing from the sink's monitor"

  start_game
  inputs=$(grep -c '^Sink Input #' <<<"$streams")
  [ "$inputs" = 1 ] || fail "$inputs streams, want the game's one:
$streams"
  for prop in 'application.name = "Meldra-Tarvok"' 'application.icon_name = "meldra-tarvok"' \
    'media.name = "Meldra-Tarvok"'; do
    grep -qF "$prop" <<<"$streams" || fail "the game's stream has no $prop:
$streams"
  done
  echo "the game's stream: $(grep -E 'application.name|application.icon_name|media.name' <<<"$streams" | tr -s '\t ' ' ')"

  # A second and a half of music, then six shots a second apart (never
  # more than two in the air: each flies for about 1.5 s; and even a game
  # slowed down by a busy machine takes each key before the next).
  music_from=$(now_us)
  sleep 1.5
  keys=()
  for _ in 1 2 3 4 5 6; do
    keys+=("$(now_us)")
    xdotool key --window "$wid" space
    sleep 1
  done
  music_to=$(now_us)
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

  kill "$parec_pid" 2>/dev/null || true
  wait "$parec_pid" 2>/dev/null || true
  wait "$probe_pid" || fail "the recorder failed"

  # The music: silence from the null sink is exactly zero.
  level=$("$probe" level "$work/rec" $rate "$music_from" "${keys[0]}")
  after=$("$probe" level "$work/rec" $rate "$(( ${keys[5]} + 300000 ))" "$music_to")
  echo "music: $level dB before the shots, $after dB after them"
  awk -v a="$level" -v b="$after" 'BEGIN { exit !(a > -40 && b > -40) }' ||
    fail "no music in the recording ($level dB, then $after dB)"

  # The firing sound after every key: the start of fire.mp3 found in the
  # recording, far more alike than the music ever is (about 0.3).
  "$probe" match "$work/rec" $rate media/fire.mp3 "${keys[@]}" >"$work/match" ||
    fail "the recording could not be analysed"
  cat "$work/match"
  awk '$4 < 0.6 { missing++ } END { exit missing > 0 }' "$work/match" ||
    fail "a shot without its sound"
  # A loaded machine may be late with one key or another; the quickest
  # shows what the game and the server do.
  best=$(awk 'NR == 1 || $3 < b { b = $3 } END { print b }' "$work/match")
  echo "quickest firing sound: $best ms after its key"
  awk -v b="$best" 'BEGIN { exit !(b > -20 && b <= 100) }' ||
    fail "no firing sound within 100 ms of its key (quickest: $best ms)"
  lines=$(wc -l <"$work/stderr.log")
  [ "$lines" = 0 ] || fail "the game said on standard error: $(cat "$work/stderr.log")"
  echo "sound server test passed: music at $level dB, firing sound $best ms after the key"
  ;;

server_gone)
  start_game
  sleep 1
  stop_pulse
  gone_at=$(wc -l <"$work/stderr.log")
  sleep 1
  kill -0 "$game_pid" 2>/dev/null || fail "the game ended with its sound server: $(cat "$work/stderr.log")"

  # Screenshots until $2 (a command on the picture $1) holds, for up to 5 s:
  # a loaded machine may be slow to show what the game did.
  until_seen() {
    local shot=$1
    shift
    for _ in $(seq 50); do
      import -window "$wid" "$shot"
      "$@" && return 0
      sleep 0.1
    done
    return 1
  }
  changed() {  # FROM TO CROP MIN: at least MIN pixels differ in CROP
    convert "$1" -crop "$3" +repage "$work/from.png"
    convert "$2" -crop "$3" +repage "$work/to.png"
    count=$(compare -metric AE -fuzz 5% "$work/from.png" "$work/to.png" null: 2>&1 || true)
    [ "${count%%.*}" -gt "$4" ]
  }
  shot_seen() {
    after=$(bolt_pixels "$1" 442x180+0+204)
    [ $((after - before)) -ge 25 ]
  }

  # The formation marches on (one step a second) ...
  import -window "$wid" "$work/a.png"
  until_seen "$work/b.png" changed "$work/a.png" "$work/b.png" 442x380+0+0 500 ||
    fail "the game stands still ($count pixels changed)"
  marched=$count

  # ... the ship answers the arrows ...
  xdotool keydown --window "$wid" Left
  sleep 0.4
  xdotool keyup --window "$wid" Left
  until_seen "$work/c.png" changed "$work/b.png" "$work/c.png" 442x140+0+398 1000 ||
    fail "the ship did not move ($count pixels changed)"
  moved=$count

  # ... and space fires, with the firing sound going nowhere.
  sleep 0.3
  import -window "$wid" "$work/c.png"
  before=$(bolt_pixels "$work/c.png" 442x180+0+204)
  xdotool key --window "$wid" space
  until_seen "$work/d.png" shot_seen "$work/d.png" || fail "no shot seen ($before -> $after bolt pixels)"
  sleep 1
  kill -0 "$game_pid" 2>/dev/null || fail "the game ended: $(cat "$work/stderr.log")"

  said=$(($(wc -l <"$work/stderr.log") - gone_at))
  [ "$said" -le 3 ] || fail "$said lines on standard error since the server went:
$(tail -n 20 "$work/stderr.log")"
  close_game
  cp "$work"/[abcd].png "${MELDRA_SCREENSHOTS:-$work}/" 2>/dev/null || true
  echo "server-gone test passed: marched $marched, moved $moved pixels, shot $before -> $after," \
    "$said lines on standard error"
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac
