#!/usr/bin/env bash
# Runs the commands of the README's quick start, in the order given there, in a
# copy of the source tree, as a new user would. Fails unless every command
# succeeds, the test suite really ran and the promised benchmarks were built.
# Usage: scripts/check_readme_commands.sh [copy-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
copy=${1:-build-readme}
mkdir -p "$copy"
copy=$(cd "$copy" && pwd)
tree="$copy/tree"

# The tree without build folders or version control; kept between runs so that
# a second check builds incrementally.
mkdir -p "$tree"
tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$tree"

# The indented command lines of the quick start section.
mapfile -t commands < <(awk '/^## /{quick = ($0 == "## Quick start")} quick && /^    [^ ]/{sub(/^    /, ""); print}' README.md)
if [ ${#commands[@]} -lt 2 ]; then
  echo "README quick start: expected at least two commands, found ${#commands[@]}" >&2
  exit 1
fi

log="$copy/commands.log"
: >"$log"
for command in "${commands[@]}"; do
  echo "+ $command" | tee -a "$log"
  if ! (cd "$tree" && bash -euo pipefail -c "$command") >>"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "README command failed: $command" >&2
    exit 1
  fi
done

fail=0
if ! grep -Eq '^100% tests passed, 0 tests failed out of [1-9][0-9]*$' "$log"; then
  echo "README commands: no test suite ran to completion" >&2
  fail=1
fi
if [ ! -x "$tree/build/bench/bench_transform_bench" ]; then
  echo "README commands: build/bench/bench_transform_bench was not built" >&2
  fail=1
fi
if [ ! -s "$tree/sample.mpg" ]; then
  echo "README commands: sample.mpg was not written" >&2
  fail=1
fi
exit $fail
