#!/usr/bin/env python3
"""Writes the golden trace inputs (NAME.in.csv) and manifest.txt into a folder.

Deterministic: every random number comes from random.Random(seed).random() or
getrandbits, whose sequences Python keeps stable, and numbers are written as the
shortest text that reads back to the same double (repr).

  make_traces.py [FOLDER]     (default: the folder of this script)
"""

import math
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from reference import Estimator  # noqa: E402  (only to aim one crafted row)

INF = math.inf
NAN = math.nan
up = math.nextafter


class Rng:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def uniform(self, a, b):
        return a + (b - a) * self.r.random()

    def sign(self):
        return 1.0 if self.r.getrandbits(1) else -1.0

    def below(self, n):
        return int(self.r.random() * n)

    def chance(self, p):
        return self.r.random() < p

    def pick(self, items):
        return items[self.below(len(items))]


# ---------------------------------------------------------------------------
# Estimator inputs: u and y, one row per hit.


class Process:
    """y(k) = b0 u(k) + b1 u(k-1) + b2 u(k-2) - a1 y(k-1) - a2 y(k-2) - a3 y(k-3) + noise."""

    def __init__(self, b, a, rng=None, noise=0.0, digits=None):
        self.b, self.a = b, a
        self.u = [0.0, 0.0, 0.0]
        self.y = [0.0, 0.0, 0.0]
        self.rng, self.noise, self.digits = rng, noise, digits

    def __call__(self, u):
        self.u = [u] + self.u[:2]
        b, a = self.b, self.a
        y = b[0] * self.u[0] + b[1] * self.u[1] + b[2] * self.u[2]
        y = y - a[0] * self.y[0] - a[1] * self.y[1] - a[2] * self.y[2]
        if self.noise:
            y += self.noise * (self.rng.r.random() - 0.5)
        self.y = [y] + self.y[:2]
        return round(y, self.digits) if self.digits is not None else y


FAST = ((0.1, 0.15, 0.05), (-1.0, 0.31, -0.03))  # poles 0.5, 0.3, 0.2
SLOW = ((0.05, 0.1, 0.03), (-1.9, 1.18, -0.24))  # poles 0.8, 0.6, 0.5


def binary_holds(rng, n, longest, level=1.0):
    """A +-level binary signal with holds of 1..longest samples."""
    u, left, s = [], 0, 1.0
    while len(u) < n:
        if left == 0:
            left = 1 + rng.below(longest)
            if rng.chance(0.7):
                s = -s
        u.append(s * level)
        left -= 1
    return u


def quiet(rows, k):
    """Whether the gate at row k, from rows k-1 and k-2, finds both changes at most 0.2."""
    (u1, y1), (u2, y2) = rows[k - 1], rows[k - 2]
    return math.fabs(u1 - u2) <= 0.2 and math.fabs((-y1) - (-y2)) <= 0.2


def with_pauses(rng, plant, lengths):
    """Excitation bursts, each followed by a pause of exactly the next length."""
    rows, level = [], 1.0
    for length in lengths:
        for _ in range(4 + rng.below(5)):
            level = -level if rng.chance(0.8) else level
            rows.append((level, plant(level)))
        run = 0
        while True:
            k = len(rows)
            if quiet(rows, k):
                run += 1
                if run == length:  # the change this row makes ends the pause at the next
                    level = -level
                    rows.append((level, plant(level)))
                    break
            else:
                run = 0
            rows.append((level, plant(level)))
    for _ in range(6):
        level = -level
        rows.append((level, plant(level)))
    return rows


