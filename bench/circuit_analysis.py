"""Circuit analysis of random 50-qubit circuits: korvane against Qiskit.

korvane: CircuitComplexity(c).summary() plus analyze_circuit_structure(c) (counts, three depths, layers,
qubit usage, connectivity). Qiskit: depth() and count_ops() of the same circuit, converted with to_qiskit()
beforehand (not timed). Prints best-of-five times and ratios.
Goal: the full korvane analysis at least 5x faster than Qiskit's depth() alone.

Run from a developer build: PYTHONPATH=src python bench/circuit_analysis.py
"""

import time

import numpy as np

from korvane.analysis.complexity import CircuitComplexity
from korvane.analysis.structure_metrics import analyze_circuit_structure
from korvane.core import GateType, UnifiedCircuit

KINDS = [GateType.H, GateType.X, GateType.T, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP]


def random_circuit(n, count, seed):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n_qubits=n)
    for kind in rng.choice(len(KINDS), size=count):
        kind = KINDS[kind]
        qubits = [int(q) for q in rng.choice(n, size=2 if kind in (GateType.CNOT, GateType.CZ, GateType.SWAP) else 1,
                                             replace=False)]
        c.add_gate(kind, targets=qubits, parameters={"angle": 0.3} if kind is GateType.RZ else None)
    return c


def best(fn, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    for count in (10_000, 100_000):
        c = random_circuit(50, count, count)
        qc = c.to_qiskit()
        summary = CircuitComplexity(c).summary()
        assert summary["depth"] == qc.depth() == analyze_circuit_structure(c)["parallel_layers"]
        t_k = best(lambda: (CircuitComplexity(c).summary(), analyze_circuit_structure(c)))
        t_depth = best(qc.depth)
        t_ops = best(qc.count_ops)
        print(f"{count:7d} gates: korvane full analysis {t_k * 1e3:8.2f} ms | Qiskit depth() {t_depth * 1e3:8.2f} ms "
              f"({t_depth / t_k:5.1f}x), count_ops() {t_ops * 1e3:7.2f} ms, both {(t_depth + t_ops) / t_k:5.1f}x")


if __name__ == "__main__":
    main()
