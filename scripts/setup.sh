#!/usr/bin/env bash
# Installs the Debian packages the game and its tests need (only those that
# are missing), then configures and builds with CMake into build/.
# Run by play.sh and test.sh; MELDRA_WITH_TESTS=1 adds what the tests need.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(build-essential cmake pkg-config
  libsdl2-dev libsdl2-mixer-dev libsdl2-ttf-dev libfontconfig-dev
  libjpeg62-turbo-dev libpng-dev libasound2-dev libx11-dev nlohmann-json3-dev fonts-liberation
  libsqlite3-dev libpq-dev libboost-dev libssl-dev libseccomp-dev)
if [ "${MELDRA_WITH_TESTS:-0}" = 1 ]; then
  packages+=(libgtest-dev libmp3lame-dev python3 xvfb xdotool x11-utils x11-xserver-utils openbox imagemagick
    desktop-file-utils appstream
    clang libclang-rt-14-dev llvm-14 valgrind strace
    pulseaudio pulseaudio-utils lintian postgresql-15 iproute2 nftables vde2 util-linux)
fi

. scripts/packages.sh
install_missing "${packages[@]}"

tests=OFF
[ "${MELDRA_WITH_TESTS:-0}" = 1 ] && tests=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMELDRA_BUILD_TESTS=$tests -DMELDRA_BUILD_ASSETGEN=$tests >/dev/null
cmake --build build -j"$(nproc)"
