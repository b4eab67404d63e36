"""Shared helpers for tests of circuit passes: building core circuits, their unitaries and random circuits.

Unitaries come from the native engine (qubit 0 the most significant bit); `qiskit_operator` builds the same
gates independently in Qiskit, as a second reference.
"""

import numpy as np
from korvane.verification.equivalence import _circuit_to_matrix

from korvane.core import GateType as G
from korvane.core import UnifiedCircuit

ONE_QUBIT = [G.H, G.X, G.Y, G.Z, G.S, G.T, G.SX]
ROTATIONS = [G.RX, G.RY, G.RZ]


def circuit(n_qubits, *gates):
    """A circuit from (type, targets[, angle or parameters]) tuples."""
    c = UnifiedCircuit(n_qubits=n_qubits)
    for g in gates:
        gate_type, targets = g[0], list(g[1])
        parameters = None
        if len(g) > 2:
            parameters = g[2] if isinstance(g[2], dict) else {"angle": g[2]}
        c.add_gate(gate_type, targets=targets, parameters=parameters)
    return c


def unitary(c):
    return _circuit_to_matrix(c)


def equal_up_to_phase(a, b, atol=1e-9):
    a, b = np.asarray(a), np.asarray(b)
    k = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    if abs(a[k]) < 1e-12:
        return False
    phase = b[k] / a[k]
    return abs(abs(phase) - 1) < atol and np.allclose(a * phase, b, atol=atol, rtol=0)


def qiskit_operator(c):
    """The Qiskit Operator of the same gates, built from the gate records (no korvane converter)."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Operator

    qc = QuantumCircuit(c.n_qubits)
    simple = {
        G.H: qc.h,
        G.X: qc.x,
        G.Y: qc.y,
        G.Z: qc.z,
        G.S: qc.s,
        G.T: qc.t,
        G.SX: qc.sx,
        G.CNOT: qc.cx,
        G.CZ: qc.cz,
        G.SWAP: qc.swap,
        G.TOFFOLI: qc.ccx,
    }
    rotation = {G.RX: qc.rx, G.RY: qc.ry, G.RZ: qc.rz}
    for g in c.gates:
        assert not g.controls
        if g.gate_type in rotation:
            rotation[g.gate_type](g.parameters.get("angle", 0), *g.targets)
        else:
            simple[g.gate_type](*g.targets)
    return Operator(qc)


def random_circuit(
    rng,
    n_qubits,
    n_gates,
    one_qubit=ONE_QUBIT + ROTATIONS,
    two_qubit=(G.CNOT, G.CZ),
    angles=(0.5, -0.5, 1.0, np.pi / 2),
):
    """Gates drawn from small pools so that runs, pairs and templates occur often."""
    c = UnifiedCircuit(n_qubits=n_qubits)
    for _ in range(n_gates):
        if two_qubit and n_qubits > 1 and rng.random() < 0.2:
            a, b = rng.choice(n_qubits, 2, replace=False)
            c.add_gate(two_qubit[rng.integers(len(two_qubit))], targets=[int(a), int(b)])
            continue
        gate_type = one_qubit[rng.integers(len(one_qubit))]
        q = int(rng.integers(n_qubits))
        parameters = {"angle": float(angles[rng.integers(len(angles))])} if gate_type in ROTATIONS else None
        c.add_gate(gate_type, targets=[q], parameters=parameters)
    return c


def snapshot(c):
    """What a pass must leave untouched: each gate's identity and fields."""
    return [(id(g), g.gate_type, list(g.targets), dict(g.parameters), g.controls) for g in c.gates]


def kinds(c):
    """The gates as (type, targets, angle or None) tuples."""
    return [(g.gate_type, list(g.targets), g.parameters.get("angle")) for g in c.gates]
