#!/usr/bin/env bash
# Runs a test program as the score service runs at a host: as a user that
# is not root (root is exempt from limits that bind every other user).
#
#   as_service_user.sh PROGRAM [ARGS...]
#
# Run by root, PROGRAM runs as the system user meldra-test (made here when
# missing, as postgres.sh does) through setpriv. The environment may name
# the service's program (MELDRA_TEST_SCORES_PROGRAM) and the game's data
# (MELDRA_TEST_DATA, of which images/ and media/ matter); where that user
# cannot reach PROGRAM, them or the working directory (a build under root's
# home), they are copied into a folder of /tmp of the run's own, named anew
# in those variables, and removed afterwards; it runs in the data's copy
# when it was started in the data. Run by any other user, or
# only to list a test program's tests, PROGRAM runs as it is.
set -euo pipefail

user=meldra-test

[ $# -ge 1 ] || { echo "usage: as_service_user.sh PROGRAM [ARGS...]" >&2; exit 2; }
if [ "$(id -u)" != 0 ] || [[ " $* " == *" --gtest_list_tests "* ]]; then exec "$@"; fi

# Another test may be making it at the same moment (useradd then fails on
# the lock): tried again until it is there.
for _ in $(seq 100); do
  id -u "$user" >/dev/null 2>&1 && break
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" \
    2>/dev/null || sleep 0.1
done
id -u "$user" >/dev/null
as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups --)

# True when the user can read (or, with -x, run) PATH and enter it when a folder.
reaches() {
  # shellcheck disable=SC2016  # the inner shell expands them
  "${as_user[@]}" sh -c 'test '"$1"' "$2" && { test ! -d "$2" || test -x "$2"; }' sh "$1" "$2"
}

program=$1
shift
data=${MELDRA_TEST_DATA:-}
# The sanitizer build's leak suppressions, which its leak check must read.
suppressions=
if [[ ${LSAN_OPTIONS:-} == *suppressions=* ]]; then
  suppressions=${LSAN_OPTIONS#*suppressions=}
  suppressions=${suppressions%%:*}
fi
scores=${MELDRA_TEST_SCORES_PROGRAM:-}
if reaches -x "$program" && { [ -z "$scores" ] || reaches -x "$scores"; } &&
  { [ -z "$data" ] || { reaches -r "$data/images" && reaches -r "$data/media"; }; } &&
  reaches -r "$PWD" && { [ -z "$suppressions" ] || reaches -r "$suppressions"; }; then
  exec "${as_user[@]}" "$program" "$@"
fi

copies=$(mktemp -d /tmp/meldra-as-service-user.XXXXXX)
trap 'rm -rf "$copies"' EXIT
chmod 755 "$copies"
cp "$program" "$copies/"
program=$copies/$(basename "$program")
if [ -n "$scores" ]; then
  cp "$scores" "$copies/meldra-tarvok-scores"
  export MELDRA_TEST_SCORES_PROGRAM=$copies/meldra-tarvok-scores
fi
if [ -n "$data" ]; then
  mkdir "$copies/data"
  cp -r "$data/images" "$data/media" "$copies/data/"
  chmod -R a+rX "$copies/data"
  export MELDRA_TEST_DATA=$copies/data
fi
if [ -n "$suppressions" ]; then
  cp "$suppressions" "$copies/lsan.supp"
  export LSAN_OPTIONS=${LSAN_OPTIONS/suppressions=$suppressions/suppressions=$copies/lsan.supp}
fi
# The working directory: the data's copy where it was the data (the game's
# code looks there), else the copies' folder.
if [ -n "$data" ] && [ "$PWD" -ef "$data" ]; then cd "$copies/data"; else cd "$copies"; fi
# Not exec: the copies are removed once it has ended.
status=0
"${as_user[@]}" "$program" "$@" || status=$?
exit "$status"
