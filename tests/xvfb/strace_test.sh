#!/usr/bin/env bash
# What the real game touches on disk, seen by strace while it starts, is
# played for a few seconds and is closed: it opens no file for writing, and
# reads nothing but its own images/ and media/ folders (of the folder it is
# started in) and what the system's libraries read for themselves:
# libraries, fonts and their configuration and caches, the X server's
# authority file, /proc, /sys and /dev.
#
# Two things the system libraries do are allowed and reported: fontconfig
# writing its cache under ~/.cache/fontconfig when the system's cache is out
# of date, and libdbus starting `dbus-launch` (from PATH) when no session bus
# runs, as under Xvfb.
#
# With "record", the game records the run (--record FILE): the run file,
# and nothing else, is written, and it holds the run.
# Usage: strace_test.sh GAME_BINARY REPOSITORY [record]
. "$(dirname "$0")/common.sh"
game=$1
repo=$2
record=${3:-}
command -v strace >/dev/null || fail "strace is not installed (bash scripts/test.sh installs it)"
start_xvfb
# A folder of its own with the game's data, and an empty home.
mkdir -p "$work/game" "$work/home"
cp -r "$repo/images" "$repo/media" "$work/game/"
cd "$work/game"
dir=$(pwd -P)
home="$work/home"
trace="$work/trace.log"
runfile=
args=()
if [ "$record" = record ]; then
  runfile="$(cd "$work" && pwd -P)/run.txt"
  args=(--record "$runfile")
fi
# LeakSanitizer cannot stop the threads of a traced process.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XAUTHORITY \
  HOME="$home" SDL_AUDIODRIVER=dummy \
  strace -f -qq -s 4096 -y -e trace=%file -e signal=none -o "$trace" "$game" "${args[@]}" &
game_pid=$!
wid=$(wait_window Meldra-Tarvok) || fail "no window called Meldra-Tarvok"
sleep 0.5
xdotool keydown --window "$wid" Right
sleep 0.4
xdotool keyup --window "$wid" Right
for _ in 1 2 3; do
  xdotool key --window "$wid" space
  sleep 0.3
done
xdotool mousemove --window "$wid" 218 276 click 1
sleep 0.5
xdotool key --window "$wid" alt+F4 2>/dev/null || true
wait_exit 20
[ "$exit_code" = 0 ] || fail "exit code $exit_code"

# One line a call: PID name(args) = result. Each path is made absolute
# (relative to the game's folder, or to the folder a descriptor names) and
# sorted into what the game may read, what it may not, and writes.
awk -v dir="$dir" -v home="$home" -v game="$game" -v runfile="$runfile" '
  function absolute(path, base) {
    if (substr(path, 1, 1) == "/") return path
    if (path == "." || path == "") return base
    sub(/^\.\//, "", path)
    return base "/" path
  }
  function allowed(p,    i, n, ok) {
    n = split("/usr/ /lib/ /lib64/ /etc/ /proc/ /sys/ /dev/ /run/ /var/cache/fontconfig/ " \
              "/var/cache/libx11/ /var/lib/dbus/machine-id /tmp/.X11-unix/ " \
              home "/.cache/fontconfig " home "/.config/fontconfig " home "/.fonts " \
              home "/.fontconfig " \
              home "/.local/share/fonts " home "/.Xauthority " home "/.XCompose " \
              home "/.icons " dir "/images " dir "/media", ok, " ")
    # SDL, starting the game controllers, asks whether it runs in a Flatpak
    # sandbox and looks at /dev for devices coming and going.
    if (p == dir || p == "/" || p == "/dev" || p == "/.flatpak-info") return 1
    if (runfile != "" && p == runfile) return 1
    for (i = 1; i <= n; i++)
      if (index(p, ok[i]) == 1) return 1
    return 0
  }
  function report(kind, what) {
    if (!((kind, what) in seen)) { seen[kind, what] = 1; print kind ": " what }
  }
  /^[0-9]+ +[a-z0-9_]+\(/ {
    line = $0
    pid = $1
    call = $2; sub(/\(.*/, "", call)
    if (call == "getcwd") next
    # The directory a *at call starts from.
    base = dir
    if (match(line, /\(AT_FDCWD<[^>]*>|\([0-9]+<[^>]*>/)) {
      d = substr(line, RSTART + 1, RLENGTH - 2); sub(/^[^<]*</, "", d); base = d
    }
    if (!match(line, /"([^"\\]|\\.)*"/)) next
    path = absolute(substr(line, RSTART + 1, RLENGTH - 2), base)
    if (call == "execve") {
      if (pid == first_pid || first_pid == "") { first_pid = pid; next }
      n = split(path, parts, "/")
      if (parts[n] != "dbus-launch") { report("FAIL", "starts " path); next }
      if (line ~ /= 0$/) report("NOTE", "libdbus started " path)
      else looked++
      next
    }
    write = call ~ /^(creat|mkdir|mkdirat|rmdir|unlink|unlinkat|rename|renameat|renameat2|link|linkat|symlink|symlinkat|truncate|chmod|fchmodat|chown|lchown|fchownat|utime|utimes|utimensat|futimesat|mknod|mknodat|setxattr|lsetxattr|removexattr|lremovexattr)$/
    if (call ~ /^open/ && line ~ /O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND/) write = 1
    if (write) {
      if (path == "/dev/null") next
      if (runfile != "" && path == runfile) { report("WROTE", path); next }
      if (index(path, home "/.cache") == 1) { report("NOTE", "fontconfig cache: " call " " path); next }
      report("FAIL", "writes: " call " " path); next
    }
    if (!allowed(path)) report("FAIL", "reads: " call " " path)
    else if (index(path, dir "/") == 1) report("READ", substr(path, length(dir) + 2))
  }
  END {
    if (looked) print "NOTE: no session bus: libdbus looked for dbus-launch in " looked " places"
  }
' "$trace" >"$work/verdict"

grep '^READ' "$work/verdict" | sort | sed 's/^/   /'
grep '^NOTE' "$work/verdict" | sed 's/^/   /' || true
for f in images/space.jpg images/ship_01.bmp media/music.mp3 media/fire.mp3; do
  grep -qx "READ: $f" "$work/verdict" || fail "the trace does not show $f being read ($(wc -l <"$trace") calls traced)"
done
if [ -n "$runfile" ]; then
  grep -qx "WROTE: $runfile" "$work/verdict" || fail "the trace does not show the run file being written"
  grep -qx "keydown 39" "$runfile" && grep -q '^# final state {' "$runfile" ||
    fail "the run file does not hold the run: $(head -c 300 "$runfile")"
fi
if grep -q '^FAIL' "$work/verdict"; then
  grep '^FAIL' "$work/verdict" >&2
  fail "the game touches what it should not"
fi
echo "strace test passed: $(wc -l <"$trace") file calls, only its own images/ and media/ and the system's files${runfile:+, and wrote only the run file}"
