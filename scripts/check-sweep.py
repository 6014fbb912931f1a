#!/usr/bin/env python3
"""Makes every run of a finished sweep again on its own, as `bqsim run --set`,
and checks that each summary equals the one the sweep kept, field for field.

    bqsim sweep SWEEP.toml --output SWEEP_OUTPUT.csv --keep-summaries
    scripts/check-sweep.py SWEEP_OUTPUT.csv [--bqsim build/bin/bqsim] [--jobs N]

The runs and their settings come from SWEEP_OUTPUT.csv.d/plan.json, each run's
status from its record in the runs-W.rec files there (docs/outputs.md, "Run
records"); a run the sweep marked other than ok or non-finite is checked to
fail alone too.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def alone(bqsim, plan, index, overrides, folder):
    summary = os.path.join(folder, f"{index:06d}.json")
    command = [bqsim, "run", plan["model"], "--quiet", "--summary", summary]
    if plan["stop"] is not None:
        command += ["--stop", repr(plan["stop"])]
    if plan["timeout"] is not None:
        command += ["--timeout", repr(plan["timeout"])]
    for setting in overrides:
        command += ["--set", setting]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        return None
    with open(summary, encoding="utf-8") as f:
        doc = json.load(f)
    os.remove(summary)
    return doc


def fnv1a64(data):
    value = 14695981039346656037
    for byte in data:
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return value


HEADER = re.compile(rb"BQR1 ([0-9]{10}) ([0-9a-f]{16})\n")


def records(folder):
    """Each run's first record that checks, by run index: the slot files in
    order, each from its start; bytes that are no whole record are skipped."""
    slots = []
    for name in os.listdir(folder):
        match = re.fullmatch(r"runs-(0|[1-9][0-9]?)\.rec", name)
        if match:
            slots.append((int(match.group(1)), name))
    found = {}
    for _, name in sorted(slots):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        at = data.find(b"BQR1 ")
        while at >= 0:
            header = HEADER.fullmatch(data[at:at + 33])
            if header:
                length = int(header.group(1))
                payload = data[at + 33:at + 33 + length]
                end = at + 33 + length
                if (len(payload) == length and data[end:end + 1] == b"\n"
                        and fnv1a64(payload) == int(header.group(2), 16)):
                    record = json.loads(payload)
                    found.setdefault(record["run"], record)
                    at = data.find(b"BQR1 ", end + 1)
                    continue
            at = data.find(b"BQR1 ", at + 1)
    return found


def run_overrides(plan, index):
    """The --set settings of run `index`, from the plan's axes as bqsim plans them:
    in a product the first axis varies slowest; zip takes value `index` of each."""
    picks = []
    rest = index
    for axis in reversed(plan["axes"]):
        count = axis["seeds"][1] - axis["seeds"][0] + 1 if "seeds" in axis else len(axis["values"])
        picks.append(index if plan["combine"] == "zip" else rest % count)
        rest //= count
    settings = []
    for axis, pick in zip(plan["axes"], reversed(picks)):
        value = str(axis["seeds"][0] + pick) if "seeds" in axis else axis["values"][pick]
        settings += [f"{name}={value}" for name in axis["set"]]
    return settings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--bqsim", default=os.path.join(ROOT, "build", "bin", "bqsim"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    folder = args.output + ".d"
    with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
        plan = json.load(f)

    kept_records = records(folder)
    for index in range(plan["runs"]):
        record = kept_records.get(index)
        if record is None or record["overrides"] != run_overrides(plan, index):
            sys.exit(f"{folder}: run {index} has no record of its own: finish the sweep first")
        summary = os.path.join(folder, f"{index:06d}.summary.json")
        if record["status"] in ("ok", "non-finite") and not os.path.exists(summary):
            sys.exit(f"{summary} is not there: make the sweep with --keep-summaries, "
                     "into a new --output")

    def check(index):
        status = kept_records[index]["status"]
        doc = alone(args.bqsim, plan, index, run_overrides(plan, index), scratch)
        if status not in ("ok", "non-finite"):
            return doc is None
        if doc is None:
            return False
        with open(os.path.join(folder, f"{index:06d}.summary.json"), encoding="utf-8") as f:
            kept = json.load(f)
        kept["settings"]["model"] = doc["settings"]["model"]
        return kept == doc

    with tempfile.TemporaryDirectory(prefix="bq-check-sweep.") as scratch:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            same = list(pool.map(check, range(plan["runs"])))
    differ = [i for i, ok in enumerate(same) if not ok]
    print(f"{len(same) - len(differ)} of {len(same)} runs made alone give the sweep's summary")
    if differ:
        sys.exit(f"runs that differ: {', '.join(str(i) for i in differ[:20])}")


if __name__ == "__main__":
    main()
