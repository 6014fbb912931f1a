#!/usr/bin/env python3
"""Mutation study: does the test suite notice a one-token slip in the law or host code?

Each slip listed in scripts/mutants.txt is applied alone to a copy of the tree,
the copy is rebuilt and ctest runs on it. A slip is killed when a test fails,
survives when every test passes, and is a build failure when it does not
compile. Survivors in the three law files must be marked `equivalent:` with a
reason, and such a claim is checked: the mutant must survive with the golden
traces (ctest tests `golden.*`, byte-for-byte comparisons of `bqsim drive`
output) run and passed.

Run by hand from the repository root: scripts/mutate.py --help
`scripts/mutate.py --check` only checks that every slip still finds its text
(a ctest runs it), without building anything.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MUTANTS = Path(__file__).resolve().parent / "mutants.txt"
LAW_FILES = {"estimator/rls.cpp", "critical_point/critical_point.cpp", "pi_controller/pi_law.cpp"}
# Not copied into the scratch tree: build output and version control.
SKIP = shutil.ignore_patterns(".git", "build", "build-*", "out", "__pycache__")
LINE = re.compile(r"^`(?P<pat>[^`]+)`(?:#(?P<nth>\d+))?\s*->\s*`(?P<rep>[^`]*)`(?P<rest>.*)$")


@dataclass
class Mutant:
    ident: str
    file: str
    pattern: str
    nth: int  # 0: the pattern must occur exactly once
    replacement: str
    groups: list = field(default_factory=list)
    equivalent: str = ""
    where: str = ""  # place in mutants.txt, for messages

    @property
    def law(self):
        return self.file in LAW_FILES

    def describe(self):
        nth = f" (occurrence {self.nth})" if self.nth else ""
        return f"{self.ident} {self.file}: `{self.pattern}`{nth} -> `{self.replacement}`"


class Refusal(Exception):
    pass


def parse(path):
    mutants = []
    current = None
    counts = {}
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.strip()
        where = f"{path.name}:{number}"
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].strip()
            continue
        m = LINE.match(line)
        if m is None:
            raise Refusal(f"{where}: not of the form `pattern`[#n] -> `replacement` [@group] "
                          "[equivalent: reason]")
        if current is None:
            raise Refusal(f"{where}: slip before any [file] section: add one above it")
        rest = m["rest"].strip()
        equivalent = ""
        if "equivalent:" in rest:
            rest, equivalent = rest.split("equivalent:", 1)
            equivalent = equivalent.strip()
            if not equivalent:
                raise Refusal(f"{where}: `equivalent:` without a reason: say why no output changes")
        groups = []
        for word in rest.split():
            if not word.startswith("@"):
                raise Refusal(f"{where}: '{word}' is neither a @group nor `equivalent: reason`")
            groups.append(word[1:])
        stem = Path(current).stem
        counts[stem] = counts.get(stem, 0) + 1
        mutants.append(Mutant(f"{stem}-{counts[stem]}", current, m["pat"], int(m["nth"] or 0),
                              m["rep"], groups, equivalent, where))
    return mutants


def mutate_text(text, mutant):
    """The file text with the slip applied; refuses when the pattern is not where it is said."""
    found = text.count(mutant.pattern)
    if mutant.nth == 0 and found != 1:
        raise Refusal(f"{mutant.where}: pattern `{mutant.pattern}` occurs {found} times in "
                      f"{mutant.file}, not once: make it longer or add #n")
    if mutant.nth > found:
        raise Refusal(f"{mutant.where}: pattern `{mutant.pattern}` occurs {found} times in "
                      f"{mutant.file}, not {mutant.nth}: the source has changed, update the slip")
    start = -1
    for _ in range(max(mutant.nth, 1)):
        start = text.index(mutant.pattern, start + 1)
    return text[:start] + mutant.replacement + text[start + len(mutant.pattern):]


def run(cmd, cwd, log, timeout):
    with open(log, "w") as out:
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            out.write(f"\n*** timed out after {timeout} s\n")
            return -1


def junit_results(path):
    """Test name -> status from a ctest JUnit file."""
    try:
        tree = ET.parse(path)
    except (OSError, ET.ParseError):
        return {}
    return {case.get("name"): case.get("status") for case in tree.iter("testcase")}


def sync(src, dst):
    """Make dst a copy of the tree at src. Only files whose content differs are
    written, with a fresh time stamp, so a reused scratch build rebuilds exactly
    what changed."""
    wanted = set()
    for folder, dirs, files in os.walk(src):
        skipped = SKIP(folder, dirs + files)
        dirs[:] = [d for d in dirs if d not in skipped]
        rel = Path(folder).relative_to(src)
        (dst / rel).mkdir(parents=True, exist_ok=True)
        for name in files:
            if name in skipped:
                continue
            wanted.add(rel / name)
            source, target = Path(folder) / name, dst / rel / name
            if source.is_symlink():
                if not target.is_symlink() or os.readlink(target) != os.readlink(source):
                    target.unlink(missing_ok=True)
                    target.symlink_to(os.readlink(source))
                continue
            if not source.is_file():
                continue
            if not target.is_file() or target.read_bytes() != source.read_bytes():
                shutil.copy(source, target)
    for folder, _, files in os.walk(dst):
        for name in files:
            rel = Path(folder).relative_to(dst) / name
            if rel not in wanted:
                (dst / rel).unlink()


class Study:
    def __init__(self, args):
        self.args = args
        self.scratch = Path(args.scratch or tempfile.mkdtemp(prefix="bq-mutate."))
        self.src = self.scratch / "src"
        self.build = self.scratch / "build"
        self.logs = self.scratch / "logs"

    def prepare(self):
        sync(ROOT, self.src)
        self.logs.mkdir(parents=True, exist_ok=True)
        octave = "ON" if shutil.which("mkoctfile") and shutil.which("octave-cli") else "OFF"
        cmd = ["cmake", "-S", str(self.src), "-B", str(self.build),
               "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBQ_WERROR=ON", "-DBQ_BUILD_TESTS=ON",
               "-DBQ_BUILD_BENCH=OFF", f"-DBQ_OCTAVE={octave}"]
        if run(cmd, self.src, self.logs / "configure.log", None) != 0:
            raise Refusal(f"configuring the scratch build failed: see {self.logs}/configure.log")
        print(f"scratch tree {self.scratch} (Octave {octave}); building the unmutated tree ...",
              flush=True)
        if self.compile(self.logs / "baseline-build.log") != 0:
            raise Refusal(f"the unmutated tree does not build: see {self.logs}/baseline-build.log")
        verdict, results = self.test(self.logs / "baseline-test")
        if verdict != "survived":
            raise Refusal(f"the unmutated tree fails its tests: see {self.logs}/baseline-test.log")
        self.golden = sorted(n for n in results if n.startswith("golden."))
        print(f"baseline: {len(results)} tests pass, {len(self.golden)} of them golden.*",
              flush=True)

    def compile(self, log):
        return run(["nice", "-n", "10", "cmake", "--build", str(self.build), "-j",
                    str(self.args.jobs)], self.src, log, self.args.build_timeout)

    def test(self, stem, stop=True):
        junit = stem.with_suffix(".xml")
        cmd = ["nice", "-n", "10", "ctest", "--test-dir", str(self.build), "-j",
               str(self.args.jobs), "--timeout", str(self.args.test_timeout),
               "--output-junit", str(junit)]
        if stop:
            cmd.append("--stop-on-failure")
        # The checks that the slips find their text fail in every mutated tree.
        exclude = "^mutants_" + (f"|{self.args.exclude}" if self.args.exclude else "")
        cmd += ["-E", exclude]
        if self.args.tests:
            cmd += ["-R", self.args.tests]
        code = run(cmd, self.src, stem.with_suffix(".log"), None)
        results = junit_results(junit)
        # A test that skips itself (GTEST_SKIP) shows as "notrun" in a passing run.
        if code == 0 and results and all(s in ("run", "notrun") for s in results.values()):
            return "survived", results
        return "killed", results

    def try_mutant(self, mutant):
        target = self.src / mutant.file
        original = target.read_bytes()
        target.write_bytes(mutate_text(original.decode(), mutant).encode())
        stem = self.logs / mutant.ident
        try:
            if self.compile(stem.with_suffix(".build.log")) != 0:
                return "build-failed", {}
            # A claim of equivalence needs every golden trace run, not only the first failure.
            return self.test(stem, stop=not mutant.equivalent)
        finally:
            target.write_bytes(original)

    def finish(self):
        # Leave the scratch build as the unmutated tree built.
        self.compile(self.logs / "final-build.log")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--group", action="append", default=[],
                        help="only slips tagged @GROUP (repeatable), e.g. issue9")
    parser.add_argument("--file", action="append", default=[],
                        help="only slips in files whose path contains FILE (repeatable)")
    parser.add_argument("--only", action="append", default=[],
                        help="only the slip with this id, e.g. rls-3 (repeatable)")
    parser.add_argument("--equivalent", action="store_true",
                        help="only the slips marked equivalent: recheck the claims")
    parser.add_argument("--exclude", metavar="REGEX",
                        help="leave out the ctest tests matching REGEX (ctest -E)")
    parser.add_argument("--tests", metavar="REGEX",
                        help="run only the ctest tests matching REGEX (ctest -R)")
    parser.add_argument("--list", action="store_true", help="list the selected slips and stop")
    parser.add_argument("--check", action="store_true",
                        help="check that each selected slip (all by default) still finds its "
                        "text in the tree, build nothing; exit status 1 names each that does not")
    parser.add_argument("--mutants", type=Path, default=MUTANTS,
                        help="the list of slips (default scripts/mutants.txt)")
    parser.add_argument("--jobs", type=int, default=2, help="build and test jobs (default 2)")
    parser.add_argument("--scratch", help="scratch folder (default: a new one under $TMPDIR)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--unchecked-equivalence", action="store_true",
                        help="run even without golden.* tests; equivalence claims then stay "
                        "unchecked and the exit status is 3")
    parser.add_argument("--build-timeout", type=int, default=1800)
    parser.add_argument("--test-timeout", type=int, default=120)
    args = parser.parse_args()

    try:
        mutants = parse(args.mutants)
    except Refusal as e:
        print(f"mutate.py: {e}", file=sys.stderr)
        return 2
    selected = [m for m in mutants
                if (not args.group or set(args.group) & set(m.groups))
                and (not args.file or any(f in m.file for f in args.file))
                and (not args.only or m.ident in args.only)
                and (not args.equivalent or m.equivalent)]
    if not selected:
        print("mutate.py: no slip matches the selection", file=sys.stderr)
        return 2
    # The selected slips must apply to the tree as it is, before anything is
    # built; a slip that no longer does stops only a study that selects it.
    stale = []
    for m in selected:
        if not (ROOT / m.file).is_file():
            stale.append(f"{m.where}: no file {m.file} in the tree: fix the section name")
            continue
        try:
            mutate_text((ROOT / m.file).read_text(), m)
        except Refusal as e:
            stale.append(str(e))
    if args.check:
        for line in stale:
            print(f"mutate.py: {line}", file=sys.stderr)
        if stale:
            return 1
        print(f"mutate.py: all {len(selected)} slips find their text")
        return 0
    if stale:
        print(f"mutate.py: {stale[0]}", file=sys.stderr)
        return 2
    if args.list:
        for m in selected:
            tags = " ".join("@" + g for g in m.groups)
            eq = f"  equivalent: {m.equivalent}" if m.equivalent else ""
            print(f"{m.describe()} {tags}{eq}")
        return 0

    study = Study(args)
    began = time.monotonic()
    outcome = {}
    try:
        study.prepare()
        claims = [m for m in selected if m.law and m.equivalent]
        if claims and not study.golden and not args.unchecked_equivalence:
            raise Refusal(
                f"{len(claims)} selected slips are marked equivalent, but the build has no "
                "golden.* tests to check that claim: add the golden traces (tests/golden), or "
                "pass --unchecked-equivalence to run anyway")
        for i, m in enumerate(selected, 1):
            verdict, results = study.try_mutant(m)
            if verdict == "killed":
                failed = sorted(n for n, s in results.items() if s not in ("run", "notrun")
                                and s is not None)
                why = ", ".join(failed[:3]) or "see log"
            else:
                why = ""
            outcome[m.ident] = (verdict, results, why)
            print(f"[{i}/{len(selected)}] {verdict:12} {m.describe()}"
                  + (f"  <- {why}" if why else ""), flush=True)
        if args.keep or args.scratch:
            study.finish()
    except Refusal as e:
        print(f"mutate.py: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("mutate.py: interrupted; the scratch tree is restored per slip", file=sys.stderr)
        return 130
    finally:
        if not args.keep and not args.scratch and study.scratch.exists() and outcome:
            shutil.rmtree(study.scratch, ignore_errors=True)

    return report(selected, outcome, study.golden, time.monotonic() - began, args)


def report(selected, outcome, golden, seconds, args):
    status = 0
    print(f"\n{len(selected)} slips in {seconds / 60:.1f} min")
    files = sorted({m.file for m in selected})
    for f in files:
        ms = [m for m in selected if m.file == f]
        n = {v: sum(1 for m in ms if outcome[m.ident][0] == v)
             for v in ("killed", "survived", "build-failed")}
        print(f"  {f}: {len(ms)} slips, {n['killed']} killed, {n['survived']} survived, "
              f"{n['build-failed']} did not build")
    survivors = [m for m in selected if outcome[m.ident][0] == "survived"]
    print(f"\nsurvivors ({len(survivors)}):")
    for m in survivors:
        note = f"  equivalent: {m.equivalent}" if m.equivalent else ""
        print(f"  {m.describe()}{note}")

    problems = []
    unchecked = False
    for m in selected:
        verdict, results, _ = outcome[m.ident]
        if not m.law:
            continue
        if verdict == "survived" and not m.equivalent:
            problems.append(f"{m.ident} survives but is not marked equivalent: a test is missing "
                            "(or, if no output can change, mark it with the reason)")
        if m.equivalent:
            if verdict != "survived":
                problems.append(f"{m.ident} is marked equivalent but was {verdict}: drop the "
                                "mark, the slip changes what the tests see")
            elif not golden:
                unchecked = True
            else:
                ran = [n for n in golden if results.get(n) == "run"]
                if len(ran) != len(golden):
                    problems.append(f"{m.ident}: only {len(ran)} of {len(golden)} golden.* "
                                    "tests ran and passed for it")
    if problems:
        print("\nproblems:")
        for p in problems:
            print(f"  {p}")
        status = 1
    if unchecked and status == 0:
        print("\nequivalence claims unchecked: the build has no golden.* tests")
        status = 3
    elif golden and status == 0:
        print(f"\nevery law survivor is marked equivalent and matched all {len(golden)} "
              "golden.* tests")
    return status


if __name__ == "__main__":
    sys.exit(main())
