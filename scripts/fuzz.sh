#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset, clang) and runs each for a while
# over a copy of its committed corpus. Prints each target's execution count;
# fails if any target found something, and names the file that shows it.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 60 s; csv model sweep blocks)
#
# Environment: FUZZ_JOBS (build jobs, 2), FUZZ_RSS_MB (memory limit, 2048),
# FUZZ_TIMEOUT (seconds one input may take, 10), FUZZ_OUT (out/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(csv model sweep blocks)
jobs=${FUZZ_JOBS:-2}
rss=${FUZZ_RSS_MB:-2048}
timeout=${FUZZ_TIMEOUT:-10}
out=${FUZZ_OUT:-out/fuzz}

declare -A max_len=([csv]=4096 [model]=8192 [sweep]=4096 [blocks]=4096)

# Several of these may run at once: one configures and builds at a time (the
# others then find the build up to date), and one fuzzes a target at a time,
# so that none clears another's findings.
mkdir -p build-fuzz "$out"
exec {build_lock}>build-fuzz/.fuzz-build.lock
flock "$build_lock"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"
flock -u "$build_lock"

failed=()
summary=()
for target in "${targets[@]}"; do
  work="$out/$target"
  exec {target_lock}>"$out/.$target.lock"
  flock "$target_lock"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  echo "== fuzz_$target for $seconds s (log: $work/log)"
  status=0
  # One job at a time in a child process that is replaced every few seconds:
  # the address sanitizer keeps about 2 KB for every library loaded and
  # unloaded, and the blocks target loads one per input.
  # Scratch files of a job that was stopped mid-input stay in $work/tmp.
  TMPDIR="$work/tmp" build-fuzz/bin/fuzz_"$target" "$work/corpus" "${dict[@]}" -fork=1 \
    -max_total_time="$seconds" -rss_limit_mb="$rss" -timeout="$timeout" \
    -max_len="${max_len[$target]:-4096}" -print_final_stats=1 \
    -artifact_prefix="$work/" </dev/null >"$work/log" 2>&1 || status=$?
  rm -rf "$work/tmp"
  # The parent's progress lines count the executions of all its jobs and the
  # time they took, which is shorter than asked when a job found something.
  progress=$(grep -E '^#[0-9]+: cov:' "$work/log" | tail -1 || true)
  runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$progress")
  took=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<<"$progress")
  [ -z "$runs" ] && runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  summary+=("fuzz_$target: ${runs:-?} executions in ${took:-?} s, status $status")
  findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
  if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    failed+=("$target")
    grep -m 5 -E 'ERROR|SUMMARY|runtime error|invariant broken|uncaught|deadly' "$work/log" || true
    for f in $findings; do
      echo "finding: $f (replay: build-fuzz/bin/fuzz_$target $f)"
    done
  fi
  exec {target_lock}>&-
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (files and logs under $out/)" >&2
  exit 1
fi
