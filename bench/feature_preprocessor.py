"""QuantumPreprocessor fit + transform against scikit-learn's scalers on a 10^6 x 32 float64 array.

Methods minmax, zscore, robust and l2 against MinMaxScaler, StandardScaler, RobustScaler and Normalizer("l2"),
each on the same array in this process, scikit-learn at its defaults; both warmed, then alternating over
--repeats rounds. Prints each side's minimum / median, the ratios korvane / scikit-learn and the largest
absolute difference (both double precision). Goal: at least 2x faster than scikit-learn for every method.

Run from a developer build: PYTHONPATH=src python bench/feature_preprocessor.py [--rows N] [--repeats R]
"""

import argparse
import logging

import numpy as np
from korvane.data.preprocessing import QuantumPreprocessor
from sidebyside import compare, machine
from sklearn.preprocessing import MinMaxScaler, Normalizer, RobustScaler, StandardScaler

PEERS = {"minmax": MinMaxScaler, "zscore": StandardScaler, "robust": RobustScaler, "l2": lambda: Normalizer("l2")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.INFO)
    x = np.random.RandomState(0).randn(args.rows, 32) * np.linspace(0.5, 20, 32) + np.arange(32)
    print(machine())
    print(f"fit + transform, {args.rows} x 32 float64, ms (minimum / median of {args.repeats} alternating rounds)")
    for method, peer in PEERS.items():
        ours, ref = QuantumPreprocessor(method).fit_transform(x), peer().fit_transform(x)
        t = compare(
            {
                "korvane": lambda: QuantumPreprocessor(method).fit_transform(x),
                "sklearn": lambda: peer().fit_transform(x),
            },
            rounds=args.repeats,
        )
        print(f"{method:8} " + t.line() + f"   max |diff| {float(np.abs(ours - ref).max()):.2e}", flush=True)


if __name__ == "__main__":
    main()
