"""Draws on NumPy's global generator made in C++ against the same draws made by NumPy.

Both sides run once to warm up, then take turns over rounds; prints minimum and median times and the ratios
korvane / numpy (below 1 = korvane faster). Run from the repository root after tools/dev-build:  PYTHONPATH=src python bench/numpy_random.py
"""

import korvane._testing.pyglue_random as t
import numpy as np
from sidebyside import compare, machine


def row(label, korvane, numpy, rounds=5, per=1):
    print(compare({"korvane": korvane, "numpy": numpy}, rounds).line(label, unit=1e3 / per))


def numpy_shots(shots, bits):
    for _ in range(shots):
        np.random.random()
        for _ in range(bits):
            np.random.randint(2)


def main():
    np.random.seed(0)
    n = 10**7
    print(machine())
    row(f"{n:.0e} uniforms (numpy: random(size=n))", lambda: t.sum_random(n), lambda: np.random.random(n))
    row(
        f"{n:.0e} randint(2) (numpy: randint(2, size=n))",
        lambda: t.sum_randint(2, n),
        lambda: np.random.randint(2, size=n),
    )

    shots, bits = 100_000, 20
    row(
        f"{shots} shots x (1 uniform + {bits} bits), scalar calls",
        lambda: (t.sum_random(shots), t.sum_randint(2, shots * bits)),
        lambda: numpy_shots(shots, bits),
        rounds=2,
    )

    calls = 2000
    row(
        "one call without draws (numpy: one random())",
        lambda: [t.sum_random(0) for _ in range(calls)],
        lambda: [np.random.random() for _ in range(calls)],
        per=calls,
    )

    m = 10**8
    seconds = compare({"next_double": lambda: t.sum_random(m)}, 3).min(0)
    print(f"next_double throughput: {seconds / m * 1e9:.2f} ns per draw, {m / seconds / 1e6:.0f} million per second")


if __name__ == "__main__":
    main()
