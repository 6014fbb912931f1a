#!/usr/bin/env python3
"""Times one fixed local sweep at several --jobs and prints the speed-up over
--jobs 1 as a markdown table, with the machine's load before and after.

    bench/sweep_speedup.py [--build DIR] [--runs N] [--hits H] [--jobs 1,2,4,8,15] [--reps R]

The sweep is the demo loop (examples/selftune.toml) over N dither seeds, each
run H hits long. Each --jobs count runs the whole sweep R times into a fresh
folder, the job counts taken in turn round after round so that a change in
the machine's load falls on all of them alike, and keeps the median; every
table must come out the same.
"""

import argparse
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL = os.path.join(ROOT, "examples", "selftune.toml")


def fail(message):
    sys.exit(f"sweep_speedup.py: {message}")


def load():
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=600)
    parser.add_argument("--hits", type=int, default=10000)
    parser.add_argument("--jobs", default="1,2,4,8,15")
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    bqsim = os.path.join(args.build, "bin", "bqsim")
    if not os.access(bqsim, os.X_OK):
        fail(f"no {bqsim}: build it first (make build)")
    try:
        jobs = [int(j) for j in args.jobs.split(",")]
    except ValueError:
        fail(f"--jobs {args.jobs}: give counts such as 1,2,4,8,15")
    if not jobs or min(jobs) < 1 or args.runs < 1 or args.hits < 1 or args.reps < 1:
        fail("--jobs, --runs, --hits and --reps must be at least 1")
    if 1 not in jobs:
        jobs.insert(0, 1)

    with tempfile.TemporaryDirectory(prefix="bq-sweep-bench.") as temp:
        sweep = os.path.join(temp, "bench.toml")
        with open(sweep, "w", encoding="utf-8") as f:
            # Period 1: hits 0 … stop.
            f.write(f'model = "{MODEL}"\nstop = {args.hits - 1}.0\n'
                    f'[[axis]]\nset = "dither.seed"\nseeds = [1, {args.runs}]\n')
        before = load()
        walls = {n: [] for n in jobs}
        tables = set()
        for rep in range(args.reps):
            for n in jobs:
                out = os.path.join(temp, f"j{n}-{rep}.csv")
                begin = time.perf_counter()
                result = subprocess.run([bqsim, "sweep", sweep, "--jobs", str(n), "--output", out],
                                        capture_output=True, text=True)
                wall = time.perf_counter() - begin
                if result.returncode != 0:
                    fail(f"bqsim sweep --jobs {n} failed:\n{result.stderr.strip()}")
                with open(out, encoding="utf-8") as f:
                    tables.add(f.read())
                shutil.rmtree(out + ".d")
                walls[n].append(wall)
        after = load()
        if len(tables) != 1:
            fail("the tables differ between job counts")

    best = {n: statistics.median(w) for n, w in walls.items()}
    cores = os.cpu_count()
    print(f"bqsim sweep: {args.runs} runs of {args.hits} hits (the demo loop over dither seeds), "
          f"median of {args.reps} interleaved rounds; {cores} logical CPUs; load average {before} before, {after} after")
    print()
    print("| jobs | wall s | runs/s | speed-up | speed-up / jobs | at least 0.8 × jobs |")
    print("|---:|---:|---:|---:|---:|:---:|")
    for n in jobs:
        speedup = best[1] / best[n]
        met = "yes" if speedup >= 0.8 * n else "no"
        print(f"| {n} | {best[n]:.2f} | {args.runs / best[n]:.0f} | {speedup:.2f} | "
              f"{speedup / n:.2f} | {met} |")


if __name__ == "__main__":
    main()
