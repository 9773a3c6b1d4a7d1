#!/usr/bin/env bash
# The committed pictures and sounds are exactly what the generator makes.
# Usage: regenerate_assets.sh GENERATOR REPOSITORY
set -euo pipefail
gen=$1
repo=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$gen" "$out" >/dev/null
n=0
for f in images/space.jpg images/enemy1.jpg images/enemy2.jpg images/enemy3.jpg \
         images/enemy4.jpg images/enemy5.jpg images/ship_01.bmp shell/shot.jpg \
         media/music.mp3 media/fire.mp3 media/enemy.mp3 \
         icons/hicolor/16x16/apps/meldra-tarvok.png icons/hicolor/32x32/apps/meldra-tarvok.png \
         icons/hicolor/48x48/apps/meldra-tarvok.png icons/hicolor/192x192/apps/meldra-tarvok.png \
         icons/hicolor/256x256/apps/meldra-tarvok.png icons/hicolor/512x512/apps/meldra-tarvok.png; do
  cmp "$repo/$f" "$out/$f" || { echo "FAIL: $f differs from what the generator makes" >&2; exit 1; }
  n=$((n + 1))
done
echo "$n files regenerate byte for byte"
