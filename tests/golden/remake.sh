#!/bin/sh
# Remakes the golden traces: regenerates the inputs, runs every trace through
# `bqsim drive`, and keeps the outputs only if reference.py agrees with every
# one of them bit for bit. Nothing in this folder changes otherwise.
#   tests/golden/remake.sh build/bin/bqsim
set -eu
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/bqsim (an executable bqsim, e.g. build/bin/bqsim)" >&2
  exit 2
fi
bqsim=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_traces.py" "$work"
sed -e 's/#.*//' "$work/manifest.txt" | while read -r block T name input; do
  [ -n "$block" ] || continue
  "$bqsim" drive "$block" --param "$T" --input "$work/$input.in.csv" --output "$work/$name.out.csv"
done
if ! python3 "$here/reference.py" --check --dir "$work" > "$work/check.txt"; then
  grep -v '^OK ' "$work/check.txt" >&2
  echo "$0: the reference disagrees with bqsim drive; no golden file was written" >&2
  exit 1
fi
rm -f "$here"/*.in.csv "$here"/*.out.csv
cp "$work"/*.csv "$work/manifest.txt" "$here/"
echo "$0: $(grep -c '^OK ' "$work/check.txt") traces checked and written to $here"
