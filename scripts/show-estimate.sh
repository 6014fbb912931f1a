#!/usr/bin/env bash
# Prints the last estimate of an estimator output CSV beside the true values.
set -euo pipefail
awk -F, -v truth="$(cat "$2")" '
  END {
    split(truth, t, ",")
    split("b0 b1 b2 a1 a2 a3", name, " ")
    printf "final estimate at t = %s (true process in brackets):\n", $1
    for (i = 1; i <= 6; i++) printf "  %s = %-22s [%s]\n", name[i], $(i + 1), t[i]
  }' "$1"
