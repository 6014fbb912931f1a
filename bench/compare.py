#!/usr/bin/env python3
"""Measures the demo loop through the host against the direct-call loop, and
the other costs a long run pays, in one run; prints one markdown table.

    bench/compare.py [--build DIR] [--hits N] [--reps R] [--tool-reps R]

Needs a build of bq_loop_compare, bq_bench and bqsim in DIR (default build/).
Uses valgrind and octave-cli when they are installed and says so when not.
"""

import argparse
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL = os.path.join(ROOT, "examples", "selftune.toml")


def fail(message):
    sys.exit(f"compare.py: {message}")


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        fail(f"{' '.join(command)} failed ({result.returncode}):\n{result.stderr.strip()}")
    return result.stdout


def timed(command):
    begin = time.perf_counter()
    run(command)
    return time.perf_counter() - begin


def interleaved(variants, reps):
    """Median seconds of each named command. One untimed run of each first,
    then the order turned at every round, so that neither takes the other's
    warm-up or write-back."""
    for command in variants.values():
        run(command)
    times = {name: [] for name in variants}
    for r in range(reps):
        order = list(variants.items())
        for name, command in order if r % 2 == 0 else reversed(order):
            times[name].append(timed(command))
    return {name: statistics.median(values) for name, values in times.items()}


def cache_value(build, key):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def machine(build):
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            text = info.read()
        names = re.findall(r"^model name\s*:\s*(.*)$", text, re.M)
        if names:
            cpu = names[0].strip()
    except OSError:
        pass
    compiler = cache_value(build, "CMAKE_CXX_COMPILER") or "c++"
    version = run([compiler, "--version"]).splitlines()[0].split()[-1]
    compiler = f"{os.path.basename(os.path.realpath(shutil.which(compiler) or compiler))} {version}"
    flavour = cache_value(build, "CMAKE_BUILD_TYPE") or "no build type"
    if cache_value(build, "BQ_NATIVE") == "ON":
        flavour += ", -march=native"
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    return (f"{cpu}, {os.cpu_count()} logical CPUs (load average {load} at the start), "
            f"{compiler}, {os.path.basename(build)}/ ({flavour})")


def callgrind_per_hit(binary, mode, hits, folder):
    """Instructions per hit, or None when valgrind cannot run the binary."""
    out = os.path.join(folder, f"callgrind.{mode}")
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
         f"--toggle-collect=*{mode}Loop*", binary, mode, str(hits)],
        capture_output=True, text=True)
    # An instruction valgrind does not know (AVX-512 from -march=native, say)
    # ends the run with SIGILL.
    if result.returncode != 0 and "unhandled instruction" in result.stderr:
        return None
    if result.returncode != 0:
        fail(f"valgrind on {binary} {mode} failed ({result.returncode}):\n"
             f"{result.stderr.strip()}")
    with open(out, encoding="utf-8") as profile:
        for line in profile:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1]) / hits
    fail(f"no totals in {out}")


