#!/usr/bin/env bash
# Sets up and builds like play.sh, then starts the score service; the
# arguments go to it (bash scripts/scores.sh --help). Without any it serves
# on 127.0.0.1:8800 with its SQLite database in
# ${XDG_DATA_HOME:-~/.local/share}/meldra-tarvok/scores.db and replays runs
# with the game's data of this repository.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
exec ./build/server/meldra-tarvok-scores "$@"
