#!/usr/bin/env bash
# Installs the kit and builds, out of tree through bq_add_block, a block that
# defines a static mdlUpdate without announcing it: the build must fail,
# naming the method. The same method without `static` still builds, as the
# docs say: the compiler cannot tell it from any exported function.
# Usage: unannounced_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$build/sdk-unannounced
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work/src"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(bq_unannounced LANGUAGES C)
find_package(BqKit REQUIRED)
bq_add_block(bq_forgot bq_forgot.c)
CMAKE

# A block with one discrete state that mdlUpdate would advance; $1 is what
# goes before the method's definition.
block() {
  cat <<C
#define S_FUNCTION_NAME bq_forgot
#define S_FUNCTION_LEVEL 2
#include "simstruc.h"
static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 0);
  ssSetNumDiscStates(S, 1);
  if (!ssSetNumInputPorts(S, 0) || !ssSetNumOutputPorts(S, 1)) return;
  ssSetOutputPortWidth(S, 0, 1);
  ssSetNumSampleTimes(S, 1);
}
static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, 1.0);
  ssSetOffsetTime(S, 0, 0.0);
}
static void mdlOutputs(SimStruct* S, int_T tid) {
  UNUSED_ARG(tid);
  ssGetOutputPortRealSignal(S, 0)[0] = ssGetRealDiscStates(S)[0];
}
$1void mdlUpdate(SimStruct* S, int_T tid) {
  UNUSED_ARG(tid);
  ssGetRealDiscStates(S)[0] += 1.0;
}
static void mdlTerminate(SimStruct* S) { UNUSED_ARG(S); }
#include "simulink.c"
C
}

block "static " >"$work/src/bq_forgot.c"
cmake -S "$work/src" -B "$work/static" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
if cmake --build "$work/static" >"$work/static.log" 2>&1; then
  echo "a block defining a static mdlUpdate without MDL_UPDATE built" >&2
  exit 1
fi
# GCC's words, or Clang's.
grep -Eq "mdlUpdate.{1,3}defined but not used \[-Werror=unused-function\]|unused function .mdlUpdate. \[-Werror,-Wunused-function\]" \
  "$work/static.log" || {
  cat "$work/static.log" >&2
  exit 1
}

block "" >"$work/src/bq_forgot.c"
cmake -S "$work/src" -B "$work/plain" -DCMAKE_PREFIX_PATH="$prefix" >>"$work/configure.log"
cmake --build "$work/plain" >"$work/plain.log" 2>&1 || {
  cat "$work/plain.log" >&2
  exit 1
}
echo "sdk: an unannounced static mdlUpdate stops the build by name; a non-static one builds"
