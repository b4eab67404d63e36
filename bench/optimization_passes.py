"""Optimization passes on random circuits of 10^4 and 10^5 gates: korvane against Qiskit and Cirq.

Random 8-qubit circuits over {H, X, S, T, RX, RY, RZ, CNOT} go through
  1. korvane: optimize_rotation_sequences, fuse_rotation_gates and apply_peephole_optimization, one after
     another (each timed too),
  2. a Qiskit PassManager with Optimize1qGatesDecomposition(basis=["rx", "ry", "rz", "h", "x", "s", "t"]) and
     InverseCancellation([CX, H, X]) on the same gates,
  3. Cirq's merge_single_qubit_gates_to_phxz followed by drop_negligible_operations.
Each peer runs at its own defaults (Qiskit's pass manager on one process, Cirq's transformers as called).
All sides are warmed, then take turns over rounds; prints each pass's time and output gate count, korvane's
ratio to each peer (minimum and median), and the time ratio of 10^5 to 10^4 gates for fusion finding
(about 10 when linear, about 100 when quadratic). Goal: at least 10x faster than the Qiskit pass manager.

Run from a developer build: PYTHONPATH=src python bench/optimization_passes.py [--rounds 3]
"""

import argparse

import numpy as np
from sidebyside import compare, machine

from korvane.core import GateType as G
from korvane.core import UnifiedCircuit
from korvane.optimization import gate_combiner, pattern_rewriter

N_QUBITS = 8
ONE = [G.H, G.X, G.S, G.T, G.RX, G.RY, G.RZ, G.RZ]


def random_specs(n_gates, seed):
    rng = np.random.default_rng(seed)
    specs = []
    for _ in range(n_gates):
        if rng.random() < 0.15:
            a, b = rng.choice(N_QUBITS, 2, replace=False)
            specs.append((G.CNOT, [int(a), int(b)], None))
        else:
            t = ONE[rng.integers(len(ONE))]
            angle = float(rng.uniform(-np.pi, np.pi)) if t in (G.RX, G.RY, G.RZ) else None
            specs.append((t, [int(rng.integers(N_QUBITS))], angle))
    return specs


def korvane_circuit(specs):
    c = UnifiedCircuit(n_qubits=N_QUBITS)
    for t, q, a in specs:
        c.add_gate(t, targets=q, parameters=None if a is None else {"angle": a})
    return c


def qiskit_circuit(specs):
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(N_QUBITS)
    ops = {G.H: qc.h, G.X: qc.x, G.S: qc.s, G.T: qc.t, G.CNOT: qc.cx, G.RX: qc.rx, G.RY: qc.ry, G.RZ: qc.rz}
    for t, q, a in specs:
        ops[t](*([a] if a is not None else []), *q)
    return qc


def cirq_circuit(specs):
    import cirq

    qs = cirq.LineQubit.range(N_QUBITS)
    ops = {G.H: cirq.H, G.X: cirq.X, G.S: cirq.S, G.T: cirq.T, G.CNOT: cirq.CNOT}
    rot = {G.RX: cirq.rx, G.RY: cirq.ry, G.RZ: cirq.rz}
    return cirq.Circuit((rot[t](a) if t in rot else ops[t]).on(*(qs[i] for i in q)) for t, q, a in specs)


def korvane_passes(c):
    c = pattern_rewriter.optimize_rotation_sequences(c)
    c = gate_combiner.fuse_rotation_gates(c)
    return pattern_rewriter.apply_peephole_optimization(c)


def main():
    import cirq
    from qiskit.circuit.library import CXGate, HGate, XGate
    from qiskit.transpiler import PassManager
    from qiskit.transpiler.passes import InverseCancellation, Optimize1qGatesDecomposition

    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    pm = PassManager(
        [
            Optimize1qGatesDecomposition(basis=["rx", "ry", "rz", "h", "x", "s", "t"]),
            InverseCancellation([CXGate(), HGate(), XGate()]),
        ]
    )
    print(machine())
    print(f"seconds, minimum / median of {args.rounds} alternating rounds after a warm-up")
    finding = {}
    for n in (10**4, 10**5):
        specs = random_specs(n, seed=n)
        c = korvane_circuit(specs)
        passes = {
            "optimize_rotation_sequences": pattern_rewriter.optimize_rotation_sequences,
            "fuse_rotation_gates": gate_combiner.fuse_rotation_gates,
            "apply_peephole_optimization": pattern_rewriter.apply_peephole_optimization,
        }
        t = compare(
            {name: (lambda fn=fn: fn(c)) for name, fn in passes.items()}
            | {"fusion finding": lambda: gate_combiner.identify_fusion_opportunities(c)},
            rounds=args.rounds,
        )
        for k, name in enumerate(passes):
            print(f"{n:>7} {name:<28} {t.min(k):9.4f} / {t.median(k):9.4f}   out {len(passes[name](c).gates):>7}")
        finding[n] = t.min(len(passes))
        qc, cc = qiskit_circuit(specs), cirq_circuit(specs)
        sides = {
            "korvane": lambda: korvane_passes(c),
            "qiskit": lambda: pm.run(qc),
            "cirq": lambda: cirq.drop_negligible_operations(cirq.merge_single_qubit_gates_to_phxz(cc)),
        }
        t = compare(sides, rounds=args.rounds)
        counts = [len(korvane_passes(c).gates), pm.run(qc).size(), len(list(sides["cirq"]().all_operations()))]
        print(f"{n:>7} gates out: korvane {counts[0]}, qiskit {counts[1]}, cirq {counts[2]}")
        print(f"{n:>7} " + t.line(unit=1, suffix="s"), flush=True)
    print(f"fusion finding, 10^5 / 10^4 gates: {finding[10**5] / finding[10**4]:.1f}x (linear about 10)")


if __name__ == "__main__":
    main()
