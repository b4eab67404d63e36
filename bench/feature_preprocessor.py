"""QuantumPreprocessor fit + transform against scikit-learn's scalers on a 10^6 x 32 float64 array.

Methods minmax, zscore, robust and l2 against MinMaxScaler, StandardScaler, RobustScaler and Normalizer("l2"),
each on the same array in this process, best of --repeats runs. Prints the time per method, the largest
absolute difference and the ratio. Goal: at least 2x faster than scikit-learn for every method.

Run from a developer build: PYTHONPATH=src python bench/feature_preprocessor.py [--rows N] [--repeats R]
"""

import argparse
import logging
import time

import numpy as np
from sklearn.preprocessing import MinMaxScaler, Normalizer, RobustScaler, StandardScaler

from korvane.data.preprocessing import QuantumPreprocessor

PEERS = {"minmax": MinMaxScaler, "zscore": StandardScaler, "robust": RobustScaler, "l2": lambda: Normalizer("l2")}


def best(fn, repeats):
    times, out = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.INFO)
    x = np.random.RandomState(0).randn(args.rows, 32) * np.linspace(0.5, 20, 32) + np.arange(32)
    print(f"fit + transform, {args.rows} x 32 float64, best of {args.repeats}")
    print(f"{'method':8} {'korvane ms':>11} {'sklearn ms':>11} {'max |diff|':>11} {'ratio':>7}")
    for method, peer in PEERS.items():
        ours_t, ours = best(lambda: QuantumPreprocessor(method).fit_transform(x), args.repeats)
        peer_t, ref = best(lambda: peer().fit_transform(x), args.repeats)
        diff = float(np.abs(ours - ref).max())
        print(f"{method:8} {ours_t * 1e3:11.1f} {peer_t * 1e3:11.1f} {diff:11.2e} {peer_t / ours_t:6.1f}x")


if __name__ == "__main__":
    main()
