#!/usr/bin/env bash
# Runs every shell block (a fence opened with ```sh) of README.md and then of
# each docs/*.md, in that order, in a copy of the source tree, as a new user
# would: each block as one bash script from the top of the copy, with HOME a
# scratch folder (so that `cmake --install build --prefix ~/.local` stays in
# it) and ~/.local/bin first on PATH. Fails unless every command succeeds, the
# test suite really ran and the promised files were made.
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
rm -rf "$copy/home"
mkdir -p "$copy/home"
export HOME="$copy/home"
export PATH="$HOME/.local/bin:$PATH"

log="$copy/commands.log"
: >"$log"
blocks=0
for file in README.md docs/*.md; do
  [ -f "$file" ] || continue
  # the blocks of the file, each ended by a NUL
  while IFS= read -r -d '' block; do
    blocks=$((blocks + 1))
    echo "+ [$file] $block" | tee -a "$log"
    if ! (cd "$tree" && bash -euo pipefail -c "$block") </dev/null >>"$log" 2>&1; then
      tail -40 "$log" >&2
      echo "$file: command failed: $block" >&2
      exit 1
    fi
  done < <(awk '/^```sh$/ {inside = 1; block = ""; next}
                inside && /^```$/ {inside = 0; printf "%s%c", block, 0; next}
                inside {block = block $0 "\n"}' "$file")
done
if [ "$blocks" -lt 2 ]; then
  echo "README and docs: expected at least two shell blocks, found $blocks" >&2
  exit 1
fi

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
if [ ! -x "$HOME/.local/bin/kavel" ] || [ ! -s "$HOME/.local/share/kavel/ibbp.ctl" ]; then
  echo "README commands: kavel and its schemes were not installed under ~/.local" >&2
  fail=1
fi
exit $fail
