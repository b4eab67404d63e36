"""The numpy core layers on a (4096, 256) float32 batch against plain NumPy and SciPy doing the same arithmetic.

  readout (8 qubits, 10 classes, computational)  vs  scipy.special.softmax of the same scores
  amplitude damping (strength 0.1)               vs  np.where(x > 0, x * sqrt(0.9), x * 0.1)
  mean pooling (pool size 2)                     vs  x.reshape(b, -1, 2).mean(2)
korvane through call_async, driven by one event loop. Both warmed, then alternating over 20 rounds;
microseconds, minimum / median, and the ratios korvane / reference.

Run from a developer build: PYTHONPATH=src python bench/numpy_layers.py
"""

import asyncio

import numpy as np
import scipy.special
from korvane.layers.quantum_core.damping_activation import QuantumNonlinearity
from korvane.layers.quantum_core.measurement_readout import QuantumReadout
from korvane.layers.quantum_core.qubit_pooling import QuantumPooling
from sidebyside import compare, machine

ROUNDS = 20


def main():
    x = np.random.default_rng(0).standard_normal((4096, 256)).astype(np.float32)
    loop = asyncio.new_event_loop()
    readout, damping, pooling = QuantumReadout(8, 10), QuantumNonlinearity(8), QuantumPooling(256, 2)
    theta = [readout.readout_params[f"readout_theta_{c % 8}"] for c in range(10)]
    cos, sin = np.cos(theta), np.sin(theta)
    factor = np.sqrt(0.9)
    cases = [
        (
            "readout",
            lambda: loop.run_until_complete(readout.call_async(x)),
            lambda: scipy.special.softmax(x[:, :10].astype(np.float64) * cos + sin, axis=1).astype(np.float32),
        ),
        (
            "amplitude damping",
            lambda: loop.run_until_complete(damping.call_async(x)),
            lambda: np.where(x > 0, x * factor, x * 0.1),
        ),
        (
            "mean pooling",
            lambda: loop.run_until_complete(pooling.call_async(x)),
            lambda: x.reshape(4096, -1, 2).mean(2),
        ),
    ]
    print(machine())
    for name, ours, reference in cases:
        print(compare({"korvane": ours, "reference": reference}, rounds=ROUNDS).line(name, unit=1e6, suffix="us"))
    loop.close()


if __name__ == "__main__":
    main()
