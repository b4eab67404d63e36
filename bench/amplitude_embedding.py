"""Amplitude embedding of random 12-qubit vectors: korvane against Qiskit and PennyLane.

200 random real and 200 random complex vectors of 2^12 entries (normalised) are prepared by
  1. korvane.embeddings.amplitude_embedding.amplitude_encode,
  2. Qiskit's StatePreparation transpiled to rx, ry, rz and cx at optimization level 0,
  3. PennyLane's qml.MottonenStatePreparation decomposed to its gates (compute_decomposition).
Prints time per vector, CNOT counts and ratios. The peers take about 0.5-2 s per vector, so they run on the
first --peer-vectors vectors of each kind (default 10; 200 runs all of them, several minutes).
Goal: faster than both, with no more CNOTs than the Mottonen decomposition.

Run from a developer build: PYTHONPATH=src python bench/amplitude_embedding.py [--peer-vectors N]
"""

import argparse
import time

import numpy as np

from korvane.core import GateType
from korvane.embeddings.amplitude_embedding import amplitude_encode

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


def timed(fn, vs):
    fn(vs[0])  # imports and first-call setup outside the timing
    start = time.perf_counter()
    cnots = [fn(v) for v in vs]
    return (time.perf_counter() - start) / len(vs), cnots


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-vectors", type=int, default=10)
    args = parser.parse_args()
    peers = max(1, min(args.peer_vectors, COUNT))
    print(f"{N_QUBITS} qubits; korvane on {COUNT} vectors per kind, peers on {peers}")
    print(f"{'kind':8} {'library':10} {'ms/vector':>10} {'CNOTs':>7} {'time ratio':>11} {'CNOT ratio':>11}")
    # korvane runs before the peers are imported: their many live objects slow every later garbage collection.
    kinds = {kind: vectors(kind, COUNT, seed) for seed, kind in enumerate(("real", "complex"))}
    ours = {kind: timed(korvane_run, vs) for kind, vs in kinds.items()}
    for kind, vs in kinds.items():
        k_time, k_cnots = ours[kind]
        print(f"{kind:8} {'korvane':10} {k_time * 1e3:10.2f} {np.mean(k_cnots):7.0f}")
        for name, fn in (("qiskit", qiskit_run), ("pennylane", pennylane_run)):
            p_time, p_cnots = timed(fn, vs[:peers])
            same = np.mean(k_cnots[:peers])
            print(f"{kind:8} {name:10} {p_time * 1e3:10.2f} {np.mean(p_cnots):7.0f} "
                  f"{p_time / k_time:10.1f}x {same / np.mean(p_cnots):10.2f}x")

if __name__ == "__main__":
    main()
