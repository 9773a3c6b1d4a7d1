# Shared by the tests of the Windows zip under Wine (with tests/xvfb/common.sh).
. "$(dirname "${BASH_SOURCE[0]}")/../xvfb/common.sh"

# The zip given as $1; sets zip.
take_zip() {
  [ -n "${1:-}" ] && [ -f "$1" ] || fail "no zip at '${1:-}' (scripts/windows.sh builds it)"
  zip=$(realpath "$1")
}

# Wine 64-bit; sets wine, and wineserver (Debian's wine64 keeps both in
# /usr/lib/wine, off the PATH) for the function of that name.
find_wine() {
  wine=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } ||
    command -v wine) || fail "wine64 is not installed"
  wineserver=$(type -P wineserver || { [ -x "$(dirname "$wine")/wineserver" ] &&
    echo "$(dirname "$wine")/wineserver"; } ||
    { [ -x /usr/lib/wine/wineserver ] && echo /usr/lib/wine/wineserver; }) ||
    fail "wineserver is not installed"
}
wineserver() { "$wineserver" "$@"; }

# A Wine prefix of the test's own in $work/prefix, its processes ended with
# the test; no .NET or browser engine is asked for. Needs DISPLAY.
make_prefix() {
  find_wine
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'wineserver -k 2>/dev/null || true; cleanup' EXIT
  "$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot failed"
  wineserver -w
}

# Unpacks the zip into a new folder $work/$1; prints the game's folder.
unpack() {
  local dir=$work/$1
  mkdir -p "$dir"
  unzip -q "$zip" -d "$dir"
  ls -d "$dir"/*/
}

# Waits for a visible window named $1 whose size is (or, with "!", is
# not) $2 (WxH), while the game ($game_pid) runs; prints its id.
wait_sized_window() {
  local id ids geometry
  for _ in $(seq 600); do
    ids=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true)
    for id in $ids; do
      geometry=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: //p')
      if { [ "${2#!}" = "$2" ] && [ "$geometry" = "$2" ]; } ||
         { [ "${2#!}" != "$2" ] && [ -n "$geometry" ] && [ "$geometry" != "${2#!}" ]; }; then
        echo "$id"
        return 0
      fi
    done
    kill -0 "$game_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The size (WxH) of the visible window named $1, once one is there; empty
# when none comes up while the game runs.
window_size() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then
      # Once it has been shown a moment: the size it keeps.
      sleep 0.5
      xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: //p'
      return 0
    fi
    kill -0 "$game_pid" 2>/dev/null || return 0
    sleep 0.1
  done
}
