#!/usr/bin/env python3
"""Second, independent implementation of the three block laws, for the golden traces.

It runs one block over one trace input as `bqsim drive` does: one run from a fresh
library load (estimator state at its load values, PI integrator cleared at the start).
Every sum is a scalar loop in increasing index order, every formula keeps the laws'
grouping, and every division goes through ieee_div (Python raises on a zero divisor),
so each value is the one double IEEE arithmetic gives; sqrt and acos are libm's.

  reference.py --check [NAME...]     compare every trace (or the named ones) bit for bit
  reference.py --coverage [NAME...]  count, per trace, how often each path was taken;
                                     without names, fail if no trace takes a listed path
  reference.py --run BLOCK T IN OUT  write what the block should output for IN
"""

import argparse
import math
from math import nextafter as up
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def ieee_div(a, b):
    """a / b as IEEE 754 divides: signed infinities, NaN for 0/0 and NaN operands."""
    if b == 0.0:
        if math.isnan(a) or a == 0.0:
            return math.nan
        return math.copysign(math.inf, math.copysign(1.0, a) * math.copysign(1.0, b))
    return a / b


# ---------------------------------------------------------------------------
# Estimator: one recursive least-squares step per sample hit.

LOAD_THETA = (0.04, 0.06, 0.004, -1.3, 0.4, -0.01)
ABOVE_02 = up(0.2, 1.0)


class Estimator:
    def __init__(self, counts=None):
        self.theta = list(LOAD_THETA)
        self.phi = [0.0] * 6
        self.P = [0.0] * 36
        self.first = 1
        self.countdown = 3
        self.enabled = 1
        self.lam = 0.95
        self.lam0 = 0.95
        self.last = list(LOAD_THETA)
        self.c = counts if counts is not None else Counts()
        self.pause = 0

    def step(self, u, y):
        c = self.c
        phi, theta, P = self.phi, self.theta, self.P
        if self.first == 1:
            for i in range(36):
                P[i] = 1.0 if i % 7 == 0 else 0.0
            for i in range(36):
                P[i] = P[i] * 1000.0
            self.first = 0
        if self.countdown == 0:
            du = phi[0] - phi[1]
            dy = phi[3] - phi[4]
            if 0.2 in (math.fabs(du), math.fabs(dy)):
                c.add("gate: a change of exactly 0.2")
            if ABOVE_02 in (math.fabs(du), math.fabs(dy)):
                c.add("gate: a change one double above 0.2")
            if math.fabs(du) > 0.2 or math.fabs(dy) > 0.2:
                self.enabled = 1
            elif math.fabs(du) <= 0.2 and math.fabs(dy) <= 0.2:
                self.enabled = 0
                self.lam = 0.97
            else:
                c.add("gate: NaN change, flag kept")
        phi[2] = phi[1]
        phi[1] = phi[0]
        phi[0] = u
        if self.countdown != 0:
            self.countdown -= 1
            c.add("start-up step")
        elif self.enabled == 1:
            if self.pause:
                c.add("resume after a pause")
                c.add("pause of %s steps" % (self.pause if self.pause <= 60 else ">60"))
                self.pause = 0
            self.update(y)
        else:
            self.pause += 1
            c.add("paused step")
        if theta[1] < 0.0 or theta[1] == theta[0]:
            c.add("b1 guard: b1 < 0" if theta[1] < 0.0 else "b1 guard: b1 == b0")
            theta[1] = self.last[1]
        phi[5] = phi[4]
        phi[4] = phi[3]
        phi[3] = -y
        out = [0.0] * 6
        out[3], out[4], out[5] = theta[3], theta[4], theta[5]
        if math.fabs(theta[1]) < 0.001 or math.fabs(theta[0] - theta[1]) < 0.001:
            c.add("b hold: |b1| < 0.001" if math.fabs(theta[1]) < 0.001 else "b hold: |b0 - b1| < 0.001")
            out[0], out[1], out[2] = self.last[0], self.last[1], self.last[2]
        else:
            out[0], out[1], out[2] = theta[0], theta[1], theta[2]
        self.last = list(out)
        if not all(math.isfinite(x) for x in out):
            c.add("non-finite output")
        if not (math.isfinite(u) and math.isfinite(y)):
            c.add("non-finite input")
        return out

    def update(self, y):
        c = self.c
        phi, theta, P = self.phi, self.theta, self.P
        yhat = 0.0
        for i in range(6):
            yhat = yhat + phi[i] * theta[i]
        eps = y - yhat
        before = self.lam
        self.lam = self.lam0 * self.lam + (1.0 - self.lam0)
        c.add("update")
        if self.lam == 1.0:
            c.add("update with lambda exactly 1.0")
        elif self.lam == before:
            # Rounding stops the growth short of 1.0, at 0.999999999999999.
            c.add("update with lambda at its limit %r" % self.lam)
        v = [0.0] * 6
        for i in range(6):
            acc = 0.0
            for j in range(6):
                acc = acc + P[6 * i + j] * phi[j]
            v[i] = acc
        s = 0.0
        for i in range(6):
            s = s + phi[i] * v[i]
        g = ieee_div(1.0, self.lam + s)
        w = [g * phi[i] for i in range(6)]
        M1 = [0.0] * 36
        for i in range(6):
            for j in range(6):
                M1[6 * i + j] = w[i] * phi[j]
        M2 = matmul(P, M1)
        M1 = matmul(M2, P)
        for i in range(36):
            P[i] = P[i] - M1[i]
        f = eps * g
        for i in range(6):
            theta[i] = theta[i] + v[i] * f


