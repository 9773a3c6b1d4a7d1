#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
MELDRA_WITH_TESTS=1 bash scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