def google_benchmark(binary, name, reps):
    text = run([binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json",
                f"--benchmark_repetitions={reps}", "--benchmark_min_time=0.2"])
    data = json.loads(text)
    for entry in data["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            return entry["real_time"], entry["time_unit"]
    fail(f"no median for {name}")


def octave_per_hit(build, reps):
    script = f"""
      bq_selftune_loop ("hits", 200);
      n1 = 1000; n2 = 11000; t = zeros (1, {reps});
      for i = 1:{reps}
        tic; bq_selftune_loop ("hits", n1); t1 = toc;
        tic; bq_selftune_loop ("hits", n2); t2 = toc;
        t(i) = (t2 - t1) / (n2 - n1);
      endfor
      printf ("%.9g\\n", median (t));
    """
    out = run(["octave-cli", "--norc", "--no-history", "-q", "--path", os.path.join(ROOT, "octave"),
               "--path", os.path.join(build, "octave"), "--eval", script])
    return float(out.split()[-1])


def write_drive_input(path, rows):
    rng = random.Random(1)
    with open(path, "w", encoding="utf-8") as f:
        f.write("time,u,y\n")
        y1 = y2 = 0.0
        for k in range(rows):
            u = 1.0 if rng.random() < 0.5 else -1.0
            y = 1.2 * y1 - 0.35 * y2 + 0.05 * u + 0.01 * rng.gauss(0.0, 1.0)
            f.write(f"{k},{u!r},{y!r}\n")
            y1, y2 = y, y1


def fmt_ns(ns):
    return f"{ns:,.0f} ns" if ns >= 100 else f"{ns:.1f} ns"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--hits", type=int, default=1000000, help="hits per timed loop run")
    parser.add_argument("--reps", type=int, default=7, help="interleaved runs of each loop")
    parser.add_argument("--tool-reps", type=int, default=11,
                        help="interleaved runs of each bqsim command and Octave figure")
    parser.add_argument("--callgrind-hits", type=int, default=100000)
    parser.add_argument("--long-hits", type=int, default=10000000,
                        help="hits of the long run that prices the plot alone; 0: none")
    parser.add_argument("--long-reps", type=int, default=5,
                        help="interleaved runs of each long bqsim command")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bindir = os.path.join(build, "bin")
    compare = os.path.join(bindir, "bq_loop_compare")
    bench = os.path.join(bindir, "bq_bench")
    bqsim = os.path.join(bindir, "bqsim")
    for binary in (compare, bench, bqsim):
        if not os.access(binary, os.X_OK):
            fail(f"no {binary}: build it first (make build, or cmake --build {build})")

    machine_line = machine(build)
    rows = []
    notes = []
    run([compare, "check", "10000"])

    out = run([compare, "time", str(args.reps), str(args.hits)])
    host = float(re.search(r"^host_ns_per_hit (\S+)", out, re.M).group(1))
    direct = float(re.search(r"^direct_ns_per_hit (\S+)", out, re.M).group(1))
    how = f"median of {args.reps} interleaved runs of {args.hits:,} hits"
    rows.append(("demo loop through the host (`bqsim::Model`, `Simulation`, no log)",
                 f"{fmt_ns(host)}/hit", how))
    rows.append(("the same loop calling `rlsStep`, `criticalPoint`, `piStep` directly",
                 f"{fmt_ns(direct)}/hit", "same runs; its signals equal the host's bit for bit"
                 " over 10^4 hits"))
    rows.append(("host / direct, time", f"{host / direct:.2f}×", ""))

    with tempfile.TemporaryDirectory(prefix="bq_bench_") as folder:
        if shutil.which("valgrind"):
            n = args.callgrind_hits
            ih = callgrind_per_hit(compare, "host", n, folder)
            idir = callgrind_per_hit(compare, "direct", n, folder)
            if ih is None or idir is None:
                notes.append("valgrind cannot run this build (an instruction it does not "
                             "know, such as AVX-512 from -march=native): no instruction counts")
            else:
                rows.append(("instructions per hit, host / direct",
                             f"{ih:,.0f} / {idir:,.0f} ({ih / idir:.2f}×)",
                             f"callgrind, {n:,} hits of each loop"))
        else:
            notes.append("valgrind not installed: no instruction counts")

        for name, label in (("BM_RlsStepUpdating", "`rlsStep`, updating"),
                            ("BM_CriticalPoint", "`criticalPoint`"), ("BM_PiStep", "`piStep`")):
            value, unit = google_benchmark(bench, name, 5)
            rows.append((label, f"{value:.1f} {unit}", "`bq_bench`, median of 5"))

        if shutil.which("octave-cli") and os.path.exists(os.path.join(build, "octave",
                                                                       "bq_estim.mex")):
            seconds = octave_per_hit(build, args.tool_reps)
            rows.append(("Octave MEX loop (`octave/bq_selftune_loop.m`)",
                         f"{seconds * 1e6:.1f} µs/hit",
                         f"octave-cli, 11,000 hits less 1,000, median of {args.tool_reps}"))
        else:
            notes.append("octave-cli or the Octave MEX build missing: no Octave figure")

        drive_rows = 1000000
        drive_in = os.path.join(folder, "uy.csv")
        write_drive_input(drive_in, drive_rows)
        drive_out = os.path.join(folder, "theta.csv")
        seconds = statistics.median(
            timed([bqsim, "drive", "bq_estim", "--param", "1", "--input", drive_in, "--output",
                   drive_out]) for _ in range(args.tool_reps))
        megabytes = os.path.getsize(drive_in) / 1e6
        rows.append(("`bqsim drive bq_estim`, 10^6 rows",
                     f"{seconds:.2f} s, {drive_rows / seconds / 1e3:,.0f} k rows/s, "
                     f"{megabytes / seconds:.0f} MB/s in",
                     f"median of {args.tool_reps}"))

        png = os.path.join(folder, "loop.png")
        csv = os.path.join(folder, "loop.csv")
        base = [bqsim, "run", MODEL, "--stop", "999999", "--quiet"]
        # Two groups, each interleaved: the log's 100 MB written between the
        # plain and plotted runs would have its write-back time land in them.
        summary = base[:-1]  # as a user runs it: the summary printed
        groups = [{"plain": base, "plot": base + ["--plot", png]},
                  {"summary": summary, "summary+plot": summary + ["--plot", png]},
                  {"log": base + ["--output", csv], "both": base + ["--output", csv, "--plot", png]}]
        t = {}
        for variants in groups:
            t.update(interleaved(variants, args.tool_reps))
        rows.append(("`bqsim run`, 10^6 demo hits, `--quiet`", f"{t['plain']:.2f} s",
                     f"median of {args.tool_reps} interleaved"))
        rows.append(("the same with `--plot`", f"{t['plot']:.2f} s ({t['plot'] / t['plain']:.2f}×)",
                     "same runs"))
        rows.append(("`bqsim run`, 10^6 demo hits, with its summary", f"{t['summary']:.2f} s",
                     f"median of {args.tool_reps} interleaved"))
        rows.append(("the same with `--plot`",
                     f"{t['summary+plot']:.2f} s ({t['summary+plot'] / t['summary']:.2f}×)",
                     "same runs"))
        rows.append(("`--quiet` with `--output` (the log as CSV)", f"{t['log']:.2f} s",
                     f"median of {args.tool_reps} interleaved"))
        rows.append(("with `--output` and `--plot`",
                     f"{t['both']:.2f} s ({t['both'] / t['log']:.2f}× the run with `--output`)",
                     "same runs"))

        if args.long_hits > 0:
            long_base = [bqsim, "run", MODEL, "--stop", str(args.long_hits - 1), "--quiet"]
            long_t = interleaved({"plain": long_base, "plot": long_base + ["--plot", png]},
                                 args.long_reps)
            plain, plot = long_t["plain"], long_t["plot"]
            exponent = len(str(args.long_hits)) - 1
            label = (f"10^{exponent}" if args.long_hits == 10**exponent
                     else f"{args.long_hits:,}")
            rows.append((f"`bqsim run`, {label} demo hits, `--quiet`", f"{plain:.2f} s",
                         f"median of {args.long_reps} interleaved"))
            rows.append(("the same with `--plot`", f"{plot:.2f} s ({plot / plain:.2f}×)",
                         "same runs"))

    command = "`" + " ".join(["python3 bench/compare.py"] + sys.argv[1:]) + "`"
    if sys.argv[1:] == ["--build", "build"]:
        command = f"`make bench` ({command})"
    print(f"Machine: {machine_line}  ")
    print(f"Command: {command}")
    print()
    print("| figure | result | how |")
    print("|---|---|---|")
    for figure, result, how in rows:
        print(f"| {figure} | {result} | {how} |")
    for note in notes:
        print(f"\n{note}")


if __name__ == "__main__":
    main()