def matmul(A, B):
    C = [0.0] * 36
    for i in range(6):
        for j in range(6):
            acc = 0.0
            for k in range(6):
                acc = acc + A[6 * i + k] * B[6 * k + j]
            C[6 * i + j] = acc
    return C


# ---------------------------------------------------------------------------
# Critical point: a pure function of the six coefficients and T.


def critical_point(th, T, c):
    b0, b1, b2, a1, a2, a3 = th
    q0 = a3 * (a3 - a1) + a2 - 1.0
    q1 = b2 * (2.0 * a3 - a1) + b1 - a3 * b0
    q2 = b2 * (b2 - b0)
    if q2 == 0.0:
        c.add("q2 = 0")
    D = q1 * q1 - (4.0 * q0) * q2
    if D == 0.0:
        c.add("D exactly 0: K1 == K2")
    if D < 0.0:
        D = 0.0
        c.add("D < 0 set to 0")
    s = math.sqrt(D)
    K1 = ieee_div(-q1 + s, 2.0 * q2)
    K2 = ieee_div(-q1 - s, 2.0 * q2)
    Kc = None
    for name, K in (("K1", K1), ("K2", K2)):
        if not K > 0.0:
            if K == 0.0:
                c.add("%s exactly 0 rejected" % name)
            continue
        c3 = a3 + b2 * K
        if math.fabs(c3) < 1.0:
            Kc = K
            c.add("%s accepted" % name)
            break
        if math.fabs(c3) == 1.0:
            c.add("%s rejected: |a3 + b2 K| exactly 1" % name)
    if Kc is not None:
        cw = ieee_div((a3 - a1) + Kc * (b2 - b0), 2.0)
        if cw < -1.0:
            cw = -1.0
            c.add("cw limited to -1")
        if cw > 1.0:
            cw = 1.0
            c.add("cw limited to 1")
        if math.fabs(cw) == 1.0:
            c.add("cw at +-1")
        omega = ieee_div(math.acos(cw), T)
        Tc = ieee_div(6.28318, omega)
    else:
        c.add("fallback")
        Kc = ieee_div(((1.0 - a1) + a2) - a3, (b0 - b1) + b2)
        if not math.isfinite(Kc):
            c.add("fallback gain %s" % ("NaN" if math.isnan(Kc) else "infinite"))
        Tc = T
    out = [0.0001 * Kc, Tc]
    if not all(math.isfinite(x) for x in th):
        c.add("non-finite input")
    if not all(math.isfinite(x) for x in out):
        c.add("non-finite output")
    return out


# ---------------------------------------------------------------------------
# PI controller: one integrator per run, cleared at the start.


NEAR_INSIDE = up(up(10.0, 0.0), 0.0)
NEAR_PAST = up(up(10.0, math.inf), math.inf)


class PI:
    def __init__(self, counts):
        self.I = 0.0
        self.c = counts

    def step(self, e, Ks, Tc, T):
        c = self.c
        Kp = 0.45 * (0.001 * Ks + 0.7)
        Ti = 0.83 * (Tc + 20.0)
        if Tc == -20.0:
            c.add("Tc = -20")
        u = Kp * e + self.I
        self.I = self.I + ieee_div(e * T, Ti)
        if NEAR_INSIDE <= math.fabs(self.I) < 10.0:
            c.add("integrator 1 or 2 doubles inside +-10")
        if 10.0 < math.fabs(self.I) <= NEAR_PAST:
            c.add("integrator 1 or 2 doubles past +-10, clipped")
        if math.fabs(self.I) == 10.0:
            c.add("integrator exactly +-10, not clipped")
        if self.I > 10.0:
            self.I = 10.0
            c.add("integrator clipped high")
        if self.I < -10.0:
            self.I = -10.0
            c.add("integrator clipped low")
        if math.isnan(self.I):
            c.add("NaN integrator")
        if math.fabs(u) == 10.0:
            c.add("output exactly +-10, not clipped")
        if NEAR_INSIDE <= math.fabs(u) < 10.0:
            c.add("output 1 or 2 doubles inside +-10")
        if 10.0 < math.fabs(u) <= NEAR_PAST:
            c.add("output 1 or 2 doubles past +-10, clipped")
        if u > 10.0:
            u = 10.0
            c.add("output clipped high")
        if u < -10.0:
            u = -10.0
            c.add("output clipped low")
        if math.isnan(u):
            c.add("NaN output")
        return u


