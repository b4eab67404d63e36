"""Fidelity kernel matrix of ZZFeatureMap(n, reps=2) on 100 random points: korvane against PennyLane and Qiskit.

For n = 4, 6 and 8 qubits the 100 x 100 matrix K[i, j] = |<psi(x_i)|psi(x_j)>|^2 is computed by
  1. korvane.kernels.overlap_kernel.compute_overlap_kernel (states cached by circuit digest), and the same
     kernel with its state cache switched off (two simulations per entry);
  2. PennyLane's qml.kernels.square_kernel_matrix on default.qubit, the kernel circuit being the same gate
     list followed by the adjoint of the second point's list, K = probability of |0...0>;
  3. a Qiskit reference: Statevector of each point's circuit (to_qiskit), then the Gram matrix of overlaps
     in NumPy.
Prints seconds, the largest |dK| against the Qiskit reference and the ratios.
Goal: ahead of both, by 10x at n = 8.

Run from a developer build: PYTHONPATH=src python bench/fidelity_kernel.py [--points N] [--qubits 4 6 8]
(PennyLane needs about 1, 4 and 8 minutes for n = 4, 6, 8 at 100 points.)
"""

import argparse
import time

import numpy as np

from korvane.core import GateType
from korvane.embeddings.encoding_circuits import ZZFeatureMap
from korvane.kernels.overlap_kernel import FidelityQuantumKernel, compute_overlap_kernel


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def korvane_uncached(X, fm):
    k = FidelityQuantumKernel(fm)
    k._kernel_cache = None
    return k.compute_matrix(X)


def qiskit_reference(X, fm):
    from qiskit.quantum_info import Statevector

    states = np.array([Statevector(fm(x).to_qiskit()).data for x in X])
    return np.abs(states.conj() @ states.T) ** 2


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
    parser.add_argument("--points", type=int, default=100)
    parser.add_argument("--qubits", type=int, nargs="+", default=[4, 6, 8])
    args = parser.parse_args()
    print(f"{'n':>2} {'korvane s':>10} {'no cache s':>10} {'PennyLane s':>11} {'Qiskit s':>9} "
          f"{'max|dK| kv':>10} {'max|dK| PL':>10} {'PL/kv':>7} {'Qiskit/kv':>9}")
    for n in args.qubits:
        X = np.random.default_rng(n).random((args.points, n)) * 2 * np.pi
        fm = ZZFeatureMap(n, reps=2).encode
        compute_overlap_kernel(X[:2], fm)  # warm-up
        t_kv, K = timed(lambda: compute_overlap_kernel(X, fm))
        t_nc, K_nc = timed(lambda: korvane_uncached(X, fm))
        t_q, K_q = timed(lambda: qiskit_reference(X, fm))
        t_pl, K_pl = timed(lambda: pennylane_matrix(X, fm, n))
        assert np.abs(K_nc - K).max() < 1e-12
        print(f"{n:>2} {t_kv:>10.3f} {t_nc:>10.3f} {t_pl:>11.3f} {t_q:>9.3f} {np.abs(K - K_q).max():>10.1e} "
              f"{np.abs(K_pl - K_q).max():>10.1e} {t_pl / t_kv:>7.1f} {t_q / t_kv:>9.2f}")


if __name__ == "__main__":
    main()
