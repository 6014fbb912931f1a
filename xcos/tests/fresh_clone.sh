#!/usr/bin/env bash
# `make xcos-demo`, the README's command, in a fresh clone of the committed
# tree: it builds what it needs, runs the demo headless and writes its CSV
# log with bqsim's columns, one row per hit.
# Usage: fresh_clone.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
# A source tree without its history (an unpacked archive) has nothing to clone.
git -C "$src" rev-parse --verify --quiet HEAD >/dev/null || exit 77
rm -rf "$work/clone"
git clone --quiet --no-checkout "$src" "$work/clone"
git -C "$work/clone" checkout --quiet "$(git -C "$src" rev-parse HEAD)"
# The outer make's jobserver and flags are not this one's; 2 jobs beside
# the other tests.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C "$work/clone" xcos-demo JOBS=2 \
  >"$work/make.log" 2>&1 || { tail -40 "$work/make.log"; exit 1; }
csv=$work/clone/out/xcos_selftune.csv
header='time,setpoint:0[0],plant:0[0],controller:0[0],estimator:0[0],estimator:0[1],estimator:0[2],estimator:0[3],estimator:0[4],estimator:0[5],critical:0[0],critical:0[1],plant_input:0[0]'
[ "$(head -n 1 "$csv")" = "$header" ] || { echo "$csv: header $(head -n 1 "$csv")" >&2; exit 1; }
rows=$(($(wc -l <"$csv") - 1))
[ "$rows" -eq 10001 ] || { echo "$csv: $rows rows, not 10001" >&2; exit 1; }
grep -F 'wrote out/xcos_selftune.csv' "$work/make.log"