def gate_edges():
    """Changes of exactly 0.2 (quiet) and of the next double above it (excite)."""
    r02 = up(0.2, 1.0)
    rows = [(0.0, 0.0)] * 3
    rows += [(1.0, 0.5), (0.0, 1.0), (1.0, 0.0), (0.5, 1.0)] * 3
    for du, dy in ((0.2, 0.0), (r02, 0.0), (0.0, 0.2), (0.0, r02), (0.2, 0.2), (-0.2, r02),
                   (0.19999999999999998, 0.19999999999999998), (0.2, -0.2)):
        for i in range(12):
            sign = 1.0 if i % 2 else 0.0
            rows.append((sign * du, sign * dy))
        rows += [(1.0, -1.0), (-1.0, 1.0), (1.0, -1.0)]
    # The same spacing far from zero, where 1.2 - 1.0 is below 0.2.
    for base in (1.0, -3.0, 100.0):
        for i in range(10):
            rows.append((base + 0.2 * (i % 2), base - 0.2 * (i % 2)))
        rows += [(1.0, -1.0), (-1.0, 1.0), (1.0, -1.0)]
    return rows


def guard_equal():
    """A first update that lands b0 exactly on b1, for the b1 guard's equality test."""
    head = [(0.0, 0.0), (1.0, 0.0), (0.0, 0.0)]  # u moves by 1: the fourth step updates
    y = 0.02 * (0.95 * 0.95 + 0.05 + 2000.0) / 1000.0 + 0.044
    for _ in range(4000):
        est = Estimator()
        for u_, y_ in head:
            est.step(u_, y_)
        est.step(1.0, y)
        if est.theta[0] == 0.06:
            break
        y = up(y, INF if est.theta[0] < 0.06 else -INF)
    else:
        raise SystemExit("make_traces.py: no row found for the b1 guard's equality")
    rng = Rng(7)
    plant = Process(*FAST, rng, 0.002, 6)
    rows = head + [(1.0, y), (1.0, y), (1.0, y)]
    for u in binary_holds(rng, 300, 5):
        rows.append((u, plant(u)))
    return rows


def injected(seed, where, column, value):
    """Fast-process data with one non-finite value at start-up, in a pause or while running."""
    rng = Rng(seed)
    plant = Process(*FAST, rng, 0.0, 6)
    rows = with_pauses(rng, plant, [30, 30])
    if where == "start-up":
        k = 1
    elif where == "paused":
        k = first_pause(rows) + 10
    else:
        k = first_pause(rows) - 3
    u, y = rows[k]
    rows[k] = (value, y) if column == 0 else (u, value)
    return rows


def first_pause(rows):
    k = 3
    while not quiet(rows, k):
        k += 1
    return k


def paused_then_resumed():
    """A NaN input in a pause, flushed from the regression vector only if no update comes."""
    rng = Rng(41)
    plant = Process(*FAST, rng, 0.0, 6)
    rows = with_pauses(rng, plant, [30, 30])
    k = first_pause(rows) + 10
    rows[k] = (NAN, rows[k][1])
    rows[k + 1] = (rows[k + 1][0], rows[k + 1][1] + 1.0)  # y jumps: the next gate resumes
    return rows


