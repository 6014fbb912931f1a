#!/usr/bin/env bash
# What `make run` would install and build, read from `make -n` (which prints
# the commands and runs none of them): the demo's packages and the demo target
# only, never Octave, Slurm, munge or a test library. `make test` is read the
# same way and must name them, so that a reading that finds nothing fails.
#
# Usage: demo_only_test.sh SOURCE_DIR
set -euo pipefail
src=$1

# Each case: target | packages it must install | globs it must not install |
# text none of its commands may hold.
cases=(
  "run|g++ cmake libfmt-dev libeigen3-dev gnuplot-nox fonts-freefont-otf|octave* slurm* munge* libgtest* libgmock* libbenchmark* python3 clang*|BQ_ALL_TESTS=ON BQ_BUILD_TESTS=ON BQ_OCTAVE=ON"
  "estimate|g++ cmake|octave* slurm* munge* libgtest* libgmock* libbenchmark*|BQ_ALL_TESTS=ON BQ_OCTAVE=ON"
  "test|g++ libgtest-dev libbenchmark-dev octave octave-dev octave-control python3 slurm-wlm munge|clang*|"
)

failures=0
complain() {
  echo "make $1: $2" >&2
  failures=$((failures + 1))
}

for entry in "${cases[@]}"; do
  IFS='|' read -r target needed forbidden banned <<<"$entry"
  # The outer make's jobserver and flags are not this one's.
  commands=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n --no-print-directory -C "$src" "$target")
  installed=$(awk '$1 ~ /install-deps[.]sh$/ { for (i = 2; i <= NF; i++) print $i }' <<<"$commands")
  if [ -z "$installed" ]; then
    complain "$target" "no scripts/install-deps.sh line in 'make -n $target'"
    continue
  fi
  for pkg in $needed; do
    grep -qx -- "$pkg" <<<"$installed" || complain "$target" "does not install $pkg"
  done
  while read -r pkg; do
    for glob in $forbidden; do
      # shellcheck disable=SC2254 # the glob is the pattern
      case $pkg in $glob) complain "$target" "installs $pkg, which only the tests need" ;; esac
    done
  done <<<"$installed"
  for text in $banned; do
    if grep -qF -- "$text" <<<"$commands"; then
      complain "$target" "configures with $text, which asks for the tests' packages"
    fi
  done
  builds=$(grep -E '^cmake --build' <<<"$commands" || true)
  if [ -z "$builds" ]; then
    complain "$target" "builds nothing ('cmake --build' not in 'make -n $target')"
  elif [ "$target" != test ] && grep -qv -- '--target demo' <<<"$builds"; then
    complain "$target" "builds more than the demo target: $builds"
  fi
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "make run installs and builds the demo alone; make test installs the tests' packages"