# ---------------------------------------------------------------------------
# Traces, files and comparison.


class Counts:
    def __init__(self):
        self.n = {}

    def add(self, key):
        self.n[key] = self.n.get(key, 0) + 1


INPUT_WIDTH = {"bq_estim": 2, "bq_crit": 6, "bq_loopctl": 3}
OUTPUT_WIDTH = {"bq_estim": 6, "bq_crit": 2, "bq_loopctl": 1}


def run_block(block, T, rows, counts):
    """Outputs of BLOCK for the input ROWS, one list per hit: time first."""
    out = []
    if block == "bq_estim":
        est = Estimator(counts)
        for k, r in enumerate(rows):
            out.append([float(k) * T] + est.step(r[0], r[1]))
        if est.pause:
            counts.add("pause still running at the end")
    elif block == "bq_crit":
        for k, r in enumerate(rows):
            out.append([float(k) * T] + critical_point(r, T, counts))
    elif block == "bq_loopctl":
        pi = PI(counts)
        for k, r in enumerate(rows):
            out.append([float(k) * T, pi.step(r[0], r[1], r[2], T)])
    else:
        raise SystemExit("reference.py: unknown block '%s'" % block)
    for row in out:
        if any(x == 0.0 and math.copysign(1.0, x) < 0.0 for x in row):
            counts.add("negative zero in output")
    return out


def read_csv(path, width, keep_time=False):
    """Rows of a CSV with a header; a leading time column is dropped unless KEEP_TIME."""
    try:
        lines = Path(path).read_text().splitlines()
    except OSError as e:
        raise SystemExit("%s: %s: remake the traces with remake.sh" % (path, e.strerror))
    if not lines:
        raise SystemExit("%s:1: empty, expected a header line" % path)
    header = lines[0].split(",")
    first = 1 if header[0] == "time" else 0
    if len(header) - first != width:
        raise SystemExit("%s:1: %d columns after the time column, expected %d" % (path, len(header) - first, width))
    rows = []
    for n, line in enumerate(lines[1:], start=2):
        fields = line.split(",")
        if len(fields) != len(header):
            raise SystemExit("%s:%d: %d fields, the header has %d" % (path, n, len(fields), len(header)))
        try:
            rows.append([float(f) for f in fields[0 if keep_time else first:]])
        except ValueError:
            raise SystemExit("%s:%d: a field is not a number: write decimals, inf, -inf or nan" % (path, n))
    return header, rows, first


def write_csv(path, header, rows):
    with open(path, "w") as f:
        f.write(",".join(header) + "\n")
        for r in rows:
            f.write(",".join(repr(x) for x in r) + "\n")


def same(a, b):
    if math.isnan(a) and math.isnan(b):
        return True
    return struct.pack("<d", a) == struct.pack("<d", b)


