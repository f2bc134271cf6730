#!/usr/bin/env bash
# Builds kavel with its tests and runs the whole suite. The end-to-end tests
# decode our streams with ffmpeg and mpeg2dec, and PNG frames need libspng;
# when run as root this installs them from Debian's packages, otherwise it
# names the packages to install.
# The tests and benchmarks are switched on whatever the build folder's cache
# holds (later arguments may still switch them off), and a run in which no test
# ran is a failure.
# Usage: scripts/run_tests.sh [build-folder] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

scripts/install_packages.sh test

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVEL_TESTS=ON -DKAVEL_BENCHMARKS=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
