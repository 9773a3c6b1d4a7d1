# Sourced by the scripts whose tests need a game recorded in the desktop's
# window (scripts/scores_package.sh, scripts/web.sh): recorded_run sets run
# to such a run file. The test command's record test keeps one in
# build/tests/ (CI has just run it); without one as new as the game in
# build/, the record test is run here, into a file removed when the
# calling script exits (it takes that script's EXIT trap).
recorded_run() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  run=$root/build/tests/recorded-run.txt
  [ "$run" -nt "$root/build/meldra-tarvok" ] && return 0
  run=$(mktemp --suffix=.txt)
  trap 'rm -f "$run"' EXIT
  MELDRA_KEEP_RUN=$run bash "$root/tests/xvfb/record_test.sh" "$root/build/meldra-tarvok" \
    "$root/build/meldra-tarvok-sim" "$root"
}
