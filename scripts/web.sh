#!/usr/bin/env bash
# Builds the game for the browser (WebAssembly, no threads) into build-web/:
# index.html and its start-up (start.js), the service worker (sw.js) and
# the manifest with its icons, meldra-tarvok.js and .wasm, the data
# (images/, media/, the Liberation Sans of fonts/, listed in data.txt for
# the page to fetch), the licences, and build-web/meldra-tarvok-1.8-web.zip,
# which unpacked on any static web host is the game. The libraries are built once from Debian's
# sources (scripts/web_deps.sh) into a cache outside the work tree.
#   bash scripts/web.sh --serve   then serves build-web/ on 127.0.0.1
#                                 (port MELDRA_WEB_PORT, 8700 unless set)
#   bash scripts/web.sh --test    then plays it in Chromium, Firefox ESR and
#                                 WebKitGTK (tests/web/run.sh), and in
#                                 Chromium with the score service
#                                 (tests/web/board_test.py)
#   bash scripts/web.sh --packages   only installs what --test needs
set -euo pipefail
mode=${1:-}
case $mode in "" | --serve | --test | --packages) ;; *) echo "usage: scripts/web.sh [--serve|--test|--packages]" >&2; exit 2 ;; esac
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=${MELDRA_JOBS:-$(nproc)}
export MELDRA_JOBS=$jobs
# emcc's JavaScript optimizer needs acorn, which Debian keeps here.
export NODE_PATH=/usr/share/nodejs

packages=(emscripten cmake make pkg-config dpkg-dev zip fonts-liberation python3 nlohmann-json3-dev)
# The tests' three engines and their drivers (Firefox's through npm's
# puppeteer-core, tests/web/package.json), the picture reader, an X server
# for WebKitGTK and a sound server for all; the board's test records a game
# in the desktop's window too (xdotool, ImageMagick).
[ "$mode" = --test ] || [ "$mode" = --packages ] && packages+=(chromium chromium-driver
  python3-selenium python3-pil firefox-esr webkit2gtk-driver nodejs xvfb pulseaudio pulseaudio-utils
  xdotool x11-utils imagemagick)
. scripts/packages.sh
install_missing "${packages[@]}"
# Debian's npm, unless the machine's Node.js brings its own.
if [ "$mode" = --test ] || [ "$mode" = --packages ]; then
  command -v npm >/dev/null || install_missing npm
fi
[ "$mode" = --packages ] && exit 0

prefix=$(bash scripts/web_deps.sh)
deps=$(dirname "$prefix")
export EM_PKG_CONFIG_PATH=$prefix/lib/pkgconfig

out=build-web
build=$out/cmake
# A build made against other libraries starts afresh.
if [ -f $build/CMakeCache.txt ] && ! grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$prefix" $build/CMakeCache.txt; then
  rm -rf $build
fi
emcmake cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_ROOT_PATH="$prefix" >/dev/null
cmake --build $build -j"$jobs" --target meldra-tarvok

version=$(sed -n 's/^project(meldra-tarvok VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=meldra-tarvok-$version-web
# The site, afresh: everything in build-web/ but the build itself.
find $out -mindepth 1 -maxdepth 1 ! -name cmake -exec rm -rf {} +
cp $build/meldra-tarvok.js $build/meldra-tarvok.wasm $out/
cp packaging/web/index.html packaging/web/board.js packaging/web/start.js packaging/web/sw.js \
  packaging/web/manifest.webmanifest $out/
# api/ is the score service's where it runs beside the game; on a static
# host this page answers there instead, and the game plays without a board
# (in the zip, but not among the files the service worker keeps).
mkdir -p $out/api
cp packaging/web/api/index.html $out/api/
cp icons/hicolor/48x48/apps/meldra-tarvok.png $out/favicon.png
mkdir -p $out/icons
for size in 192 512; do
  cp icons/hicolor/${size}x$size/apps/meldra-tarvok.png $out/icons/meldra-tarvok-$size.png
done
cp -r images media $out/
mkdir -p $out/fonts $out/licences
fonts=/usr/share/fonts/truetype/liberation
cp "$fonts/LiberationSans-Regular.ttf" "$fonts/LiberationSans-Bold.ttf" $out/fonts/
(cd $out && find images media fonts -type f | LC_ALL=C sort >data.txt)
# The loading screen's sizes and the service worker's list of the files it
# keeps offline, under a cache named by the version and their digest.
site=(index.html board.js start.js sw.js manifest.webmanifest favicon.png icons meldra-tarvok.js
  meldra-tarvok.wasm data.txt images media fonts)
/usr/bin/python3 scripts/web_site.py $out "$version" "${site[@]}" >/dev/null

# Licences: the game's, each library's (Debian's copyright file of its
# source) and the font's.
cp LICENSE $out/licences/meldra-tarvok.txt
cp "$deps"/licences/*.txt $out/licences/
cp /usr/share/doc/fonts-liberation/copyright $out/licences/fonts-liberation.txt
cp "$deps/versions.txt" $out/licences/library-versions.txt

(cd $out && zip -qr -X "$name.zip" "${site[@]}" api licences)
echo "Built $out/ and $out/$name.zip"

case $mode in
  --serve)
    port=${MELDRA_WEB_PORT:-8700}
    echo "Serving the game at http://127.0.0.1:$port/ (Ctrl+C ends it)"
    exec /usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$out"
    ;;
  --test)
    bash tests/web/run.sh "$root/$out"
    # The board's test needs the score service, the desktop's game and the
    # simulator: built in build/ (set up afresh by scripts/setup.sh where
    # there is none), and a game recorded in the desktop's window.
    if [ -f build/CMakeCache.txt ]; then
      cmake --build build -j"$jobs" --target meldra-tarvok meldra-tarvok-sim meldra-tarvok-scores
    else
      bash scripts/setup.sh
    fi
    # That recorded game (scripts/recorded_run.sh).
    . scripts/recorded_run.sh
    recorded_run
    # Debian's Python, which has Debian's Selenium.
    MELDRA_DESKTOP_RUN=$run MELDRA_SIM=$root/build/meldra-tarvok-sim /usr/bin/python3 tests/web/board_test.py \
      "$root/$out" "$root/build/server/meldra-tarvok-scores" "$root"
    ;;
esac
