"""Draws on NumPy's global generator made in C++ against the same draws made by NumPy.

Run from the repository root after tools/dev-build:  PYTHONPATH=src python bench/numpy_random.py
"""

import time

import numpy as np

import korvane._testing.pyglue_random as t


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def row(label, korvane_s, numpy_s):
    print(f"{label:52s} korvane {korvane_s * 1e3:10.3f} ms   numpy {numpy_s * 1e3:10.3f} ms   "
          f"ratio {korvane_s / numpy_s:6.3f}")


def numpy_shots(shots, bits):
    for _ in range(shots):
        np.random.random()
        for _ in range(bits):
            np.random.randint(2)


def main():
    np.random.seed(0)
    n = 10**7
    row(f"{n:.0e} uniforms (numpy: random(size=n))", best_of(lambda: t.sum_random(n)),
        best_of(lambda: np.random.random(n)))
    row(f"{n:.0e} randint(2) (numpy: randint(2, size=n))", best_of(lambda: t.sum_randint(2, n)),
        best_of(lambda: np.random.randint(2, size=n)))

    shots, bits = 100_000, 20
    row(f"{shots} shots x (1 uniform + {bits} bits), scalar calls",
        best_of(lambda: (t.sum_random(shots), t.sum_randint(2, shots * bits))),
        best_of(lambda: numpy_shots(shots, bits), repeat=1))

    calls = 2000
    row("one call without draws (numpy: one random())",
        best_of(lambda: [t.sum_random(0) for _ in range(calls)]) / calls,
        best_of(lambda: [np.random.random() for _ in range(calls)]) / calls)

    m = 10**8
    seconds = best_of(lambda: t.sum_random(m), repeat=3)
    print(f"next_double throughput: {seconds / m * 1e9:.2f} ns per draw, {m / seconds / 1e6:.0f} million per second")


if __name__ == "__main__":
    main()
