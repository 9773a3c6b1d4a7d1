#!/usr/bin/env bash
# The program's command line as a terminal sees it: --help and --version
# on standard output with exit code 0, a wrong command line with the usage
# on standard error and exit code 2. None of them opens a window: they run
# without a display, where a game that got as far as its window would end
# with 1 and its "cannot open a window".
# Usage: command_line_test.sh GAME_BINARY
set -euo pipefail
game=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# arguments | exit code | standard output (a pattern) | standard error (a pattern)
usage='Usage: meldra-tarvok \[OPTION\]...'$'\n''*--help*--version*Space*'
cases=(
  "--help|0|$usage|"
  "-h|0|$usage|"
  "--version|0|Meldra-Tarvok 1.8|"
  "--version --help|0|$usage|"
  "--bogus|2||meldra-tarvok: unknown option '--bogus'"$'\n'"$usage"
  "--help=1|2||meldra-tarvok: option '--help' takes no value"$'\n'"$usage"
  "level1|2||meldra-tarvok: unexpected argument 'level1'"$'\n'"$usage"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' args code out err <<<"$c" || true
  err=${err%$'\n'}
  rc=0
  # shellcheck disable=SC2086  # the arguments are words
  timeout 20 env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$game" $args \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  [ "$rc" = "$code" ] || fail "'$args': exit code $rc, want $code; stderr: $(cat "$work/err")"
  # shellcheck disable=SC2053  # patterns
  [[ $(cat "$work/out") == $out ]] || fail "'$args': standard output:
$(cat "$work/out")"
  [[ $(cat "$work/err") == $err ]] || fail "'$args': standard error:
$(cat "$work/err")"
  echo "'$args': exit $rc"
done
echo "command line test passed"
