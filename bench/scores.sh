#!/usr/bin/env bash
# The score service's benchmark: builds the service, the simulator and
# bench/replay_rate.cpp into build-bench/ (or $MELDRA_BENCH_BUILD, as
# bench/run.sh does), makes runs of random play, and measures in one go:
# the bare replay rate of those runs on the two cores, then the service
# verifying every one of them end to end with SQLite and with a PostgreSQL
# 15 of its own, its board read in a loop meanwhile (bench/scores_bench.py).
# Prints the table of BENCHMARKS.md; nothing here asserts on speed.
#
#   bash bench/scores.sh             1,000 runs (about four minutes once built)
#   bash bench/scores.sh --quick     200 runs, for a look
#   bash bench/scores.sh --build-only   builds everything and measures nothing
#                                       (CI does, so that a broken bench is seen)
#   bash bench/scores.sh --scale     the series with 1, 2, 4 and all cores of
#                                    verifiers, each against the bare replay on
#                                    as many processes (SQLite and PostgreSQL,
#                                    the board read meanwhile)
#   ... --cold                       (after any of those) each pass from a
#                                    service just started: no warm-up of a few
#                                    other runs verified before it
#
# Environment: MELDRA_BENCH_PORTS (8850-8899) for the service's port,
# MELDRA_BENCH_PG_PORT (55440) for PostgreSQL's, MELDRA_BENCH_RUNS and
# MELDRA_BENCH_SEED for the set of runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$PWD
build=${MELDRA_BENCH_BUILD:-build-bench}
runs=${MELDRA_BENCH_RUNS:-1000}
[ "${1:-}" = --quick ] && runs=200
build_only=0
[ "${1:-}" = --build-only ] && build_only=1
scale=()
[ "${1:-}" = --scale ] && scale=(--scale "1,2,4,$(nproc)")
cold=()
for arg in "$@"; do [ "$arg" = --cold ] && cold=(--cold); done

. scripts/packages.sh
install_missing build-essential cmake pkg-config libsdl2-dev libsdl2-mixer-dev libsdl2-ttf-dev \
  libfontconfig-dev libjpeg62-turbo-dev libpng-dev libasound2-dev libx11-dev nlohmann-json3-dev \
  libsqlite3-dev libpq-dev libboost-dev libssl-dev libseccomp-dev libicu-dev libbenchmark-dev python3 postgresql-15

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DMELDRA_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELDRA_BUILD_BENCH=ON \
    -DMELDRA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target meldra-tarvok-scores meldra-tarvok-sim meldra-bench-replay \
  >/dev/null
if [ $build_only = 1 ]; then
  # The bench's own program is read too, without running it.
  /usr/bin/python3 -c "import ast, sys; ast.parse(open(sys.argv[1]).read(), sys.argv[1])" bench/scores_bench.py
  echo "bench/scores.sh: built in $build"
  exit 0
fi
out=$build/scores-results
rm -rf "$out"; mkdir -p "$out"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo "versions: $(dpkg-query -W -f='${Package} ${Version}  ' libsqlite3-0 libpq5 postgresql-15 libboost-dev 2>/dev/null)"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo none)$(git diff --quiet HEAD -- . 2>/dev/null || echo ' (with changes)')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '{ if ($1 > 1.0) print "warning: the machine is busy; every rate will read low" }' /proc/loadavg

/usr/bin/python3 bench/scores_bench.py "$build" "$repo" "$out" --runs "$runs" \
  --seed "${MELDRA_BENCH_SEED:-1}" --postgres-port "${MELDRA_BENCH_PG_PORT:-55440}" "${scale[@]}" "${cold[@]}"