def extremes():
    """Huge and tiny signals: the gain's denominator overflows, or the gate never opens."""
    rows = []
    for scale in (1e-310, 1e-160, 1e100, 1e160, 1e200):
        for i in range(12):
            rows.append(((-1.0) ** i * scale, (-1.0) ** (i // 2) * scale))
    return rows


def estimator_traces():
    t = {}
    t["est_lambda_start"] = [(0.0, 0.0), (0.0, 0.0), (1.0, 0.5), (0.0, -10.0), (1.0, 2.0), (0.0, 1.0)]
    rng = Rng(1)
    hold_plant = Process((0.05, 0.0502, 0.03), (-1.9, 1.18, -0.24))
    t["est_hold_binary"] = [(u, hold_plant(u)) for u in (rng.sign() for _ in range(3000))]
    rng = Rng(2)
    lengths = list(range(1, 51)) + [57, 64, 100, 150, 400]
    order = lengths[:]
    for i in range(len(order) - 1, 0, -1):
        j = rng.below(i + 1)
        order[i], order[j] = order[j], order[i]
    t["est_pauses"] = with_pauses(rng, Process(*FAST, rng, 0.001, 6), order)
    t["est_gate_edges"] = gate_edges()
    rng = Rng(3)
    plant = Process((0.2, -0.1, 0.05), (-1.0, 0.31, -0.03), rng, 0.01, 6)
    t["est_guard_negative_b1"] = [(u, plant(u)) for u in binary_holds(rng, 2000, 6)]
    rng = Rng(4)
    plant = Process((0.1, 0.0004, 0.05), (-1.0, 0.31, -0.03), rng, 0.0002, 6)
    t["est_hold_small_b1"] = [(u, plant(u)) for u in binary_holds(rng, 2000, 2)]
    t["est_guard_equal"] = guard_equal()
    rng = Rng(5)
    plant = Process(*SLOW, rng, 0.002, 6)
    # Never quiet for 9000 steps, so that the forgetting factor reaches its limit,
    # then binary holds with pauses.
    u, x = [], 0.0
    for _ in range(9000):
        step = rng.uniform(0.25, 1.0)
        x = x - step if x > 0.0 or (x > -1.5 and rng.chance(0.5)) else x + step
        u.append(x)
    u += [0.4 * x for x in binary_holds(rng, 3000, 12)]
    t["est_long"] = [(x, plant(x)) for x in u]
    t["est_extremes"] = extremes()
    seed = 10
    for where in ("start-up", "paused", "running"):
        for column, value, tag in ((0, NAN, "nan_u"), (1, NAN, "nan_y"), (0, INF, "inf_u"),
                                   (1, -INF, "ninf_y")):
            t["est_%s_%s" % (tag, where.replace("-", ""))] = injected(seed, where, column, value)
            seed += 1
    t["est_nan_paused_resumed"] = paused_then_resumed()
    return t


# ---------------------------------------------------------------------------
# Critical-point inputs: b0, b1, b2, a1, a2, a3, one vector per row.

LOAD = (0.04, 0.06, 0.004, -1.3, 0.4, -0.01)
EDGE_VALUES = (0.0, -0.0, 1e308, -1e308, 1.7976931348623157e308, 1e-300, -1e-300, 5e-324, -5e-324,
            2.2250738585072014e-308, 2.225073858507201e-308, INF, -INF, NAN)


def crit_vectors():
    rng = Rng(20)
    rows = [
        LOAD,
        (-0.91, 0.19, 0.93, 1.3, 0.7, -0.8),  # both candidates pass
        (0.76, -0.92, 0.64, 1.8, 0.3, -1.3),  # first negative, cosine below -1
        (0.91, 0.9, -0.89, -1.7, 1.3, 0.9),  # negative discriminant
        (-0.83, 0.34, -0.13, -1.4, -0.8, 0.6),  # cosine above 1
        (0.8, -0.94, -0.95, 0.2, 1.8, -0.5),  # fallback
        (0.3, -0.94, -0.95, 0.2, 1.8, -0.5),
        (1e10, 0.0, 1e-300, 0.0, 1e308, 0.0),
        (0.0,) * 6,
        (-0.0,) * 6,
        (0.5, 0.3, 0.2, 0.0, 1.0, 0.0),  # q0 = 0: a candidate of exactly 0
        (-0.5, -0.5, 0.5, 0.5, 0.5, 0.5),  # a3 + b2 K exactly 1
        (0.5, 0.5, -0.5, -0.5, 0.5, -0.5),  # exactly -1
        (0.3, 0.1, 0.3, -1.2, 0.5, 0.1),  # q2 = 0 with b2 = b0
        (0.3, 0.1, 0.0, -1.2, 0.5, 0.1),  # q2 = 0 with b2 = 0
        (0.1, 0.2, 0.1, 0.0, 0.0, 0.0),  # fallback denominator 0
        (0.1, 0.2, 0.1, 1.0, 0.0, 0.0),  # 0 / 0
    ]
    for base in (LOAD, (0.8, -0.94, -0.95, 0.2, 1.8, -0.5), (-0.91, 0.19, 0.93, 1.3, 0.7, -0.8)):
        for i in range(6):
            for s in EDGE_VALUES:
                v = list(base)
                v[i] = s
                rows.append(tuple(v))
    # Small dyadic coefficients: exact zeros, ties and limits happen often.
    for _ in range(700):
        rows.append(tuple((rng.below(17) - 8) / 4.0 for _ in range(6)))
    for _ in range(250):
        rows.append(tuple(rng.pick(EDGE_VALUES) if rng.chance(0.35) else rng.uniform(-2, 2)
                          for _ in range(6)))
    for _ in range(500):
        rows.append(tuple(rng.uniform(-2, 2) for _ in range(6)))
    for _ in range(300):
        rows.append(tuple(x * (1.0 + rng.uniform(-0.5, 0.5)) for x in LOAD))
    for _ in range(100):
        rows.append(tuple(rng.sign() * 10.0 ** rng.uniform(-300, 300) for _ in range(6)))
    return rows


# ---------------------------------------------------------------------------
# PI controller inputs: e, Ks, Tc, one row per hit; every trace starts from a
# cleared integrator.


def kp(Ks):
    return 0.45 * (0.001 * Ks + 0.7)


def ti(Tc):
    return 0.83 * (Tc + 20.0)


def aim(f, target, e0):
    """An e near e0 with f(e) == target, stepping one double at a time."""
    best = e0
    for direction in (INF, -INF):
        e = e0
        for _ in range(400):
            if f(e) == target:
                return e
            e = up(e, direction)
    return best


class PiScript:
    """Rows of one run, tracking the integrator the way the controller does."""

    def __init__(self, T):
        self.T, self.I, self.rows = T, 0.0, []

    def row(self, e, Ks, Tc):
        self.I = self.I + (e * self.T) / ti(Tc) if ti(Tc) != 0.0 else self.I
        self.I = 10.0 if self.I > 10.0 else (-10.0 if self.I < -10.0 else self.I)
        self.rows.append((e, Ks, Tc))

    def integrator_to(self, target, Ks=300.0, Tc=80.0):
        I, T, Ti = self.I, self.T, ti(Tc)
        self.row(aim(lambda e: I + (e * T) / Ti, target, (target - I) * Ti / T), Ks, Tc)

    def output_to(self, target, Ks=300.0):
        # Tc = inf: a zero increment, so the integrator stays where it is.
        I, K = self.I, kp(Ks)
        self.row(aim(lambda e: K * e + I, target, (target - I) / K), Ks, INF)


def pi_limits(T):
    s = PiScript(T)
    for top in (10.0, -10.0):
        d = INF if top > 0 else -INF
        inward = -d
        for target in (0.9 * top, up(up(top, inward), inward), up(top, inward), top):
            s.integrator_to(target)
            s.row(0.0, 300.0, 80.0)
        s.integrator_to(up(top, d))  # one double past the limit: clipped
        s.row(0.0, 300.0, 80.0)
        s.integrator_to(up(top, inward))
        s.row(top * 5.0, 300.0, 80.0)  # far past it
        s.row(0.0, 300.0, 80.0)
        for I in (0.0, 4.0, up(top, inward)):
            s.integrator_to(I)
            for target in (up(top, inward), top, up(top, d), up(up(top, d), d)):
                s.output_to(target)
                s.output_to(-target)
        s.row(top * 1e300, 300.0, 80.0)
    s.rows.append((22.23, 300.0, 80.0))
    return s.rows


def pi_random(seed, T, n):
    rng = Rng(seed)
    rows = []
    e = 0.0
    for _ in range(n):
        if rng.chance(0.05):
            e = rng.uniform(-30, 30)
        e = e + rng.uniform(-2, 2)
        Ks = rng.pick((300.0, 0.0, rng.uniform(0, 3e4), rng.uniform(-1e4, 1e4)))
        Tc = rng.pick((80.0, 0.0, rng.uniform(-19.9, 200), rng.uniform(-100, -20.1)))
        rows.append((e, Ks, Tc))
    return rows


def pi_traces():
    t = {}
    t[("pi_mutation_integrator_limit", "0.83")] = [(9.995, 300.0, -19.0), (0.0, 0.0, 0.0)]
    t[("pi_mutation_output_limit", "0.83")] = [(22.23, 300.0, 80.0), (0.0, 300.0, 80.0)]
    t[("pi_worked", "0.83")] = [(10.0, 300.0, 80.0)] * 4 + [(30.0, 300.0, 80.0)] * 3 + [(0.0, 0.0, 0.0)] * 2
    for T in ("1", "0.83", "0.05"):
        t[("pi_limits_T" + T.replace(".", ""), T)] = pi_limits(float(T))
    t[("pi_tc_minus20", "0.5")] = [
        (1.0, 300.0, -20.0), (0.0, 300.0, 80.0), (-1.0, 300.0, -20.0), (0.0, 300.0, 80.0),
        (1e-300, 300.0, -20.0), (-1e-300, 300.0, -20.0), (2.0, 300.0, -20.5), (2.0, 300.0, -1e300),
        (-2.0, 300.0, -30.0), (3.0, 300.0, up(-20.0, INF)), (3.0, 300.0, up(-20.0, -INF)),
        (0.0, 300.0, 80.0)]
    t[("pi_nan_integrator_tc_minus20", "0.5")] = [(3.0, 300.0, 80.0), (0.0, 300.0, -20.0)] + [(1.0, 300.0, 80.0)] * 5
    t[("pi_nan_integrator_tc", "1")] = [(3.0, 300.0, 80.0), (1.0, 300.0, NAN)] + [(1.0, 300.0, 80.0)] * 5
    t[("pi_nan_integrator_e", "0.05")] = [(3.0, 300.0, 80.0), (NAN, 300.0, 80.0)] + [(-1.0, 300.0, 80.0)] * 5
    t[("pi_nan_integrator_inf", "0.1")] = [(3.0, 300.0, 80.0), (INF, 300.0, INF)] + [(1.0, 300.0, 80.0)] * 5
    Ks0 = aim(lambda k: 0.001 * k + 0.7, 0.0, -700.0)  # Kp exactly 0
    t[("pi_ks_paths", "0.1")] = [
        (3.0, NAN, 80.0), (-2.0, 300.0, 80.0), (1.0, INF, 80.0), (0.0, INF, 80.0), (-1.0, INF, 80.0),
        (1.0, -INF, 80.0), (INF, 300.0, 80.0), (-INF, 300.0, 80.0), (INF, Ks0, 80.0), (5.0, Ks0, 80.0),
        (-0.0, -1e4, 80.0), (0.0, -0.0, -0.0), (1e308, 1e308, 80.0), (-1e308, 300.0, 1e308),
        (5e-324, 300.0, 80.0), (1.0, 1e-300, 5e-324), (2.0, 300.0, INF), (-3.0, 300.0, -INF)]
    for seed, T in enumerate(("1", "0.1", "0.5", "0.05", "0.83")):
        t[("pi_random_T" + T.replace(".", ""), T)] = pi_random(30 + seed, float(T), 1500)
    return t


# ---------------------------------------------------------------------------


def write(folder, stem, header, rows):
    with open(folder / (stem + ".in.csv"), "w") as f:
        f.write(",".join(header) + "\n")
        for r in rows:
            f.write(",".join(repr(float(x)) for x in r) + "\n")


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent
    folder.mkdir(parents=True, exist_ok=True)
    lines = ["# block  T  trace  input: each trace's expected output is TRACE.out.csv,",
             "# its input INPUT.in.csv. Written by make_traces.py."]
    for name, rows in estimator_traces().items():
        write(folder, name, ("u", "y"), rows)
        lines.append("bq_estim 1 %s %s" % (name, name))
    write(folder, "crit_vectors", ("b0", "b1", "b2", "a1", "a2", "a3"), crit_vectors())
    for T in ("1", "0.1", "0.5", "0.05", "0.83"):
        lines.append("bq_crit %s crit_vectors_T%s crit_vectors" % (T, T.replace(".", "")))
    for (name, T), rows in pi_traces().items():
        write(folder, name, ("e", "Ks", "Tc"), rows)
        lines.append("bq_loopctl %s %s %s" % (T, name, name))
    (folder / "manifest.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
