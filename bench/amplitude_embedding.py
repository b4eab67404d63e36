"""Amplitude embedding of random 12-qubit vectors: korvane against Qiskit and PennyLane.

200 random real and 200 random complex vectors of 2^12 entries (normalised) are prepared by
  1. korvane.embeddings.amplitude_embedding.amplitude_encode,
  2. Qiskit's StatePreparation transpiled to rx, ry, rz and cx at optimization level 0,
  3. PennyLane's qml.MottonenStatePreparation decomposed to its gates (compute_decomposition).
Each peer at its defaults. All three are warmed on the first vector, then take turns over --rounds rounds on the
first --peer-vectors vectors of each kind (default 5; the peers take about 0.5-2 s per vector); prints
milliseconds per vector (minimum / median), CNOT counts, and korvane's time and CNOT ratios to each peer.
Goal: faster than both, with no more CNOTs than the Mottonen decomposition.

Run from a developer build: PYTHONPATH=src python bench/amplitude_embedding.py [--peer-vectors N]
"""

import argparse

import numpy as np
from korvane.embeddings.amplitude_embedding import amplitude_encode
from sidebyside import compare, machine

from korvane.core import GateType

N_QUBITS, COUNT = 12, 200


def vectors(kind, count, seed):
    rng = np.random.default_rng(seed)
    out = rng.normal(size=(count, 2**N_QUBITS))
    if kind == "complex":
        out = out + 1j * rng.normal(size=out.shape)
    return out / np.linalg.norm(out, axis=1, keepdims=True)


def korvane_run(v):
    c = amplitude_encode(v)
    return sum(g.gate_type is GateType.CNOT for g in c.gates)


def qiskit_run(v):
    from qiskit import QuantumCircuit, transpile
    from qiskit.circuit.library import StatePreparation

    qc = QuantumCircuit(N_QUBITS)
    qc.append(StatePreparation(v), range(N_QUBITS))
    out = transpile(qc, basis_gates=["rx", "ry", "rz", "cx"], optimization_level=0)
    return out.count_ops().get("cx", 0)


def pennylane_run(v):
    import pennylane as qml

    ops = qml.MottonenStatePreparation.compute_decomposition(v, wires=list(range(N_QUBITS)))
    return sum(op.name == "CNOT" for op in ops)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-vectors", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    count = max(1, min(args.peer_vectors, COUNT))
    print(machine())
    print(
        f"{N_QUBITS} qubits, {count} vectors per kind, ms per vector (minimum / median of {args.rounds} "
        "alternating rounds); ratio = korvane / peer"
    )
    runs = {"korvane": korvane_run, "qiskit": qiskit_run, "pennylane": pennylane_run}
    for seed, kind in enumerate(("real", "complex")):
        vs = vectors(kind, count, seed)
        cnots = {name: np.mean([fn(v) for v in vs]) for name, fn in runs.items()}
        t = compare(
            {name: (lambda fn=fn: [fn(v) for v in vs]) for name, fn in runs.items()}, rounds=args.rounds, warm=0
        )
        print(f"{kind:8} " + t.line(unit=1e3 / count))
        print(f"{kind:8} CNOTs: " + ", ".join(f"{name} {c:.0f}" for name, c in cnots.items()), flush=True)


if __name__ == "__main__":
    main()
