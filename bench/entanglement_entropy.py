"""Entanglement entropy of qubit 0 for 1,000 random 6-qubit states: korvane against Qiskit and NumPy.

  1. korvane.analysis.circuit_quality_metrics: CircuitQualityMetrics.compute_entanglement_entropy(psi, [0]),
  2. Qiskit: entropy(partial_trace(Statevector(psi), [1, ..., 5]), base=2),
  3. NumPy: reshape to (32, 2) (qubit 0 is the least significant bit), singular values, -sum(p log2 p).
Every side at its defaults, warmed, then alternating over rounds; prints microseconds per state (minimum / median),
the ratios korvane / peer and the largest difference from each reference (all double precision).
Goal: at least 50x faster than Qiskit, agreeing to 1e-10.

Run from a developer build: PYTHONPATH=src python bench/entanglement_entropy.py
"""

import logging

import numpy as np
from korvane.analysis.circuit_quality_metrics import CircuitQualityMetrics
from qiskit.quantum_info import Statevector, entropy, partial_trace
from sidebyside import compare, machine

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


def main():
    logging.disable(logging.WARNING)
    psis = list(states())
    qm = CircuitQualityMetrics()
    traced = list(range(1, N_QUBITS))
    sides = {
        "korvane": lambda p: qm.compute_entanglement_entropy(p, [0]),
        "qiskit": lambda p: entropy(partial_trace(Statevector(p), traced), base=2),
        "numpy": numpy_entropy,
    }
    k, q, n = (np.array([fn(p) for p in psis]) for fn in sides.values())
    t = compare({name: (lambda fn=fn: [fn(p) for p in psis]) for name, fn in sides.items()}, rounds=3, warm=0)
    print(machine())
    print(t.line("us per state", unit=1e6 / len(psis), suffix="us"))
    print(f"largest |korvane - qiskit| = {np.max(np.abs(k - q)):.2e}, |korvane - numpy| = {np.max(np.abs(k - n)):.2e}")


if __name__ == "__main__":
    main()
