#!/usr/bin/env bash
# Sets up, builds and starts the game from the repository root; the
# arguments go to the game (bash scripts/play.sh --help).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
exec ./build/meldra-tarvok "$@"
