"""Entanglement entropy of qubit 0 for 1,000 random 6-qubit states: korvane against Qiskit and NumPy.

  1. korvane.analysis.circuit_quality_metrics: CircuitQualityMetrics.compute_entanglement_entropy(psi, [0]),
  2. Qiskit: entropy(partial_trace(Statevector(psi), [1, ..., 5]), base=2),
  3. NumPy: reshape to (32, 2) (qubit 0 is the least significant bit), singular values, -sum(p log2 p).
Prints microseconds per state, ratios and the largest difference from each reference.
Goal: at least 50x faster than Qiskit, agreeing to 1e-10.

Run from a developer build: PYTHONPATH=src python bench/entanglement_entropy.py
"""

import logging
import time

import numpy as np
from qiskit.quantum_info import Statevector, entropy, partial_trace

from korvane.analysis.circuit_quality_metrics import CircuitQualityMetrics

N_QUBITS, COUNT = 6, 1000


def states(seed=0):
    rng = np.random.default_rng(seed)
    psi = rng.normal(size=(COUNT, 2**N_QUBITS)) + 1j * rng.normal(size=(COUNT, 2**N_QUBITS))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True)


def numpy_entropy(psi):
    s = np.linalg.svd(psi.reshape(2 ** (N_QUBITS - 1), 2), compute_uv=False)
    p = s**2
    p = p[p > 1e-12]
    return float(-np.sum(p * np.log2(p)))


def timed(fn, psis, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = [fn(p) for p in psis]
        best = min(best, time.perf_counter() - start)
    return best / len(psis) * 1e6, np.array(out)


def main():
    logging.disable(logging.WARNING)
    psis = list(states())
    qm = CircuitQualityMetrics()
    traced = list(range(1, N_QUBITS))
    k_us, k = timed(lambda p: qm.compute_entanglement_entropy(p, [0]), psis)
    q_us, q = timed(lambda p: entropy(partial_trace(Statevector(p), traced), base=2), psis)
    n_us, n = timed(numpy_entropy, psis)
    print(f"korvane  {k_us:9.2f} us/state")
    print(f"qiskit   {q_us:9.2f} us/state   korvane is {q_us / k_us:6.1f}x faster")
    print(f"numpy    {n_us:9.2f} us/state   korvane is {n_us / k_us:6.1f}x faster")
    print(f"largest |korvane - qiskit| = {np.max(np.abs(k - q)):.2e}, |korvane - numpy| = {np.max(np.abs(k - n)):.2e}")


if __name__ == "__main__":
    main()
