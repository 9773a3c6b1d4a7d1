#!/usr/bin/env bash
# Sets up and builds like play.sh, builds the browser game (scripts/web.sh),
# then starts the score service serving the whole site: the game's page at
# /, the API at /api/ and the board at /bestenliste. The arguments go to
# the service (bash scripts/scores.sh --help). Without any it serves on
# http://127.0.0.1:8800/ with its SQLite database in
# ${XDG_DATA_HOME:-~/.local/share}/meldra-tarvok/scores.db and replays runs
# with the game's data of this repository; --site DIR serves another
# folder as the game. A command of the server's machine (hide, unhide,
# backup, reverify, --worker) runs without the browser game.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
serving=1
site=(--site build-web)
for a in "$@"; do
  case $a in
    hide | unhide | backup | reverify | --worker | --help | -h | --version) serving=0 ;;
    --site | --site=*) site=() ;;
  esac
done
bash scripts/setup.sh
if [ $serving = 0 ]; then
  exec ./build/server/meldra-tarvok-scores "$@"
fi
[ ${#site[@]} = 0 ] || bash scripts/web.sh
exec ./build/server/meldra-tarvok-scores "${site[@]}" "$@"
