#!/usr/bin/env bash
# Installs the Debian packages a step needs when run as root; otherwise names
# the missing ones and fails.
#   scripts/install_packages.sh build   the encoder itself (PNG frames need libspng, --audio libtwolame)
#   scripts/install_packages.sh test    also the test suite, its decoders and the benchmarks
#   scripts/install_packages.sh fuzz    also clang and its libFuzzer runtime, for fuzz/
#   scripts/install_packages.sh browser also the browser test's: chromium, nodejs and npm, ffmpeg, and
#                                       the npm packages pinned in tests/browser/package-lock.json
#   scripts/install_packages.sh measure also what the measurements of docs/performance.md run:
#                                       ffmpeg, hyperfine (timings), python3-numpy (scripts/bd_rate.py)
set -euo pipefail
step=${1:-build}

needed=()
command -v pkg-config >/dev/null 2>&1 || needed+=(pkg-config)
dpkg -s libspng-dev >/dev/null 2>&1 || needed+=(libspng-dev)
dpkg -s libtwolame-dev >/dev/null 2>&1 || needed+=(libtwolame-dev)
if [ "$step" = test ]; then
  command -v ffmpeg >/dev/null 2>&1 || needed+=(ffmpeg)
  command -v mpeg2dec >/dev/null 2>&1 || needed+=(mpeg2dec)
  dpkg -s libgtest-dev >/dev/null 2>&1 || needed+=(libgtest-dev)
  dpkg -s libbenchmark-dev >/dev/null 2>&1 || needed+=(libbenchmark-dev)
  # the library's example is built as a user builds it (a C compiler), and
  # its ctypes test drives the shared library from Python
  command -v cc >/dev/null 2>&1 || needed+=(gcc)
  command -v python3 >/dev/null 2>&1 || needed+=(python3)
  # Video CD tests: the disc image and its track ripped back, played by GStreamer too
  command -v vcdimager >/dev/null 2>&1 || needed+=(vcdimager)
  command -v gst-launch-1.0 >/dev/null 2>&1 || needed+=(gstreamer1.0-tools)
  for plugins in gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly; do
    dpkg -s "$plugins" >/dev/null 2>&1 || needed+=("$plugins")
  done
elif [ "$step" = fuzz ]; then
  command -v clang++ >/dev/null 2>&1 || needed+=(clang)
  dpkg -s libclang-rt-dev >/dev/null 2>&1 || dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || needed+=(libclang-rt-dev)
elif [ "$step" = browser ]; then
  command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || needed+=(chromium)
  command -v node >/dev/null 2>&1 || needed+=(nodejs)
  command -v npm >/dev/null 2>&1 || needed+=(npm)
  command -v ffmpeg >/dev/null 2>&1 || needed+=(ffmpeg)
elif [ "$step" = measure ]; then
  command -v ffmpeg >/dev/null 2>&1 || needed+=(ffmpeg)
  command -v hyperfine >/dev/null 2>&1 || needed+=(hyperfine)
  /usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 || needed+=(python3-numpy)
elif [ "$step" != build ]; then
  echo "usage: scripts/install_packages.sh build|test|fuzz|browser|measure" >&2
  exit 1
fi

if [ ${#needed[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}" >/dev/null
  else
    echo "kavel needs these Debian packages: ${needed[*]}" >&2
    echo "Install them with: sudo apt-get install ${needed[*]}" >&2
    exit 1
  fi
fi

# The npm packages, as locked, into tests/browser/node_modules (for any user).
if [ "$step" = browser ]; then
  browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  if [ ! "$browser_dir/node_modules/.package-lock.json" -nt "$browser_dir/package-lock.json" ]; then
    (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
