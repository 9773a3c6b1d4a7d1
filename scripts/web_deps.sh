#!/usr/bin/env bash
# Builds the libraries the browser game needs (SDL2, SDL2_mixer with
# mpg123, SDL2_ttf with FreeType, libjpeg-turbo without SIMD) as static WebAssembly libraries with Debian's emscripten, from
# Debian's own source packages of the versions the machine's archive holds.
# No threads anywhere, so that any static host serves the game. Everything
# lands in one cache folder per set of versions and is built only once:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/meldra-tarvok/web-<hash>/prefix
# A build that was cut off goes on with the library where it stopped.
# Prints that prefix (and only that) on its standard output; what it does
# goes to standard error. Called by scripts/web.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=${MELDRA_JOBS:-2}
# emcc's JavaScript optimizer needs acorn, which Debian keeps here.
export NODE_PATH=/usr/share/nodejs

. "$here/debian_sources.sh"

# Source package names, in build order.
packages=(freetype libjpeg-turbo mpg123 libsdl2 libsdl2-mixer libsdl2-ttf)
debian_sources_fetch "${packages[@]}"

# The cache folder, keyed by the sources, by emscripten and the clang,
# lld, LLVM and binaryen under it, CMake, and these scripts.
if debian_cache_folder web emscripten clang-14 lld-14 llvm-14 binaryen cmake -- "$here/web_deps.sh"; then
  echo "$cache_out/prefix"
  exit 0
fi
out=$cache_out
prefix=$out/prefix

echo "Building the browser's libraries into $out (once for these versions)" >&2
mkdir -p "$out/src" "$prefix"
src() { echo "$out/src/$1"; }

# One emscripten CMake build of a static library into the prefix, with the
# options given; each library done is marked, and not built again.
cmake_lib() {
  local name=$1 dir=$2
  shift 2
  [ -f "$out/built-$name" ] && return 0
  echo "  $name" >&2
  local start=$SECONDS
  rm -rf "$out/build/$name"
  emcmake cmake -S "$dir" -B "$out/build/$name" -G "Unix Makefiles" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$out/build-$name.log" 2>&1 &&
    cmake --build "$out/build/$name" -j"$jobs" >>"$out/build-$name.log" 2>&1 &&
    cmake --install "$out/build/$name" >>"$out/build-$name.log" 2>&1 ||
    { tail -n 30 "$out/build-$name.log" >&2; echo "web_deps.sh: $name failed (log: $out/build-$name.log)" >&2; exit 1; }
  rm -rf "$out/build/$name"
  echo "    $((SECONDS - start)) s" >&2
  touch "$out/built-$name"
}

for p in "${packages[@]}"; do
  [ -d "$(src "$p")" ] || debian_sources_unpack "$out/src" "$p"
done

cmake_lib SDL2 "$(src libsdl2)" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_PTHREADS=OFF -DSDL_TEST=OFF \
  -DSDL_HAPTIC=OFF -DSDL_SENSOR=OFF
cmake_lib freetype "$(src freetype)" -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
  -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
# CMake's type sizes come out wrong for emscripten's programs (they are
# read from the compiled program): wasm32's are given.
cmake_lib libjpeg-turbo "$(src libjpeg-turbo)" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF \
  -DHAVE_SIZE_T=TRUE -DSIZE_T=4 -DHAVE_UNSIGNED_LONG=TRUE -DUNSIGNED_LONG=4
# The MP3 files are decoded by mpg123, as on the desktop and on Windows:
# the sounds' lengths are part of the game's state, and the mixer's own
# decoder (dr_mp3) counts the LAME header's frame and the encoder's
# padding into them (the shot's 200 ms came out as 261), so that a run
# recorded in the page did not end in the state of its replay elsewhere.
# Its generic C decoder (wasm32 is none of the processors it has assembly
# for). Its CMake files call check_type_size without including that
# module, which elsewhere another of CMake's modules happens to include;
# the sizes are wasm32's, given as for libjpeg-turbo.
mkdir -p "$out/build"
echo 'include(CheckTypeSize)' >"$out/build/mpg123-checks.cmake"
cmake_lib mpg123 "$(src mpg123)/ports/cmake" -DBUILD_PROGRAMS=OFF -DBUILD_LIBOUT123=OFF \
  -DNETWORK=OFF -DUSE_MODULES=OFF -DCMAKE_PROJECT_INCLUDE="$out/build/mpg123-checks.cmake" \
  -DHAVE_SIZEOF_LONG=TRUE -DSIZEOF_LONG=4 -DHAVE_SIZEOF_OFF_T=TRUE -DSIZEOF_OFF_T=8
cmake_lib SDL2_mixer "$(src libsdl2-mixer)" -DSDL2MIXER_SAMPLES=OFF -DSDL2MIXER_VENDORED=OFF \
  -DSDL2MIXER_DEPS_SHARED=OFF -DSDL2MIXER_CMD=OFF -DSDL2MIXER_FLAC=OFF -DSDL2MIXER_MOD=OFF \
  -DSDL2MIXER_MIDI=OFF -DSDL2MIXER_OPUS=OFF -DSDL2MIXER_VORBIS=OFF -DSDL2MIXER_WAVE=OFF \
  -DSDL2MIXER_MP3=ON -DSDL2MIXER_MP3_DRMP3=OFF -DSDL2MIXER_MP3_MPG123=ON \
  -DSDL2MIXER_MP3_MPG123_SHARED=OFF
cmake_lib SDL2_ttf "$(src libsdl2-ttf)" -DSDL2TTF_SAMPLES=OFF -DSDL2TTF_VENDORED=OFF \
  -DSDL2TTF_HARFBUZZ=OFF

# SDL_mixer and SDL_ttf write no pkg-config file for their static
# libraries: the game finds them as it does on the desktop.
pc() {
  cat >"$prefix/lib/pkgconfig/$1.pc" <<PC
prefix=$prefix
Name: $1
Description: $1, static, for the browser
Version: $2
Requires: sdl2 $3
Libs: -L\${prefix}/lib -l$1
Cflags: -I\${prefix}/include/SDL2
PC
}
upstream() { local v=${version[$1]#*:}; echo "${v%%+*}"; }
pc SDL2_mixer "$(upstream libsdl2-mixer)" libmpg123
pc SDL2_ttf "$(upstream libsdl2-ttf)" freetype2

# What is shipped with the libraries: their licence texts, by package.
mkdir -p "$out/licences"
for p in "${packages[@]}"; do
  cp "$(src "$p")/debian/copyright" "$out/licences/$p.txt"
done
for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done >"$out/versions.txt"
rm -rf "$out/build" "$out/src"
touch "$out/done"
echo "$prefix"
