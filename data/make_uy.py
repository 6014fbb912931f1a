#!/usr/bin/env python3
"""Writes uy.csv: input and output of a simulated third-order process,
y(k) = b0 u(k) + b1 u(k-1) + b2 u(k-2) - a1 y(k-1) - a2 y(k-2) - a3 y(k-3),
driven by a seeded random binary signal with quiet stretches, sampled at T = 1.
uy.true holds the process coefficients."""
import random
from pathlib import Path

B = (0.05, 0.1, 0.03)
# Poles 0.8, 0.6 and 0.5.
A = (-1.9, 1.18, -0.24)
ROWS = 2000

rng = random.Random(1)
u_hist = [0.0, 0.0, 0.0]
y_hist = [0.0, 0.0, 0.0]
level, hold = 1.0, 0
lines = ["time,u,y"]
for k in range(ROWS):
    if hold == 0:
        # Mostly short holds; now and then a long one, on which both signals
        # settle and the estimator pauses.
        hold = rng.randint(1, 8) if rng.random() < 0.95 else 80
        level = -level if rng.random() < 0.7 else level
    hold -= 1
    u = level
    y = (B[0] * u + B[1] * u_hist[0] + B[2] * u_hist[1]
         - A[0] * y_hist[0] - A[1] * y_hist[1] - A[2] * y_hist[2])
    u_hist = [u] + u_hist[:2]
    y_hist = [y] + y_hist[:2]
    lines.append(f"{k},{u!r},{y!r}")

here = Path(__file__).parent
(here / "uy.csv").write_text("\n".join(lines) + "\n")
(here / "uy.true").write_text(",".join(repr(c) for c in B + A) + "\n")
