#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
MELDRA_WITH_TESTS=1 bash scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300

# The whole suite again on a build with AddressSanitizer and UBSan
# (unoptimised: it compiles in a fraction of the time); the
# checkers' options come with the tests (tests/CMakeLists.txt).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMELDRA_SANITIZE=ON \
  -DMELDRA_BUILD_TESTS=ON -DMELDRA_BUILD_ASSETGEN=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 300

# Every reader of outside data under libFuzzer (clang, build-fuzz/): a fixed
# number of inputs from a fixed seed, the same verdict on every machine;
# `bash scripts/fuzz.sh 3600` searches for an hour.
bash scripts/fuzz.sh
