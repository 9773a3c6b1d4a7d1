#!/usr/bin/env bash
# Builds the libraries the Windows game needs (SDL2, SDL2_mixer with mpg123,
# SDL2_ttf with FreeType, libjpeg-turbo, libpng with zlib) with the MinGW-w64
# cross compilers, from Debian's own source packages of the versions the
# machine's archive holds. Everything lands in one cache folder per set of
# versions and is built only once:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/meldra-tarvok/win64-<hash>/prefix
# Prints that prefix (and only that) on its standard output; what it does
# goes to standard error. Called by scripts/windows.sh; the sources come
# through scripts/debian_sources.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
toolchain=$root/cmake/mingw-w64.cmake
host=x86_64-w64-mingw32
jobs=${MELDRA_JOBS:-2}

. "$here/debian_sources.sh"

# Source package names, in build order.
packages=(zlib libpng1.6 mpg123 freetype libjpeg-turbo libsdl2 libsdl2-mixer libsdl2-ttf)
debian_sources_fetch "${packages[@]}"

# The cache folder, keyed by the sources and what builds them: the
# compilers, the linker and windres, the headers and start-up code of
# MinGW-w64's runtime, CMake, this script and the toolchain file.
if debian_cache_folder win64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake -- "$here/windows_deps.sh" "$toolchain"; then
  echo "$cache_out/prefix"
  exit 0
fi
out=$cache_out
prefix=$out/prefix

echo "Building the Windows libraries into $out (once for these versions)" >&2
rm -rf "$out"
mkdir -p "$out/src" "$prefix"
export MELDRA_WIN64_PREFIX=$prefix
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
unset PKG_CONFIG_SYSROOT_DIR

debian_sources_unpack "$out/src" "${packages[@]}"
src() { echo "$out/src/$1"; }

# One CMake build of a library into the prefix: its shared library only,
# with the options given, and nothing of its tests, examples or programs.
cmake_lib() {
  local name=$1 dir=$2
  shift 2
  echo "  $name" >&2
  cmake -S "$dir" -B "$out/build/$name" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=ON "$@" >"$out/build-$name.log" 2>&1 &&
    cmake --build "$out/build/$name" -j"$jobs" >>"$out/build-$name.log" 2>&1 &&
    cmake --install "$out/build/$name" >>"$out/build-$name.log" 2>&1 ||
    { tail -n 30 "$out/build-$name.log" >&2; echo "windows_deps.sh: $name failed (log: $out/build-$name.log)" >&2; exit 1; }
}

# zlib goes into libpng's DLL: Debian's source leaves out the resource file
# of zlib's own DLL, and nothing else of the game needs zlib.
echo "  zlib" >&2
cmake -S "$(src zlib)" -B "$out/build/zlib" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release >"$out/build-zlib.log" 2>&1 &&
  cmake --build "$out/build/zlib" --target zlibstatic -j"$jobs" >>"$out/build-zlib.log" 2>&1 ||
  { tail -n 30 "$out/build-zlib.log" >&2; echo "windows_deps.sh: zlib failed" >&2; exit 1; }
mkdir -p "$prefix/include" "$prefix/lib"
cp "$(src zlib)/zlib.h" "$out/build/zlib/zconf.h" "$prefix/include/"
cp "$out/build/zlib/libzlibstatic.a" "$prefix/lib/libz.a"
mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/zlib.pc" <<PC
prefix=$prefix
Name: zlib
Description: zlib, linked into libpng's DLL
Version: $(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$(src zlib)/zlib.h")
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
PC
cmake_lib libpng "$(src libpng1.6)" -DPNG_STATIC=OFF -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
  -DPNG_HARDWARE_OPTIMIZATIONS=ON -Dld-version-script=OFF
cmake_lib mpg123 "$(src mpg123)/ports/cmake" -DBUILD_PROGRAMS=OFF -DBUILD_LIBOUT123=OFF \
  -DNETWORK=OFF -DUSE_MODULES=OFF
cmake_lib freetype "$(src freetype)" -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
  -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
cmake_lib libjpeg-turbo "$(src libjpeg-turbo)" -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF \
  -DWITH_SIMD=OFF
cmake_lib SDL2 "$(src libsdl2)" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF \
  -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_VULKAN=OFF
# mpg123 is built for 64-bit file offsets, and names its functions so
# (mpg123_seek_64): its users say that they want those.
cmake_lib SDL2_mixer "$(src libsdl2-mixer)" -DCMAKE_C_FLAGS=-D_FILE_OFFSET_BITS=64 \
  -DSDL2MIXER_SAMPLES=OFF -DSDL2MIXER_VENDORED=OFF \
  -DSDL2MIXER_DEPS_SHARED=OFF -DSDL2MIXER_CMD=OFF -DSDL2MIXER_FLAC=OFF -DSDL2MIXER_MOD=OFF \
  -DSDL2MIXER_MIDI=OFF -DSDL2MIXER_OPUS=OFF -DSDL2MIXER_VORBIS=OFF -DSDL2MIXER_WAVE=OFF \
  -DSDL2MIXER_MP3=ON -DSDL2MIXER_MP3_DRMP3=OFF -DSDL2MIXER_MP3_MPG123=ON \
  -DSDL2MIXER_MP3_MPG123_SHARED=OFF
cmake_lib SDL2_ttf "$(src libsdl2-ttf)" -DSDL2TTF_SAMPLES=OFF -DSDL2TTF_VENDORED=OFF \
  -DSDL2TTF_HARFBUZZ=OFF

# What is shipped with the libraries: their licence texts, by package.
mkdir -p "$out/licences"
for p in "${packages[@]}"; do
  cp "$(src "$p")/debian/copyright" "$out/licences/$p.txt"
done
for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done >"$out/versions.txt"
rm -rf "$out/build" "$out/src"
touch "$out/done"
echo "$prefix"
