#!/usr/bin/env bash
# Builds the game for 64-bit Windows, cross-compiled with MinGW-w64:
#   build-win64/meldra-tarvok-1.8-win64.zip
# holds the program, the DLLs it needs, images/, media/, the Liberation Sans
# it falls back on, the licences of everything in it and a read-me. The
# libraries are built once from Debian's sources (scripts/windows_deps.sh)
# into a cache outside the work tree and reused.
#   bash scripts/windows.sh --test   then checks the zip's program and
#                                    plays its game under Wine and Xvfb
#                                    (tests/wine/)
#   bash scripts/windows.sh --packages   only installs what --test needs
set -euo pipefail
test=0
case ${1:-} in
  "") ;;
  --test | --packages) test=1 ;;
  *) echo "usage: scripts/windows.sh [--test|--packages]" >&2; exit 2 ;;
esac
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
host=x86_64-w64-mingw32
jobs=${MELDRA_JOBS:-$(nproc)}
export MELDRA_JOBS=$jobs

packages=(cmake pkg-config dpkg-dev zip fonts-liberation icoutils mingw-w64-x86-64-dev nlohmann-json3-dev
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
# The tests: Wine and an X server; PulseAudio and a recorder of the game's
# sound built here (SDL2_mixer decodes the sound to look for).
[ $test = 1 ] && packages+=(wine64 xvfb xdotool x11-utils imagemagick unzip
  pulseaudio pulseaudio-utils g++ libsdl2-dev libsdl2-mixer-dev)
. scripts/packages.sh
install_missing "${packages[@]}"
[ "${1:-}" = --packages ] && exit 0

prefix=$(bash scripts/windows_deps.sh)
deps=$(dirname "$prefix")
export MELDRA_WIN64_PREFIX=$prefix
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
unset PKG_CONFIG_SYSROOT_DIR

build=build-win64
# A build made against other libraries starts afresh.
if [ -f $build/CMakeCache.txt ] && ! grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$prefix" $build/CMakeCache.txt; then
  rm -rf $build
fi
cmake -S . -B $build -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build $build -j"$jobs" --target meldra-tarvok

version=$(sed -n 's/^project(meldra-tarvok VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=meldra-tarvok-$version-win64
stage=$build/stage/$name
rm -rf "$build/stage" "$build/$name.zip"
mkdir -p "$stage/licences" "$stage/fonts"

"$host-strip" -o "$stage/meldra-tarvok.exe" "$build/meldra-tarvok.exe"

# The DLLs the program needs, and the ones they need in turn: from the
# libraries built here or from the compiler's runtime. Those of Windows
# itself are not shipped.
find_dll() {
  if [ -f "$prefix/bin/$1" ]; then echo "$prefix/bin/$1"; return; fi
  local f
  f=$("$host-gcc-posix" -print-file-name="$1")
  [ "$f" != "$1" ] && [ -f "$f" ] && realpath "$f"
  return 0
}
queue=("$stage/meldra-tarvok.exe")
declare -A shipped
runtime_packages=()
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for dll in $("$host-objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    [ -n "${shipped[${dll,,}]:-}" ] && continue
    from=$(find_dll "$dll")
    [ -n "$from" ] || continue
    shipped[${dll,,}]=1
    "$host-strip" --strip-unneeded -o "$stage/$dll" "$from"
    queue+=("$stage/$dll")
    case $from in "$prefix"/*) ;; *) runtime_packages+=("$(dpkg -S "$from" | cut -d: -f1)") ;; esac
  done
done

cp -r images media "$stage/"
fonts=/usr/share/fonts/truetype/liberation
cp "$fonts/LiberationSans-Regular.ttf" "$fonts/LiberationSans-Bold.ttf" "$stage/fonts/"

# Licences: the game's, each library's (Debian's copyright file of its
# source), the compiler runtime's and the font's.
cp LICENSE "$stage/licences/meldra-tarvok.txt"
cp "$deps"/licences/*.txt "$stage/licences/"
for p in $(printf '%s\n' "${runtime_packages[@]}" "$(dpkg -S "$fonts/LiberationSans-Regular.ttf" | cut -d: -f1)" | sort -u); do
  cp "/usr/share/doc/$p/copyright" "$stage/licences/$p.txt"
done

{
  cat <<README
Meldra-Tarvok $version for Windows (64-bit)

Unpack the folder anywhere and double-click meldra-tarvok.exe. The game
looks for its images and media folders in the folder it is started in;
double-clicking starts it in its own folder. A shortcut to it needs that
folder as "Start in".

Controls: left and right arrows move the ship, space fires (up to three
shots in the air). "Neu beginnen !" starts a new game after Game Over,
"Beenden" on the final panel ends the program.

The texts are drawn in Microsoft Sans Serif, or Arial, when Windows has
them; otherwise in the Liberation Sans of the fonts folder.

licences\\ holds the licence of the game and of everything that comes
with it: the libraries (built from Debian's sources, versions below), the
compiler's runtime DLLs and the font.

README
  sed 's/^/  /' "$deps/versions.txt"
} | sed 's/$/\r/' >"$stage/README.txt"
for f in "$stage"/licences/*.txt; do sed -i 's/\r*$/\r/' "$f"; done

(cd "$build/stage" && zip -qrX "../$name.zip" "$name")
echo "Built $build/$name.zip"

if [ $test = 1 ]; then
  # What the zip holds, read without running it; then the game under Wine.
  bash tests/wine/zip_test.sh "$build/$name.zip"
  bash tests/wine/windows_test.sh "$build/$name.zip"
  bash tests/wine/desktop_test.sh "$build/$name.zip"
  bash tests/wine/sound_test.sh "$build/$name.zip"
fi
