"""korvane's "aggressive" circuit optimizer against Qiskit's level-1 transpile, side by side.

A seeded random 16-qubit circuit of 10,000 gates (H, X, RX/RZ pairs, CNOT) is built once as a core
circuit and once directly through Qiskit; each side optimizes its own copy, the two taking turns over
rounds after a warm-up. A 6-qubit slice checks that the optimized circuit keeps the unitary (up to global
phase), so speed never hides a wrong pass.

    PYTHONPATH=src python bench/circuit_optimizer.py
"""

import gc

import numpy as np
from qiskit import QuantumCircuit, transpile
from qiskit.quantum_info import Operator
from sidebyside import compare, machine

import korvane.core  # noqa: F401  (attaches UnifiedCircuit.optimize)
from korvane.core import Gate, GateType, UnifiedCircuit

N_QUBITS, N_GATES, SEED, ROUNDS = 16, 10_000, 2024, 7


def random_ops(n_qubits, n_gates, seed):
    """(type, targets, angle) triples: H, X, an RX/RZ pair on one qubit, or CNOT."""
    rng = np.random.default_rng(seed)
    ops = []
    while len(ops) < n_gates:
        choice = rng.integers(4)
        q = int(rng.integers(n_qubits))
        if choice == 0:
            ops.append((GateType.H, [q], None))
        elif choice == 1:
            ops.append((GateType.X, [q], None))
        elif choice == 2:
            ops.append((GateType.RX, [q], float(rng.uniform(-np.pi, np.pi))))
            ops.append((GateType.RZ, [q], float(rng.uniform(-np.pi, np.pi))))
        else:
            c, t = (int(x) for x in rng.choice(n_qubits, size=2, replace=False))
            ops.append((GateType.CNOT, [c, t], None))
    return ops[:n_gates]


def core_circuit(n_qubits, ops):
    circuit = UnifiedCircuit(n_qubits)
    for gate_type, targets, angle in ops:
        params = None if angle is None else {"angle": angle}
        circuit.gates.append(Gate(gate_type, targets=targets, parameters=params))
    return circuit


def qiskit_circuit(n_qubits, gates):
    """The same gates through Qiskit's API (CZ included, for optimized core circuits)."""
    qc = QuantumCircuit(n_qubits)
    for g in gates:
        gate_type, targets = g.gate_type, g.targets
        if gate_type == GateType.H:
            qc.h(targets[0])
        elif gate_type == GateType.X:
            qc.x(targets[0])
        elif gate_type == GateType.RX:
            qc.rx(g.parameters["angle"], targets[0])
        elif gate_type == GateType.RZ:
            qc.rz(g.parameters["angle"], targets[0])
        elif gate_type == GateType.CNOT:
            qc.cx(targets[0], targets[1])
        elif gate_type == GateType.CZ:
            qc.cz(targets[0], targets[1])
        else:
            raise ValueError(f"unexpected gate {gate_type}")
    return qc


def main():
    ops = random_ops(N_QUBITS, N_GATES, SEED)
    circuit = core_circuit(N_QUBITS, ops)
    qc = qiskit_circuit(N_QUBITS, circuit.gates)

    # Slice check first: a wrong pass fails the run before any figure is printed.
    small = core_circuit(6, random_ops(6, 400, SEED + 1))
    reduced = small.optimize("aggressive")
    assert Operator(qiskit_circuit(6, small.gates)).equiv(Operator(qiskit_circuit(6, reduced.gates))), (
        "optimized 6-qubit slice changed the unitary"
    )

    out = {}

    def side(name, fn):
        return lambda: out.__setitem__(name, fn())

    times = compare(
        {
            "korvane": side("korvane", lambda: circuit.optimize("aggressive")),
            "qiskit": side("qiskit", lambda: transpile(qc, optimization_level=1)),
        },
        rounds=ROUNDS,
        before=gc.collect,
    )

    print(machine())
    print(
        f"circuit: {N_QUBITS} qubits, {len(circuit.gates)} gates (seed {SEED}); 6-qubit slice: "
        f"{len(small.gates)} -> {len(reduced.gates)} gates, unitary equal"
    )
    print(
        f"peer: qiskit transpile(optimization_level=1), default passes; {ROUNDS} rounds after a warm-up, "
        "sides taking turns (min / median; ratio korvane / qiskit, below 1 = korvane faster)"
    )
    print(times.line("optimize"))
    print(f"gates out: korvane {len(out['korvane'].gates)}, qiskit {out['qiskit'].size()}")


if __name__ == "__main__":
    main()
