#!/usr/bin/env bash
# The browser tests (web_test.py) with what they need around them: the
# test folder's npm packages (puppeteer-core, as package-lock.json pins it)
# installed once per lock file into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/meldra-tarvok/web-test-<hash>/,
# an Xvfb for WebKitGTK's MiniBrowser, and a PulseAudio server of the
# test's own with a null sink, without which Firefox's sound never runs.
# Usage: tests/web/run.sh BUILD_DIR   (scripts/web.sh --test runs this)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
site=$(cd "$1" && pwd)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/meldra-tarvok
modules=$cache/web-test-$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -c1-16)
if [ ! -f "$modules/done" ]; then
  echo "Installing the test's npm packages into $modules"
  rm -rf "$modules" && mkdir -p "$modules"
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  (cd "$modules" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  touch "$modules/done"
fi
export NODE_PATH=$modules/node_modules

. "$here/../xvfb/common.sh"
start_xvfb 1280x1024
start_pulse
status=0
/usr/bin/python3 "$here/web_test.py" "$site" || status=$?
exit "$status"
