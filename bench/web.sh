#!/usr/bin/env bash
# The browser game's benchmark: builds build-web/ (scripts/web.sh) and the
# floor, bench/floor.c built with the same emscripten, libraries and link
# options as the game (build-web-bench/floor/), then times both in headless
# Chromium in turns and reads the game's CPU while playing
# (bench/web_bench.py). Not a test: it prints figures (BENCHMARKS.md).
#   bash bench/web.sh [ROUNDS]     (5 unless given)
#   bash bench/web.sh --build-only builds both and times nothing (CI does,
#                                  so that a bench that no longer builds is seen)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export NODE_PATH=/usr/share/nodejs
build_only=0
[ "${1:-}" = --build-only ] && { build_only=1; shift; }
. scripts/packages.sh
[ $build_only = 1 ] || install_missing chromium chromium-driver python3-selenium
bash scripts/web.sh >&2
prefix=$(bash scripts/web_deps.sh)
floor=build-web-bench/floor
rm -rf "$floor" && mkdir -p "$floor/fonts"
# The game's link options (CMakeLists.txt), and Release's -O3.
# The libraries by their files: emcc takes -lSDL2 and the like for its own
# downloaded ports. SDL2_mixer decodes MP3 with mpg123, as the game does.
lib=$prefix/lib
emcc -O3 bench/floor.c -I"$prefix/include/SDL2" \
  "$lib/libSDL2_ttf.a" "$lib/libfreetype.a" "$lib/libSDL2_mixer.a" "$lib/libmpg123.a" "$lib/libSDL2.a" \
  -sASYNCIFY -sASYNCIFY_STACK_SIZE=65536 -sALLOW_MEMORY_GROWTH=1 -sFORCE_FILESYSTEM=1 \
  -sEXIT_RUNTIME=1 -sENVIRONMENT=web -sEXPORTED_RUNTIME_METHODS=FS,addRunDependency,removeRunDependency \
  -sDEFAULT_LIBRARY_FUNCS_TO_INCLUDE=@cmake/web_library_funcs.json \
  -o "$floor/floor.js"
cp bench/web_floor.html "$floor/index.html"
# The baseline of the CPU figures: the browser with a page and no program.
printf '<!doctype html><title>blank</title><link rel="icon" href="data:,"><canvas width="442" height="538"></canvas>\n' \
  >"$floor/blank.html"
cp /usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf "$floor/fonts/"
if [ $build_only = 1 ]; then
  /usr/bin/python3 -c "import ast, sys; ast.parse(open(sys.argv[1]).read(), sys.argv[1])" bench/web_bench.py
  echo "bench/web.sh: the game and the floor built ($floor)"
  exit 0
fi
/usr/bin/python3 bench/web_bench.py build-web "$floor" "${1:-5}"