def manifest(folder):
    """(block, T text, name, input stem) for every trace."""
    path = folder / "manifest.txt"
    try:
        lines = path.read_text().splitlines()
    except OSError as e:
        raise SystemExit("%s: %s: give the folder of the traces with --dir" % (path, e.strerror))
    traces = []
    for n, line in enumerate(lines, start=1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 4 or fields[0] not in INPUT_WIDTH:
            raise SystemExit("%s:%d: expected BLOCK T TRACE INPUT, BLOCK one of %s"
                             % (path, n, ", ".join(INPUT_WIDTH)))
        traces.append(tuple(fields))
    return traces


def selected(names, folder):
    traces = manifest(folder)
    if names:
        known = {t[2] for t in traces}
        for n in names:
            if n not in known:
                raise SystemExit("reference.py: no trace '%s' in %s" % (n, folder / "manifest.txt"))
        traces = [t for t in traces if t[2] in names]
    return traces


def check(names, folder):
    bad = 0
    for block, T_text, name, stem in selected(names, folder):
        T = float(T_text)
        _, rows, _ = read_csv(folder / (stem + ".in.csv"), INPUT_WIDTH[block])
        header, expected, _ = read_csv(folder / (name + ".out.csv"), OUTPUT_WIDTH[block], True)
        got = run_block(block, T, rows, Counts())
        diff = None
        if len(expected) != len(got):
            diff = "%d rows expected, %d computed" % (len(expected), len(got))
        else:
            for k, (e, g) in enumerate(zip(expected, got)):
                for i, (x, y) in enumerate(zip(e, g)):
                    if not same(x, y):
                        diff = "row %d (hit %d), column %s: expected %r, reference %r" % (
                            k + 2, k, header[i], x, y)
                        break
                if diff:
                    break
        if diff:
            bad += 1
            print("MISMATCH %s.%s: %s" % (block, name, diff))
        else:
            print("OK %s.%s (%d rows)" % (block, name, len(got)))
    return 1 if bad else 0


# Paths the golden set must take at least once, per block.
REQUIRED = {
    "bq_estim": ["start-up step", "update", "paused step", "resume after a pause"]
    + ["pause of %d steps" % n for n in range(1, 51)]
    + ["pause of >60 steps", "gate: a change of exactly 0.2", "gate: a change one double above 0.2",
       "gate: NaN change, flag kept", "b1 guard: b1 < 0", "b1 guard: b1 == b0",
       "b hold: |b1| < 0.001", "b hold: |b0 - b1| < 0.001",
       "update with lambda at its limit 0.999999999999999", "non-finite input", "non-finite output"],
    "bq_crit": ["K1 accepted", "K2 accepted", "K1 exactly 0 rejected", "K2 exactly 0 rejected",
                "K1 rejected: |a3 + b2 K| exactly 1", "K2 rejected: |a3 + b2 K| exactly 1",
                "D < 0 set to 0", "D exactly 0: K1 == K2", "cw limited to -1", "cw limited to 1",
                "cw at +-1", "fallback", "fallback gain infinite", "fallback gain NaN", "q2 = 0",
                "non-finite input", "non-finite output", "negative zero in output"],
    "bq_loopctl": ["integrator clipped high", "integrator clipped low", "output clipped high",
                   "output clipped low", "integrator exactly +-10, not clipped",
                   "output exactly +-10, not clipped", "integrator 1 or 2 doubles inside +-10",
                   "integrator 1 or 2 doubles past +-10, clipped", "output 1 or 2 doubles inside +-10",
                   "output 1 or 2 doubles past +-10, clipped", "NaN integrator", "NaN output",
                   "Tc = -20"],
}


def coverage(names, folder):
    """Prints the paths each trace takes; fails if the set misses a required one."""
    totals = {}
    for block, T_text, name, stem in selected(names, folder):
        counts = Counts()
        _, rows, _ = read_csv(folder / (stem + ".in.csv"), INPUT_WIDTH[block])
        run_block(block, float(T_text), rows, counts)
        total = totals.setdefault(block, Counts())
        for key, n in counts.n.items():
            total.n[key] = total.n.get(key, 0) + n
        print("%s.%s (T = %s, %d rows)" % (block, name, T_text, len(rows)))
        show(counts)
    missing = []
    for block, total in totals.items():
        print("all %s traces" % block)
        show(total)
        missing += ["%s: %s" % (block, key) for key in REQUIRED[block] if key not in total.n]
    if missing and not names:
        print("paths no trace takes:\n  " + "\n  ".join(missing))
        return 1
    return 0


def show(counts):
    pauses = {k for k in counts.n if k.startswith("pause of ")}
    for key in sorted(k for k in counts.n if k not in pauses):
        print("  %-50s %d" % (key, counts.n[key]))
    if pauses:
        lengths = [k[len("pause of "):-len(" steps")] for k in pauses]
        nums = sorted(int(x) for x in lengths if x.isdigit())
        print("  %-50s %s%s" % ("pause lengths", compress(nums), ", >60" if ">60" in lengths else ""))


def compress(nums):
    parts, i = [], 0
    while i < len(nums):
        j = i
        while j + 1 < len(nums) and nums[j + 1] == nums[j] + 1:
            j += 1
        parts.append(str(nums[i]) if i == j else "%d-%d" % (nums[i], nums[j]))
        i = j + 1
    return ",".join(parts)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--coverage", action="store_true")
    mode.add_argument("--run", nargs=4, metavar=("BLOCK", "T", "IN", "OUT"))
    p.add_argument("--dir", type=Path, default=HERE, help="folder of the trace files")
    p.add_argument("names", nargs="*")
    a = p.parse_args()
    if a.run:
        block, T_text, src, dst = a.run
        _, rows, _ = read_csv(src, INPUT_WIDTH[block])
        out = run_block(block, float(T_text), rows, Counts())
        header = ["time"] + ["%s:0[%d]" % (block, i) for i in range(OUTPUT_WIDTH[block])]
        write_csv(dst, header, out)
        return 0
    if a.check:
        return check(a.names, a.dir)
    return coverage(a.names, a.dir)


if __name__ == "__main__":
    sys.exit(main())
