#!/usr/bin/env bash
# What the Windows zip holds, read from its files without running them
# (MinGW's objdump and windres, icoutils):
#   - a desktop program, for which a double click opens no console window;
#   - the program's icon, the one Explorer, the taskbar and Alt+Tab show: 16,
#     32, 48 and 256 pixels, each the very picture of icons/hicolor/;
#   - its version resource: product "Meldra-Tarvok", the version of
#     CMakeLists.txt in numbers and in words, a file description;
#   - its manifest: aware of each monitor's resolution (PerMonitorV2, then
#     PerMonitor), so that Windows never stretches the picture;
#   - every DLL that the program and its DLLs import is in the zip or one of
#     Windows' own; a zip without libwinpthread-1.dll is caught.
# Usage: zip_test.sh ZIP    (scripts/windows.sh builds it)
. "$(dirname "$0")/common.sh"
take_zip "${1:-}"
make_work
root=$(cd "$(dirname "$0")/../.." && pwd)
host=x86_64-w64-mingw32
version=$(sed -n 's/^project(meldra-tarvok VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
game=$(unpack zip)
exe=$game/meldra-tarvok.exe
[ -f "$exe" ] || fail "no meldra-tarvok.exe in the zip"

# --- A desktop program -----------------------------------------------------
# Windows opens a console window for a console program started by a double
# click, never for a desktop (GUI) one.
subsystem=$("$host-objdump" -p "$exe" | sed -n 's/^Subsystem[[:space:]]*//p')
[[ "$subsystem" == *"(Windows GUI)"* ]] || fail "the program's subsystem is '$subsystem', not Windows GUI"

# --- The icon -------------------------------------------------------------
# Explorer shows the first icon group of the file; there is one.
groups=$(wrestool -l --type=group_icon "$exe" | wc -l)
[ "$groups" = 1 ] || fail "$groups icon groups in the program, want 1"
wrestool -x --type=group_icon -o "$work/icon.ico" "$exe"
[ -s "$work/icon.ico" ] || fail "the icon cannot be read back"
sizes=$(icotool -l "$work/icon.ico" | sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' |
  sort -n | tr '\n' ' ')
[ "$sizes" = "16x16 32x32 48x48 256x256 " ] || fail "the icon has the sizes '$sizes'"
mkdir "$work/icons"
icotool -x -o "$work/icons" "$work/icon.ico" || fail "icotool cannot unpack the icon"
for size in 16 32 48 256; do
  png=$(ls "$work/icons"/*_"${size}x${size}"x*.png 2>/dev/null | head -n1)
  [ -n "$png" ] || fail "no ${size}x$size picture in the icon"
  # Colour and transparency, pixel for pixel.
  differ=$(compare -metric AE "$png" "$root/icons/hicolor/${size}x$size/apps/meldra-tarvok.png" \
    null: 2>&1 || true)
  [ "$differ" = 0 ] || fail "the ${size}x$size icon differs from icons/hicolor/ in $differ pixels"
done
echo "icon: ${sizes% }, each as in icons/hicolor/"

# --- The version ----------------------------------------------------------
# windres reads the program's resources back as a resource script.
"$host-windres" -i "$exe" -O rc >"$work/resources.rc" 2>"$work/windres.log" ||
  fail "windres cannot read the program's resources: $(cat "$work/windres.log")"
major=${version%%.*} minor=${version#*.}
minor=${minor%%.*}
for want in "FILEVERSION $major, $minor, 0, 0" "PRODUCTVERSION $major, $minor, 0, 0" \
  "FILETYPE 0x1" 'BLOCK "040904B0"' \
  'VALUE "ProductName", "Meldra-Tarvok"' "VALUE \"ProductVersion\", \"$version\"" \
  "VALUE \"FileVersion\", \"$version\"" 'VALUE "OriginalFilename", "meldra-tarvok.exe"'; do
  grep -qF "$want" "$work/resources.rc" || fail "the version resource lacks $want:
$(sed -n '/VERSIONINFO/,/^END/p' "$work/resources.rc")"
done
description=$(sed -n 's/.*VALUE "FileDescription", "\(.*\)"/\1/p' "$work/resources.rc")
[ -n "$description" ] || fail "the version resource has no file description"
echo "version: Meldra-Tarvok $version, \"$description\""

# --- The manifest ---------------------------------------------------------
manifests=$(wrestool -l --type=24 "$exe" | wc -l)
[ "$manifests" = 1 ] || fail "$manifests manifests in the program, want 1"
wrestool -x --raw --type=24 --name=1 -o "$work/manifest.xml" "$exe"
[ -s "$work/manifest.xml" ] || fail "no manifest to read back"
# Whitespace aside, the text the loader reads.
manifest=$(tr -s ' \t\r\n' ' ' <"$work/manifest.xml")
grep -qE '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings"> ?PerMonitorV2, ?PerMonitor ?</dpiAwareness>' <<<"$manifest" ||
  fail "the manifest does not ask for PerMonitorV2, then PerMonitor: $manifest"
grep -qE '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings"> ?true/pm ?</dpiAware>' <<<"$manifest" ||
  fail "the manifest has no dpiAware true/pm for Windows before 10: $manifest"
grep -qF '<requestedExecutionLevel level="asInvoker"' <<<"$manifest" ||
  fail "the manifest does not run the program as its user: $manifest"
echo "manifest: PerMonitorV2, PerMonitor"

# --- Every DLL is there ---------------------------------------------------
# Windows' own, which no zip ships: every Windows from 8.1 on has them.
windows_dlls=(advapi32.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll
  shell32.dll shlwapi.dll user32.dll version.dll winmm.dll)
windows_dlls=" ${windows_dlls[*]} "
# Prints "FILE imports DLL" for each import of the programs and DLLs of the
# folder $1 that is neither among them nor Windows' own.
missing_dlls() {
  local f dll have
  have=" $(cd "$1" && ls | tr 'A-Z' 'a-z' | tr '\n' ' ') "
  for f in "$1"/*.exe "$1"/*.dll; do
    for dll in $("$host-objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
      dll=${dll,,}
      [[ "$have" == *" $dll "* || "$windows_dlls" == *" $dll "* ]] ||
        echo "$(basename "$f") imports $dll"
    done
  done
}
dlls=$(cd "$game" && ls *.dll | wc -l)
[ "$dlls" -ge 5 ] || fail "only $dlls DLLs in the zip"
missing=$(missing_dlls "$game")
[ -z "$missing" ] || fail "DLLs missing from the zip:
$missing"
# The check itself: the runtime of the threads taken out is missed.
cp -r "$game" "$work/short"
rm "$work/short/libwinpthread-1.dll"
missing=$(missing_dlls "$work/short")
grep -q 'meldra-tarvok.exe imports libwinpthread-1.dll' <<<"$missing" ||
  fail "a zip without libwinpthread-1.dll passed the DLL check: '$missing'"
echo "zip test passed: the program and $dlls DLLs import only each other and Windows' own DLLs"
