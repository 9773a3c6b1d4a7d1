#!/usr/bin/env bash
# The Debian package as `cpack -G DEB` makes it: Debian's layout for games
# (the command in /usr/games, the program in /usr/lib/games, the data in
# /usr/share/games), the launcher and the desktop entry pointing there, the
# manual page, and lintian's verdict: no errors, no warnings.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
cpack=${CPACK:-cpack}
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in "$cpack" dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (bash scripts/test.sh installs it): skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "-- cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/out/meldra-tarvok_1.8_*.deb)
[ -f "${debs[0]}" ] || { cat "$tmp/cpack.log" >&2; fail "no package made"; }
deb=${debs[0]}

echo "-- contents"
dpkg-deb -x "$deb" "$tmp/root"
for f in usr/games/meldra-tarvok usr/lib/games/meldra-tarvok/meldra-tarvok; do
  [ -x "$tmp/root/$f" ] || fail "/$f is missing or not executable"
done
for f in usr/share/games/meldra-tarvok/images/space.jpg usr/share/games/meldra-tarvok/media/music.mp3 \
  usr/share/man/man6/meldra-tarvok.6.gz usr/share/doc/meldra-tarvok/copyright \
  usr/share/doc/meldra-tarvok/changelog.gz usr/share/applications/meldra-tarvok.desktop; do
  [ -s "$tmp/root/$f" ] || fail "/$f is missing"
done
[ ! -e "$tmp/root/usr/bin" ] || fail "the package puts files in /usr/bin: $(find "$tmp/root/usr/bin")"
# The score service has a package of its own (cmake/scores_package.cmake).
for d in usr/sbin lib etc usr/share/meldra-tarvok-scores; do
  [ ! -e "$tmp/root/$d" ] || fail "the game's package holds the score service's /$d"
done
launcher=$(cat "$tmp/root/usr/games/meldra-tarvok")
grep -qx "cd '/usr/share/games/meldra-tarvok' || exit 1" <<<"$launcher" ||
  fail "the launcher does not start the game in /usr/share/games/meldra-tarvok: $launcher"
grep -qx "exec '/usr/lib/games/meldra-tarvok/meldra-tarvok' \"\$@\"" <<<"$launcher" ||
  fail "the launcher does not start /usr/lib/games/meldra-tarvok/meldra-tarvok: $launcher"
grep -qx "Exec=/usr/games/meldra-tarvok" "$tmp/root/usr/share/applications/meldra-tarvok.desktop" ||
  fail "the desktop entry does not start /usr/games/meldra-tarvok"

echo "-- lintian"
# lintian says on standard error that it would rather not run as root.
rc=0
lintian --info "$deb" >"$tmp/lintian.log" 2>"$tmp/lintian.err" || rc=$?
grep -v "not recommended" "$tmp/lintian.err" >&2 || true
cat "$tmp/lintian.log"
grep -q '^[EW]: ' "$tmp/lintian.log" && fail "lintian has errors or warnings"
[ $rc = 0 ] || fail "lintian could not check the package (exit code $rc)"
echo "PASS: the package has the games layout and lintian finds no fault"
