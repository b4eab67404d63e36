"""Commutation-based reordering: korvane's reorder_commuting_gates(c, "depth") against Qiskit's
CommutationAnalysis at 10^3, 10^4 and 10^5 gates.

Random 16-qubit circuits of {H, X, S, T, RZ, CNOT, CZ} (a third two-qubit gates) go through
  1. korvane.optimization.commutation.reorder_commuting_gates(c, "depth"),
  2. a Qiskit PassManager running CommutationAnalysis on the same circuit (the commutation sets of every gate,
     the work Qiskit's commutation passes start from; the pass manager's DAG conversion included).
Both are warmed up and then take turns over rounds, each call after a full collection. Prints minimum times,
the ratios korvane / Qiskit (minimum over minimum and median over median; below 1: korvane is faster) and the
growth of korvane's time per 10x gates.
Goal: growth at most 12x per 10x gates.

Run from a developer build: PYTHONPATH=src python bench/commutation_reordering.py
"""

import gc

import numpy as np
from korvane.optimization.commutation import reorder_commuting_gates
from sidebyside import compare, machine, ratios

from korvane.core import GateType as G
from korvane.core import UnifiedCircuit

N_QUBITS, ROUNDS, SIZES = 16, 5, (10**3, 10**4, 10**5)
ONE = [G.H, G.X, G.S, G.T, G.RZ]


def circuits(count, seed):
    from qiskit import QuantumCircuit

    rng = np.random.default_rng(seed)
    c, qc = UnifiedCircuit(n_qubits=N_QUBITS), QuantumCircuit(N_QUBITS)
    for _ in range(count):
        if rng.random() < 1 / 3:
            a, b = (int(q) for q in rng.choice(N_QUBITS, 2, replace=False))
            two = G.CNOT if rng.random() < 0.5 else G.CZ
            c.add_gate(two, targets=[a, b])
            (qc.cx if two == G.CNOT else qc.cz)(a, b)
            continue
        t, q = ONE[rng.integers(len(ONE))], int(rng.integers(N_QUBITS))
        if t == G.RZ:
            angle = float(rng.uniform(-3, 3))
            c.add_gate(t, targets=[q], parameters={"angle": angle})
            qc.rz(angle, q)
        else:
            c.add_gate(t, targets=[q])
            {G.H: qc.h, G.X: qc.x, G.S: qc.s, G.T: qc.t}[t](q)
    return c, qc


def main():
    from qiskit.transpiler import PassManager
    from qiskit.transpiler.passes import CommutationAnalysis

    print(f"{machine()}; {ROUNDS} rounds after a warm-up, sides taking turns")
    print(f"{'gates':>7} | {'korvane s':>9} {'qiskit s':>9} | {'k/q min':>7} {'k/q med':>7}")
    mine = []
    for count in SIZES:
        c, qc = circuits(count, seed=count)
        manager = PassManager([CommutationAnalysis()])
        times = compare(
            {"korvane": lambda: reorder_commuting_gates(c, "depth"), "qiskit": lambda: manager.run(qc)},
            ROUNDS,
            before=gc.collect,
        )
        low, mid = ratios(times["korvane"], times["qiskit"])
        mine.append(min(times["korvane"]))
        print(f"{count:>7} | {mine[-1]:>9.4f} {min(times['qiskit']):>9.4f} | {low:>7.2f} {mid:>7.2f}")
    growth = [b / a for a, b in zip(mine, mine[1:])]
    print("korvane growth per 10x gates: " + ", ".join(f"{g:.1f}x" for g in growth) + " (goal at most 12x)")


if __name__ == "__main__":
    main()
