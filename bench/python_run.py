#!/usr/bin/env python3
"""bqsim.run of 10^6 demo hits, timed inside Python around the call, against
the wall time of `bqsim run --quiet --summary` of the same model, side by
side in one run as interleaved medians; prints one markdown table.

    bench/python_run.py [--build DIR] [--hits N] [--reps R]

Needs the default build's package in DIR/python (BQ_PYTHON); runs under the
interpreter the package was built for when started under another.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL = os.path.join(ROOT, "examples", "selftune.toml")


def cache_value(build, key):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--hits", type=int, default=1_000_000)
    parser.add_argument("--reps", type=int, default=11)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    try:
        import bqsim
    except ImportError:
        python = cache_value(build, "Python_EXECUTABLE")
        if not python or os.path.realpath(python) == os.path.realpath(sys.executable):
            sys.exit(f"python_run.py: no bqsim package in {build}/python: build with BQ_PYTHON=ON")
        os.execv(python, [python, *sys.argv])

    stop = str(args.hits - 1)  # hits at 0, 1, ... stop
    model = bqsim.load(MODEL)
    with tempfile.TemporaryDirectory() as folder:
        summary = os.path.join(folder, "summary.json")
        command = [os.path.join(build, "bin", "bqsim"), "run", MODEL, "--stop", stop, "--quiet",
                   "--summary", summary]

        def cli():
            begin = time.perf_counter()
            subprocess.run(command, check=True)
            return time.perf_counter() - begin

        def inside(log):
            def measure():
                bqsim.clear()  # the same run as the command line's, from fresh blocks
                begin = time.perf_counter()
                bqsim.run(model, stop=float(stop), log=log)
                return time.perf_counter() - begin
            return measure

        variants = {"cli": cli, "nolog": inside(False), "log": inside(True)}
        for measure in variants.values():
            measure()  # one untimed round: libraries and files warm
        times = {name: [] for name in variants}
        for r in range(args.reps):
            order = list(variants.items())
            for name, measure in order if r % 2 == 0 else reversed(order):
                times[name].append(measure())
    t = {name: statistics.median(values) for name, values in times.items()}
    how = f"median of {args.reps} interleaved"
    print(f"Machine: {os.cpu_count()} logical CPUs, load average "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())} at the end, {build}  ")
    print(f"Command: `python3 bench/python_run.py --build {args.build}`\n")
    print("| figure | result | how |\n|---|---|---|")
    print(f"| `bqsim run`, {args.hits:,} demo hits, `--quiet --summary` (wall) | "
          f"{t['cli']:.3f} s | {how} |")
    print(f"| `bqsim.run(m, log=False)`, the same hits, timed around the call | "
          f"{t['nolog']:.3f} s ({t['nolog'] / t['cli']:.2f}× the command line) | same runs |")
    print(f"| `bqsim.run(m, log=True)`, the log as numpy arrays | "
          f"{t['log']:.3f} s ({t['log'] / t['cli']:.2f}×) | same runs |")
    if t["nolog"] > 1.05 * t["cli"]:
        sys.exit("python_run.py: bqsim.run without a log costs more than 1.05× the command line")


if __name__ == "__main__":
    main()
