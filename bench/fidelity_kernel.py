"""Fidelity kernel matrix of ZZFeatureMap(n, reps=2) on 300 random points: korvane against the states plus a Gram
matrix, Qiskit and (on request) PennyLane.

For n = 8 and 12 qubits the 300 x 300 matrix K[i, j] = |<psi(x_i)|psi(x_j)>|^2 is computed by
  1. korvane.kernels.overlap_kernel.compute_overlap_kernel (each point's state simulated once, cached by circuit
     digest), and the same kernel with its state cache switched off;
  2. the floor: each point's circuit from the feature map, its state from korvane's engine
     (korvane._testing.native_engine.simulate_core, one thread), then NumPy's Gram matrix |S* S^T|^2;
  3. a Qiskit reference: Statevector of each point's circuit (to_qiskit), then the same Gram matrix in NumPy;
  4. with --pennylane, PennyLane's qml.kernels.square_kernel_matrix on default.qubit, the kernel circuit being
     the same gate list followed by the adjoint of the second point's list, K = probability of |0...0> (about
     1, 4 and 8 minutes per round for n = 4, 6, 8 at 100 points).
Every side at its defaults, warmed on two points, then all take turns over --rounds rounds; prints seconds
(minimum / median), korvane's ratios to each, and the largest |dK| against the Qiskit reference (all double
precision). Goal: at most 2x the floor, ahead of Qiskit.

Run from a developer build: PYTHONPATH=src python bench/fidelity_kernel.py [--points N] [--qubits 8 12]
"""

import argparse

import korvane._testing.native_engine as ne
import numpy as np
from korvane.embeddings.encoding_circuits import ZZFeatureMap
from korvane.kernels.overlap_kernel import FidelityQuantumKernel, compute_overlap_kernel
from sidebyside import compare, machine

from korvane.core import GateType


def korvane_uncached(X, fm):
    k = FidelityQuantumKernel(fm)
    k._kernel_cache = None
    return k.compute_matrix(X)


def gram(states):
    return np.abs(states.conj() @ states.T) ** 2


def states_and_gram(X, fm):
    return gram(np.array([ne.simulate_core(fm(x)) for x in X]))


def qiskit_reference(X, fm):
    from qiskit.quantum_info import Statevector

    return gram(np.array([Statevector(fm(x).to_qiskit()).data for x in X]))


def pennylane_matrix(X, fm, n):
    import pennylane as qml

    ops = {GateType.H: qml.Hadamard, GateType.CNOT: qml.CNOT}
    dev = qml.device("default.qubit", wires=n)

    def apply(x):
        for g in fm(x).gates:
            if g.gate_type is GateType.RZ:
                qml.RZ(g.parameters["angle"], wires=g.targets[0])
            else:
                ops[g.gate_type](wires=g.targets)

    @qml.qnode(dev)
    def overlap(x1, x2):
        apply(x1)
        qml.adjoint(apply)(x2)
        return qml.probs(wires=range(n))

    return qml.kernels.square_kernel_matrix(X, lambda a, b: overlap(a, b)[0], assume_normalized_kernel=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=300)
    parser.add_argument("--qubits", type=int, nargs="+", default=[8, 12])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pennylane", action="store_true", help="also time PennyLane (slow)")
    args = parser.parse_args()
    print(machine())
    print(
        f"{args.points} points, seconds (minimum / median of {args.rounds} alternating rounds); ratio = korvane / peer"
    )
    for n in args.qubits:
        X = np.random.default_rng(n).random((args.points, n)) * 2 * np.pi
        fm = ZZFeatureMap(n, reps=2).encode
        sides = {
            "korvane": lambda: compute_overlap_kernel(X, fm),
            "no cache": lambda: korvane_uncached(X, fm),
            "states+gram": lambda: states_and_gram(X, fm),
            "qiskit": lambda: qiskit_reference(X, fm),
        }
        if args.pennylane:
            sides["pennylane"] = lambda: pennylane_matrix(X, fm, n)
        for fn in (compute_overlap_kernel, korvane_uncached, states_and_gram, qiskit_reference):
            fn(X[:2], fm)
        K, K_q = sides["korvane"](), sides["qiskit"]()
        assert np.abs(sides["no cache"]() - K).max() < 1e-12
        assert np.abs(sides["states+gram"]() - K).max() < 1e-12
        if args.pennylane:
            pennylane_matrix(X[:2], fm, n)
            print(f"n={n} max|dK| pennylane {np.abs(sides['pennylane']() - K_q).max():.1e}")
        t = compare(sides, rounds=args.rounds, warm=0)
        print(f"n={n} " + t.line(unit=1, suffix="s"))
        print(f"n={n} max|dK| korvane {np.abs(K - K_q).max():.1e} (against the Qiskit reference)", flush=True)


if __name__ == "__main__":
    main()
