"""Circuit analysis of random 50-qubit circuits: korvane against Qiskit.

korvane: CircuitComplexity(c).summary() plus analyze_circuit_structure(c) (counts, three depths, layers,
qubit usage, connectivity). Qiskit: depth() and count_ops() of the same circuit, converted with to_qiskit()
beforehand (not timed). Every side runs once to warm up, then the sides take turns over rounds; prints minimum
and median times and korvane's ratios (below 1 = korvane faster).
Goal: the full korvane analysis at least 5x faster than Qiskit's depth() alone.

Run from a developer build: PYTHONPATH=src python bench/circuit_analysis.py
"""

import numpy as np
from korvane.analysis.complexity import CircuitComplexity
from korvane.analysis.structure_metrics import analyze_circuit_structure
from sidebyside import compare, machine, ratios

from korvane.core import GateType, UnifiedCircuit

ROUNDS = 5
KINDS = [GateType.H, GateType.X, GateType.T, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP]


def random_circuit(n, count, seed):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n_qubits=n)
    for kind in rng.choice(len(KINDS), size=count):
        kind = KINDS[kind]
        qubits = [
            int(q)
            for q in rng.choice(n, size=2 if kind in (GateType.CNOT, GateType.CZ, GateType.SWAP) else 1, replace=False)
        ]
        c.add_gate(kind, targets=qubits, parameters={"angle": 0.3} if kind is GateType.RZ else None)
    return c


def main():
    print(f"{machine()}; {ROUNDS} rounds after a warm-up (min / median)")
    for count in (10_000, 100_000):
        c = random_circuit(50, count, count)
        qc = c.to_qiskit()
        summary = CircuitComplexity(c).summary()
        assert summary["depth"] == qc.depth() == analyze_circuit_structure(c)["parallel_layers"]
        times = compare(
            {
                "korvane": lambda: (CircuitComplexity(c).summary(), analyze_circuit_structure(c)),
                "qiskit depth()": qc.depth,
                "qiskit count_ops()": qc.count_ops,
            },
            ROUNDS,
        )
        both = [a + b for a, b in zip(times["qiskit depth()"], times["qiskit count_ops()"])]
        lo, mid = ratios(times["korvane"], both)
        print(times.line(f"{count:7d} gates") + f"   ratio/both min {lo:#.3g} median {mid:#.3g}")


if __name__ == "__main__":
    main()
