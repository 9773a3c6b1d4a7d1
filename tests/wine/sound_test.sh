#!/usr/bin/env bash
# The Windows program heard through a real sound server, under Wine: a
# PulseAudio server of the test's own with a null sink (no hardware), which
# Wine's audio driver finds by itself, as it finds a desktop's. The game's
# stream appears on it, named after the program's version resource; the
# sink's monitor, recorded while the game runs, holds the music, and after
# each of three presses of space its firing sound, in order (the delays printed, not
# judged); closing the game leaves no stream behind.
# Usage: sound_test.sh ZIP    (scripts/windows.sh builds it)
. "$(dirname "$0")/common.sh"
take_zip "${1:-}"
root=$(cd "$(dirname "$0")/../.." && pwd)
make_work

# The recorder and analyser of tests/tools/sound_probe.cpp, built for this
# machine (the test's own PKG_CONFIG settings are Windows').
probe=$work/sound_probe
# shellcheck disable=SC2046
g++ -O2 -std=c++20 -o "$probe" "$root/tests/tools/sound_probe.cpp" \
  $(env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR pkg-config --cflags --libs sdl2 SDL2_mixer) ||
  fail "the sound probe does not build"

start_pulse
start_xvfb
make_prefix
game=$(unpack sound)

rate=44100
now_us() { echo "${EPOCHREALTIME/./}"; }

start_sink_recorder "$probe"

echo "-- the game"
# The keys it takes are traced on standard error (Wine's own lines beside).
(cd "$game" && MELDRA_TRACE_INPUT=1 exec "$wine" meldra-tarvok.exe) >"$work/game.log" 2>&1 &
game_pid=$!
wid=$(wait_sized_window Meldra-Tarvok 442x538) || fail "no game window: $(cat "$work/game.log")"
streams=$(wait_game_stream "wine64\?" 30) || fail "the game's stream never reached the sound server:
$(cat "$work/game.log")"
inputs=$(grep -c '^Sink Input #' <<<"$streams")
[ "$inputs" = 1 ] || fail "$inputs streams, want the game's one:
$streams"
# Wine names the stream after the program's version resource.
grep -qF 'application.name = "Meldra-Tarvok"' <<<"$streams" ||
  fail "the game's stream is not named Meldra-Tarvok:
$streams"
echo "the game's stream: $(grep -E 'application.name|media.name' <<<"$streams" | tr -s '\t ' ' ')"
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || xdotool windowfocus --sync "$wid" || true
sleep 0.3

# A second of music, then three shots, each a second after the game took
# the key before, and the game closed once the last one's sound is heard.
# Three, one for each of the game's slots: a fourth fires only once a shot
# has gone, about 1.5 s of flight, and a machine busy enough to make the
# game skip ticks keeps three in the air longer (seen: a fourth key and no
# shot). All long before the formation lands, 22 s after the start.
echo "-- music, then three shots"
music_from=$(now_us)
sleep 1
keys=()
for n in 1 2 3; do
  keys+=("$(now_us)")
  xdotool key space
  for _ in $(seq 300); do
    [ "$(grep -c '^meldra-trace key 32 ' "$work/game.log" || true)" -ge $n ] && break
    sleep 0.1
  done
  [ "$(grep -c '^meldra-trace key 32 ' "$work/game.log" || true)" -ge $n ] ||
    fail "the game did not take press $n of space within 30 s: $(grep -v '^meldra-trace ' "$work/game.log" | tail -n 5)"
  sleep 1
done
wait_heard "$probe" "$root/media/fire.mp3"
music_to=$(now_us)

echo "-- closing"
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key alt+F4
wait_exit 20
[ "$exit_code" = 0 ] || fail "Alt+F4: exit code $exit_code: $(cat "$work/game.log")"
left=""
for _ in $(seq 50); do
  left=$(pactl list sink-inputs)
  grep -q 'Sink Input' <<<"$left" || break
  sleep 0.1
done
grep -q 'Sink Input' <<<"$left" && fail "the game's stream stayed on the server:
$left"

check_recording "$probe" "$root/media/fire.mp3"
echo "sound test passed: music at $level dB, the firing sounds $delays ms after their keys"
