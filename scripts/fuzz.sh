#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ and runs
# each of them for SECONDS (default 20), all at once, starting from the
# committed corpus (tests/fuzz/corpus/<target>). What the fuzzers learn is
# kept in build-fuzz/corpus/<target> for the next run; an input that makes
# a target fail is written to build-fuzz/artifacts/<target>/ and the script
# fails. Run by test.sh for a few seconds; for hours:
#   bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-20}
targets=(jpeg bmp mp3 script)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMELDRA_FUZZ=ON -DMELDRA_BUILD_TESTS=OFF -DMELDRA_BUILD_ASSETGEN=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/meldra_fuzz_}"

export SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/artifacts/$t"
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  # The sound decoders' leak suppression names a library call, which needs
  # whole allocation stacks (slow: only there).
  asan=$ASAN_OPTIONS
  [ "$t" = mp3 ] && asan+=:fast_unwind_on_malloc=0
  # Pictures up to the loaders' size cap are legal, and take a while.
  ASAN_OPTIONS=$asan "build-fuzz/tests/fuzz/meldra_fuzz_$t" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="build-fuzz/artifacts/$t/" \
    "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: $(grep -E '^stat::number_of_executed_units' "build-fuzz/$t.log" | awk '{print $2}') inputs," \
      "corpus $(ls "build-fuzz/corpus/$t" | wc -l) files, no failure"
  else
    failed=1
    echo "fuzz $t FAILED (build-fuzz/$t.log, input in build-fuzz/artifacts/$t/):"
    grep -E 'ERROR|SUMMARY|runtime error|#[0-9]+ .* in ' "build-fuzz/$t.log" | head -30
  fi
done
exit $failed
