#!/usr/bin/env bash
# Installs the kit into a folder of the build tree, builds two blocks out of
# tree against it with a plain compiler line, drives the discrete one through
# `bqsim drive`, then runs kit_blocks.sce, which runs both in Xcos through
# the installed host.
# Usage: kit_blocks.sh BUILD_DIR SOURCE_DIR C_COMPILER SCILAB_CLI
set -euo pipefail
build=$1
source=$2
cc=$3
scilab=$4
work=$build/xcos/tests/work/kit_blocks
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work/blocks"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
for block in bq_xstate bq_xdecay; do
  # shellcheck disable=SC2046
  "$cc" -Wall -Wextra -Werror $(pkg-config --cflags bqkit) "$source/xcos/tests/fixtures/$block.c" \
    -o "$work/blocks/$block.mexa64" $(pkg-config --libs bqkit)
done
awk 'BEGIN { print "u"; for (k = 0; k < 200; k++) printf "%.17g\n", sin(0.37 * k) + (k % 7) / 3 }' \
  >"$work/in.csv"
"$prefix/bin/bqsim" drive bq_xstate --param 0.5 --path "$work/blocks" --input "$work/in.csv" \
  --output "$work/bqsim.csv"
# Scilab loads the host as installed.
BQ_XCOS_LOADER=$prefix/share/bqkit/xcos/loader.sce BQ_KIT_WORK=$work \
  "$scilab" -nb -f "$source/xcos/tests/kit_blocks.sce" -quit
