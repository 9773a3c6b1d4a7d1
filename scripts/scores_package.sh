#!/usr/bin/env bash
# Makes the score service's Debian package for a host,
# build/meldra-tarvok-scores_<version>_<arch>.deb (cmake/scores_package.cmake):
# the browser game first (scripts/web.sh, into build-web/), then the program
# in build/ (set up by scripts/setup.sh where there is none), configured with
# -DMELDRA_WEB_SITE=build-web, then cpack with the package's own configuration.
#   bash scripts/scores_package.sh --test   then tests/scores_package_test.py:
#       its contents and lintian; as root on CI (CI=true) or with
#       MELDRA_PACKAGE_INSTALL_TEST=1 it is installed into this system, run,
#       upgraded, removed, purged and restored from a backup
#   bash scripts/scores_package.sh --packages   only installs what --test needs
set -euo pipefail
mode=${1:-}
case $mode in "" | --test | --packages) ;; *) echo "usage: scripts/scores_package.sh [--test|--packages]" >&2; exit 2 ;; esac
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=${MELDRA_JOBS:-$(nproc)}

# lintian; for the installed package's test systemd-analyze, Chromium for
# the board's page, and the record test's X server where it records a run.
packages=(lintian)
[ "$mode" = "" ] || packages+=(systemd chromium chromium-driver python3-selenium
  xvfb xdotool x11-utils imagemagick)
. scripts/packages.sh
install_missing "${packages[@]}"
[ "$mode" = --packages ] && exit 0

bash scripts/web.sh
[ -f build/CMakeCache.txt ] || bash scripts/setup.sh
cmake -S . -B build -DMELDRA_WEB_SITE="$root/build-web" >/dev/null
cmake --build build -j"$jobs"
version=$(sed -n 's/^project(meldra-tarvok VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
rm -f build/meldra-tarvok-scores_"$version"_*.deb
(cd build && cpack --config CPackScoresConfig.cmake >cpack-scores.log 2>&1) ||
  { cat build/cpack-scores.log >&2; exit 1; }
debs=(build/meldra-tarvok-scores_"$version"_*.deb)
echo "Built ${debs[0]}"
[ "$mode" = --test ] || exit 0

# A run recorded by the game in its window (scripts/recorded_run.sh).
. scripts/recorded_run.sh
recorded_run
# Debian's Python, which has Debian's Selenium.
/usr/bin/python3 tests/scores_package_test.py "${debs[0]}" "$run"
