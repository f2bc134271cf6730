#!/usr/bin/env bash
# Runs the browser test when its tools are there (Debian's chromium and nodejs,
# and the npm packages of package-lock.json in node_modules beside this file:
# scripts/install_packages.sh browser installs them all). Without them the test
# is skipped (status 77), unless KAVEL_BROWSER_TEST=required, as in CI, where a
# missing tool is a failure.
# Usage: run_browser_test.sh KAVEL MAKE_SAMPLE_FRAMES SAMPLE_DIR WORK_DIR [CHROMIUM]
# The chromium used: $KAVEL_CHROMIUM, else the one CMake found, else chromium on PATH.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
chromium=${KAVEL_CHROMIUM:-${5:-}}
case "$chromium" in ''|*NOTFOUND) chromium=$(command -v chromium || command -v chromium-browser || true) ;; esac

missing=()
[ -n "$chromium" ] && [ -x "$chromium" ] || missing+=("chromium")
command -v node >/dev/null 2>&1 || missing+=("node")
command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 || missing+=("ffmpeg")
for package in puppeteer-core @cycjimmy/jsmpeg-player; do
  [ -f "$here/node_modules/$package/package.json" ] || missing+=("npm package $package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "browser test: missing ${missing[*]}; scripts/install_packages.sh browser installs them" >&2
  if [ "${KAVEL_BROWSER_TEST:-}" = required ]; then
    echo "browser test: KAVEL_BROWSER_TEST=required, so this is a failure" >&2
    exit 1
  fi
  exit 77
fi
exec node "$here/play_test.mjs" --kavel "$1" --frames-tool "$2" --samples "$3" --work "$4" --chromium "$chromium"
