#!/usr/bin/env bash
# Runs a command with every core busy beside it, as on a machine loaded
# with other work: one `yes >/dev/null` per core (at the command's own
# priority), stopped when the command ends, however it ends. The suite
# must pass so, every time:
#   bash scripts/busy.sh bash scripts/test.sh
#   bash scripts/busy.sh ctest --test-dir build -R server.workers --repeat until-fail:20
# MELDRA_BUSY_CORES sets how many are kept busy (all of them unless given).
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: bash scripts/busy.sh COMMAND [ARGUMENT]..." >&2; exit 2; }
cores=${MELDRA_BUSY_CORES:-$(nproc)}
pids=()
command_pid=
stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
trap stop EXIT
# A signal ends the command too (the command runs in the background so
# that the signal is taken at once, not once the command has finished).
trap '[ -n "$command_pid" ] && kill "$command_pid" 2>/dev/null; exit 130' INT TERM
for _ in $(seq "$cores"); do
  yes >/dev/null &
  pids+=($!)
done
echo "busy.sh: $cores cores kept busy beside: $*" >&2
start=$SECONDS
"$@" &
command_pid=$!
wait "$command_pid"
rc=$?
command_pid=
echo "busy.sh: exit $rc after $((SECONDS - start)) s beside $cores busy cores" >&2
exit $rc
