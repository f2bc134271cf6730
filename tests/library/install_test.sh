#!/usr/bin/env bash
# The library as a user meets it: cmake --install into a scratch prefix; only
# the C API exported, under its soname; examples/encode_y4m.c built against
# the installed library with pkg-config (shared, and libkavel.a), writing the
# bytes of the installed program's `kavel CONTROL_FILE - -`; then the ctypes
# test on the installed shared library.
# Usage: install_test.sh BUILD_DIR PREFIX SOURCE_DIR
set -euo pipefail
build=$1 prefix=$2 source=$3
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/lib
export PKG_CONFIG_PATH=$lib/pkgconfig

soname=$(readelf -d "$lib/libkavel.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkavel.so.1 ] || { echo "soname: $soname"; exit 1; }
exported=$(nm -D --defined-only "$lib/libkavel.so" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort)
declared=$(grep -o 'KAVEL_API [^(]*(' "$prefix/include/kavel.h" | grep -o 'kavel_[a-z_]*($' | tr -d '(' | sort)
[ "$exported" = "$declared" ] || { echo "exported:"; echo "$exported"; echo "declared in kavel.h:"; echo "$declared"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cc -std=c11 -Wall -Wextra -Werror "$source/examples/encode_y4m.c" $(pkg-config --cflags --libs kavel) -o encode_y4m
static_libs=$(pkg-config --static --libs kavel | sed 's/-lkavel/-l:libkavel.a/')
cc -std=c11 -Wall -Wextra -Werror "$source/examples/encode_y4m.c" $(pkg-config --cflags kavel) $static_libs \
  -o encode_y4m_static
if ldd encode_y4m_static | grep -q libkavel; then echo "encode_y4m_static uses the shared library"; exit 1; fi

# 4:2:0 in two sitings, an odd size, 25 and 30000/1001 Hz, each scheme kind
ffmpeg -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 23 -pix_fmt yuv420p a.y4m
ffmpeg -loglevel error -f lavfi -i mandelbrot=size=99x67:rate=30000/1001 -frames:v 14 -pix_fmt yuv420p \
  -chroma_sample_location left b.y4m
printf 'I 8\nB 10 2 0 2 0\nB 10 2 0 2 0\nP 9 2 0\n' > ibbp.ctl
printf 'I 5\nP 7 3 1\n' > ip.ctl
for input in a.y4m b.y4m; do
  for ctl in ibbp.ctl ip.ctl; do
    "$prefix/bin/kavel" "$ctl" - - < "$input" > program.m1v
    for example in encode_y4m encode_y4m_static; do
      LD_LIBRARY_PATH=$lib "./$example" "$ctl" < "$input" > example.m1v
      cmp program.m1v example.m1v || { echo "$example $ctl $input differs from the program"; exit 1; }
    done
  done
done
# a refusal: the program's message and status
printf 'I 0\n' > bad.ctl
set +e
LD_LIBRARY_PATH=$lib ./encode_y4m bad.ctl < a.y4m > /dev/null 2> example.err; example_status=$?
"$prefix/bin/kavel" bad.ctl - - < a.y4m > /dev/null 2> program.err; program_status=$?
set -e
[ $example_status = 1 ] && [ $program_status = 1 ] && cmp example.err program.err

python3 "$source/tests/library/ctypes_test.py" "$prefix"
echo "the installed library: soname, exports, example and ctypes test pass"
