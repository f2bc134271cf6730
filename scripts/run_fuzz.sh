#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, replays the seed corpus through each, then runs
# each target for a short fixed time starting from it. When run as root this
# installs clang and its libFuzzer runtime from Debian's packages, otherwise it
# names them. Inputs that fail are kept as BUILD/fuzz-findings/TARGET-*.
# Usage: scripts/run_fuzz.sh [build-folder] [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-10}

scripts/install_packages.sh fuzz

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKAVEL_FUZZ=ON -DKAVEL_SANITIZE=ON -DKAVEL_TESTS=OFF \
  -DKAVEL_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

findings="$build/fuzz-findings"
rm -rf "$findings" "$build/fuzz-corpus"
mkdir -p "$findings"
# -close_fd_mask=3 silences the program's own console lines and messages;
# libFuzzer and the sanitizers still report. A run of more than 25 seconds is a hang.
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  target="$build/fuzz/fuzz_$name"
  echo "fuzz_$name: replaying $(ls "$seeds" | wc -l) seeds, then fuzzing for ${seconds}s"
  "$target" -close_fd_mask=3 -timeout=25 -artifact_prefix="$findings/$name-" -runs=0 "$seeds" 2>"$findings/$name.log" ||
    { tail -n 40 "$findings/$name.log" >&2; exit 1; }
  mkdir -p "$build/fuzz-corpus/$name"
  "$target" -close_fd_mask=3 -timeout=25 -artifact_prefix="$findings/$name-" -max_total_time="$seconds" \
    -print_final_stats=1 "$build/fuzz-corpus/$name" "$seeds" 2>"$findings/$name.log" ||
    { tail -n 40 "$findings/$name.log" >&2; exit 1; }
  grep -E "^#[0-9]+[[:space:]]+DONE" "$findings/$name.log" || true
done
