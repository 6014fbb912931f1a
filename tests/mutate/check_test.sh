#!/usr/bin/env bash
# `mutate.py --check` fails, naming each, on slips that no longer find their
# text (tests/mutate/stale.txt), and passes on the one that does when it alone
# is selected: a stale slip stops only a study that selects it.
#
# Usage: check_test.sh PYTHON SOURCE_DIR
set -uo pipefail
python=$1
src=$2
stale="$src/tests/mutate/stale.txt"

err=$("$python" "$src/scripts/mutate.py" --check --mutants "$stale" 2>&1)
status=$?
failures=0
if [ "$status" -ne 1 ]; then
  echo "--check on stale slips exited $status, not 1: $err"
  failures=1
fi
for expected in "stale.txt:4: no file pi_controller/no_such_file.cpp in the tree" \
  "stale.txt:7: pattern \`this text is in no source\` occurs 0 times in pi_controller/pi_law.cpp"; do
  if ! grep -qF "$expected" <<<"$err"; then
    echo "--check did not say: $expected"
    echo "it said: $err"
    failures=1
  fi
done
if ! out=$("$python" "$src/scripts/mutate.py" --check --mutants "$stale" --only pi_law-2 2>&1); then
  echo "--check of the one matching slip failed: $out"
  failures=1
fi
exit "$failures"
