#!/usr/bin/env bash
# The README's Python player for --stream, run as a reader would run it:
# it must play, by reading dumps, past the first level.
set -euo pipefail
sim="$1"
repo="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
ln -s "$sim" "$work/build/meldra-tarvok-sim"
cp -r "$repo/images" "$repo/media" "$work/"
awk '/^```python$/ {on = 1; next} /^```$/ {on = 0} on' "$repo/README.md" > "$work/play.py"
test "$(wc -l < "$work/play.py")" -eq 10 || { echo "the example is not ten lines"; exit 1; }
cd "$work"
out="$(timeout 120 python3 play.py)"
echo "$out"
[[ "$out" =~ ^level\ ([0-9]+)\ score\ ([0-9]+)\ after\ [0-9]+\ ms$ ]] || { echo "unexpected output"; exit 1; }
(( BASH_REMATCH[1] > 1 )) || { echo "the example won no level"; exit 1; }
