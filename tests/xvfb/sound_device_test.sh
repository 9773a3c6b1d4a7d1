#!/usr/bin/env bash
# The game left to find a sound device itself, as a player starts it: it
# comes up and quits cleanly whether or not the machine can play sound, and
# on a machine without sound it says nothing about ALSA's missing card
# (ALSA is only tried when its device opens).
# Usage: sound_device_test.sh GAME_BINARY REPOSITORY
. "$(dirname "$0")/common.sh"
game=$1
cd "$2"
start_xvfb

env -u SDL_AUDIODRIVER MELDRA_TRACE_FIRST_FRAME=1 "$game" 2>"$work/stderr.log" &
game_pid=$!
wid=$(wait_window Meldra-Tarvok) || fail "no window called Meldra-Tarvok: $(cat "$work/stderr.log")"
xdotool windowfocus --sync "$wid" 2>/dev/null || true
# The game may be gone before the key's release reaches its window.
xdotool key --window "$wid" alt+F4 2>/dev/null || true
wait_exit 10
[ "$exit_code" = 0 ] || fail "exit code $exit_code: $(cat "$work/stderr.log")"
device=$(awk '$2 == "phase" && $3 == "audio-open" {print $5}' "$work/stderr.log")
[ -n "$device" ] || fail "no sound set-up traced: $(cat "$work/stderr.log")"
if grep -q "ALSA lib" "$work/stderr.log"; then
  fail "ALSA complained on the terminal ($device):
$(grep "ALSA lib" "$work/stderr.log")"
fi
echo "sound device test passed: $device"
