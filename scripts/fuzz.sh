#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ and runs
# them all at once, starting from the committed corpus
# (tests/fuzz/corpus/<target>). An input that makes a target fail is written
# to build-fuzz/artifacts/<target>/ and the script fails.
#
#   bash scripts/fuzz.sh           the check test.sh runs: a fixed number of
#                                  inputs per target from a fixed seed and the
#                                  committed corpus alone, so that the same
#                                  commit gets the same verdict everywhere
#   bash scripts/fuzz.sh SECONDS   the open-ended search: each target for
#                                  SECONDS from a random seed; what the
#                                  fuzzers learn is kept in
#                                  build-fuzz/corpus/<target> for the next run
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-}
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
targets=(jpeg bmp mp3 script submission)
# Inputs per target in the check: well under a minute each on a busy
# 2-core machine (the pictures' and sounds' decoders are the slow ones).
declare -A runs=([jpeg]=4000 [bmp]=4000 [mp3]=1000 [script]=40000 [submission]=1000000)

# A report names its functions only with a symbolizer; without one a
# report is addresses, and leaks could not be matched to their libraries.
symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14 || true)
if [ -z "$symbolizer" ]; then
  echo "fuzz.sh: llvm-symbolizer not found (MELDRA_WITH_TESTS=1 bash scripts/setup.sh installs it)" >&2
  exit 1
fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMELDRA_FUZZ=ON -DMELDRA_BUILD_TESTS=OFF -DMELDRA_BUILD_ASSETGEN=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/meldra_fuzz_}"

export SDL_AUDIODRIVER=dummy
export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
pids=()
learned_dirs=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/artifacts/$t"
  if [ -n "$seconds" ]; then
    learned=build-fuzz/corpus/$t
    mkdir -p "$learned"
    budget=(-max_total_time="$seconds")
  else
    # New inputs go to a folder emptied first, so no earlier run counts.
    learned=build-fuzz/check/$t
    rm -rf "$learned" && mkdir -p "$learned"
    budget=(-seed=1 -runs="${runs[$t]}")
  fi
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  # Pictures up to the loaders' size cap are legal, and take a while.
  "build-fuzz/tests/fuzz/meldra_fuzz_$t" "${budget[@]}" -timeout=30 \
    -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="build-fuzz/artifacts/$t/" \
    "$learned" "tests/fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1 &
  pids+=($!)
  learned_dirs+=("$learned")
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: $(grep -E '^stat::number_of_executed_units' "build-fuzz/$t.log" | awk '{print $2}') inputs," \
      "$(ls "${learned_dirs[$i]}" | wc -l) inputs learned, no failure"
  else
    failed=1
    echo "fuzz $t FAILED (build-fuzz/$t.log, input in build-fuzz/artifacts/$t/):"
    grep -E 'ERROR|SUMMARY|runtime error|#[0-9]+ .* in ' "build-fuzz/$t.log" | head -30
  fi
done
exit $failed
