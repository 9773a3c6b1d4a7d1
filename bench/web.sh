#!/usr/bin/env bash
# The browser game's benchmark: builds build-web/ (scripts/web.sh) and the
# floor, bench/floor.c built with the same emscripten, libraries and link
# options as the game (build-web-bench/floor/), then times both in headless
# Chromium in turns and reads the game's CPU while playing
# (bench/web_bench.py). Not a test: it prints figures (BENCHMARKS.md).
#   bash bench/web.sh [ROUNDS]     (5 unless given)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export NODE_PATH=/usr/share/nodejs
. scripts/packages.sh
install_missing chromium chromium-driver python3-selenium
bash scripts/web.sh >&2
prefix=$(bash scripts/web_deps.sh)
floor=build-web-bench/floor
rm -rf "$floor" && mkdir -p "$floor/fonts"
# The game's link options (CMakeLists.txt), and Release's -O3.
# The libraries by their files: emcc takes -lSDL2 and the like for its own
# downloaded ports.
lib=$prefix/lib
emcc -O3 bench/floor.c -I"$prefix/include/SDL2" \
  "$lib/libSDL2_ttf.a" "$lib/libfreetype.a" "$lib/libSDL2_mixer.a" "$lib/libSDL2.a" \
  -sASYNCIFY -sASYNCIFY_STACK_SIZE=65536 -sALLOW_MEMORY_GROWTH=1 -sFORCE_FILESYSTEM=1 \
  -sEXIT_RUNTIME=1 -sENVIRONMENT=web -sEXPORTED_RUNTIME_METHODS=FS,addRunDependency,removeRunDependency \
  -sDEFAULT_LIBRARY_FUNCS_TO_INCLUDE=@cmake/web_library_funcs.json \
  -o "$floor/floor.js"
cp bench/web_floor.html "$floor/index.html"
# The baseline of the CPU figures: the browser with a page and no program.
printf '<!doctype html><title>blank</title><link rel="icon" href="data:,"><canvas width="442" height="538"></canvas>\n' \
  >"$floor/blank.html"
cp /usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf "$floor/fonts/"
/usr/bin/python3 bench/web_bench.py build-web "$floor" "${1:-5}"
