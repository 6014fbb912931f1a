#!/usr/bin/env bash
# Installs the kit into a folder of the build tree, builds examples/blocks
# out of tree against it (CMake package, and a plain compiler line through
# pkg-config), runs two bq_lowpass instances in one model and bq_pid in a
# loop of one's own.
# Usage: sdk_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build=$1
source=$2
cc=$3
work=$build/sdk-test
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work/plain" "$work/nohost"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

cmake -S "$source/examples/blocks" -B "$work/blocks" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" \
  >"$work/configure.log"
cmake --build "$work/blocks" >"$work/build.log"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror $(pkg-config --cflags bqkit) "$source/examples/blocks/bq_lowpass.c" \
  -o "$work/plain/bq_lowpass.mexa64" $(pkg-config --libs bqkit)

model=$source/examples/blocks/two_filters.toml
"$prefix/bin/bqsim" run "$model" --path "$work/blocks" --output "$work/cmake.csv" --quiet
"$prefix/bin/bqsim" run "$model" --path "$work/plain" --output "$work/plain.csv" --quiet
cmp "$work/cmake.csv" "$work/plain.csv"

python3 - "$work/cmake.csv" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
assert len(rows) == 21, len(rows)
T = 0.5
for name, source, tau in (("slow", "up", 2.0), ("fast", "down", 0.25)):
    a = T / (tau + T)
    previous = 0.0
    for k, row in enumerate(rows):
        y = previous + a * (float(row[source + ":0[0]"]) - previous)
        got = float(row[name + ":0[0]"])
        if got != y:
            sys.exit(f"{name} at hit {k}: {got!r}, the difference equation gives {y!r}")
        previous = y
# The inputs differ, so the two filters must too.
assert any(r["slow:0[0]"] != r["fast:0[0]"] for r in rows)
PY

# The PID loop of one's own: its step metrics as checked in beside it, and
# its picture drawn.
pid=$source/examples/blocks/pid_loop.toml
"$prefix/bin/bqsim" run "$pid" --path "$work/blocks" --output "$work/pid.csv" >"$work/pid.out"
diff "$source/examples/blocks/pid_loop.expected" "$work/pid.out"
if command -v gnuplot >/dev/null; then
  "$prefix/bin/bqsim" run "$pid" --path "$work/blocks" --plot "$work/pid.png" --quiet
  test -s "$work/pid.png"
fi

# Where Octave is found, the package builds the Octave MEX file as well.
if command -v mkoctfile >/dev/null && command -v octave-cli >/dev/null; then
  test -f "$work/blocks/bq_lowpass.mex"
fi

# Built without the host's set-up path: refused at set-up with the fix.
# shellcheck disable=SC2046
"$cc" $(pkg-config --cflags bqkit) -UBQ_KIT_HOST_PATH "$source/examples/blocks/bq_lowpass.c" \
  -o "$work/nohost/bq_lowpass.mexa64" $(pkg-config --libs bqkit)
if "$prefix/bin/bqsim" run "$model" --path "$work/nohost" --output "$work/nohost.csv" --quiet \
  2>"$work/nohost.err"; then
  echo "a block built without BQ_KIT_HOST_PATH ran" >&2
  exit 1
fi
grep -q "built without the host's set-up path.*pkg-config --cflags bqkit" "$work/nohost.err" || {
  cat "$work/nohost.err" >&2
  exit 1
}
test ! -e "$work/nohost.csv"
# A name of the vocabulary the kit does not define stops the build, named,
# in C and in C++.
printf '%s\n' '#define S_FUNCTION_NAME bq_missing' '#define S_FUNCTION_LEVEL 2' \
  '#include "simstruc.h"' 'void bq_probe(SimStruct* S) { ssSetNumNonsampledZCs(S, 0);' \
  '  (void)ssGetNonsampledZCs(S); }' >"$work/missing.c"
for lang in c c++; do
  # shellcheck disable=SC2046
  if "$cc" -x "$lang" $(pkg-config --cflags bqkit) "$work/missing.c" \
    -o "$work/missing.mexa64" $(pkg-config --libs bqkit) 2>"$work/missing-$lang.err"; then
    echo "a block using an undefined name built ($lang)" >&2
    exit 1
  fi
  grep -q "ssGetNonsampledZCs" "$work/missing-$lang.err"
done

echo "sdk: installed, built out of tree both ways, two instances match the difference equation"
