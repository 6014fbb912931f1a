#!/bin/bash
# The bqsim side of the Xcos demo tests, made once for them: `bqsim run`'s
# log and summary for the loops the Xcos diagram repeats, with the summary's
# exact critical point and model as one CSV row for Scilab; and bqsim's prbs
# sequences for bq_prbs. Usage: selftune_reference.sh BQSIM SOURCE WORK
set -euo pipefail
bqsim=$1 src=$2 work=$3
mkdir -p "$work"

# NAME [--set ...]: the demo loop with those settings.
loop() {
  local name=$1
  shift
  "$bqsim" run "$src/examples/selftune.toml" "$@" --output "$work/$name.csv" \
    --summary "$work/$name.json" --quiet
  python3 - "$work/$name.json" "$work/$name.exact.csv" <<'PY'
import json, sys
loop = json.load(open(sys.argv[1]))["loop"]
row = [loop["exact"]["critical_gain"], loop["exact"]["critical_period"]] + loop["exact_model"]
open(sys.argv[2], "w").write(",".join(repr(float(v)) for v in row) + "\n")
PY
}
loop readme
loop lag_deadtime --set plant.den='[3.0,1.0]' --set plant.dead_time=2.0

# prbs_AMPLITUDE_SEED.csv
for c in 0.4,7 1.5,-3 0.25,123456789; do
  amplitude=${c%,*} seed=${c#*,}
  "$bqsim" run "$src/xcos/tests/fixtures/prbs.toml" --set dither.amplitude="$amplitude" \
    --set dither.seed="$seed" --output "$work/prbs_${amplitude}_${seed}.csv" --quiet
done
