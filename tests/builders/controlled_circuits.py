"""Qiskit circuits with the controlled gates that UnifiedCircuit.from_qiskit imports (the base gate with
`controls` set), mixed with plain gates on shuffled qubits, and their check against Qiskit's Operator.

CASES maps a case id to a function returning a new QuantumCircuit; `case_params()` gives them as pytest
parameters. Every case has a unitary (no measurements, numeric angles), on at most five qubits.
"""

import random

import pytest
from korvane.verification.equivalence import _circuit_to_matrix
from qiskit import QuantumCircuit
from qiskit.circuit.library import HGate, RXGate, RYGate, RZGate, SGate, SwapGate, SXGate, XGate, YGate, ZGate
from qiskit.quantum_info import Operator

from korvane.core import UnifiedCircuit


def _circuit(n, *steps):
    qc = QuantumCircuit(n)
    for step in steps:
        step(qc)
    return qc


def _c(gate, n):
    """gate with n controls, as a ControlledGate."""
    return gate.control(n, annotated=False)


def _gate(gate, *qubits):
    return lambda qc: qc.append(gate, list(qubits))


def _random_mix(seed, n=4, length=24):
    """Seeded mix of plain and controlled gates (one to three controls) on n qubits."""
    rng = random.Random(seed)
    qc = QuantumCircuit(n)
    bases = [
        HGate,
        XGate,
        YGate,
        ZGate,
        SGate,
        SXGate,
        lambda: RXGate(rng.uniform(-3, 3)),
        lambda: RYGate(rng.uniform(-3, 3)),
        lambda: RZGate(rng.uniform(-3, 3)),
    ]
    for _ in range(length):
        base = rng.choice(bases)()
        n_controls = rng.choice([0, 0, 1, 1, 2, 3])
        qubits = rng.sample(range(n), n_controls + 1)
        # Both forms from_qiskit reads: a ControlledGate and an AnnotatedOperation with control modifiers.
        controlled = n_controls and base.control(n_controls, annotated=rng.random() < 0.3)
        qc.append(controlled or base, qubits)
    return qc


CASES = {
    "ch_after_h": lambda: _circuit(2, lambda qc: qc.h(1), lambda qc: qc.ch(0, 1)),
    "ch_pair_other_controls": lambda: _circuit(3, lambda qc: qc.ch(0, 1), lambda qc: qc.ch(2, 1)),
    "ch_ch_same_control": lambda: _circuit(3, lambda qc: qc.ch(2, 0), lambda qc: qc.ch(2, 0), lambda qc: qc.h(0)),
    "cy_shuffled": lambda: _circuit(3, lambda qc: qc.x(1), lambda qc: qc.cy(2, 0), lambda qc: qc.y(0)),
    "crx_then_rx": lambda: _circuit(
        2, lambda qc: qc.rx(0.3, 0), lambda qc: qc.crx(0.7, 1, 0), lambda qc: qc.rx(0.4, 0)
    ),
    "cry_after_h": lambda: _circuit(2, lambda qc: qc.h(0), lambda qc: qc.cry(1.1, 0, 1), lambda qc: qc.ry(0.4, 1)),
    "crz_rz_crz": lambda: _circuit(
        3,
        lambda qc: qc.crz(0.5, 2, 1),
        lambda qc: qc.rz(-0.5, 1),
        lambda qc: qc.crz(0.2, 2, 1),
        lambda qc: qc.crz(-0.2, 0, 1),
    ),
    "cs_s_cs": lambda: _circuit(
        2, lambda qc: qc.cs(1, 0), lambda qc: qc.s(0), lambda qc: qc.cs(1, 0), lambda qc: qc.cs(1, 0)
    ),
    "csx_sx": lambda: _circuit(
        3, lambda qc: qc.csx(0, 2), lambda qc: qc.sx(2), lambda qc: qc.csx(0, 2), lambda qc: qc.h(1)
    ),
    "cswap_swap": lambda: _circuit(
        3, lambda qc: qc.h(2), lambda qc: qc.cswap(2, 0, 1), lambda qc: qc.swap(0, 1), lambda qc: qc.x(0)
    ),
    "ccz_z_h": lambda: _circuit(
        3, lambda qc: qc.h(0), lambda qc: qc.ccz(0, 2, 1), lambda qc: qc.z(1), lambda qc: qc.h(2)
    ),
    "two_control_rotations": lambda: _circuit(
        4,
        _gate(_c(RZGate(0.9), 2), 3, 0, 1),
        lambda qc: qc.rz(0.2, 1),
        _gate(_c(RYGate(-1.3), 2), 1, 3, 2),
        _gate(_c(HGate(), 2), 2, 0, 3),
    ),
    "three_controls": lambda: _circuit(
        5,
        lambda qc: qc.h(4),
        _gate(_c(XGate(), 3), 4, 1, 3, 0),
        _gate(_c(RYGate(0.3), 3), 0, 2, 4, 1),
        _gate(_c(YGate(), 3), 1, 0, 3, 2),
        lambda qc: qc.cx(0, 4),
    ),
    "cch_ccswap": lambda: _circuit(
        4, _gate(_c(HGate(), 2), 3, 1, 0), _gate(_c(SwapGate(), 2), 0, 3, 2, 1), lambda qc: qc.t(2)
    ),
    "rotations_every_axis": lambda: _circuit(
        3,
        lambda qc: qc.crx(-0.8, 2, 0),
        lambda qc: qc.cry(0.6, 0, 1),
        lambda qc: qc.crz(1.7, 1, 2),
        lambda qc: qc.rz(0.25, 2),
        lambda qc: qc.crz(1.7, 1, 2),
    ),
    "random_mix_1": lambda: _random_mix(1),
    "random_mix_2": lambda: _random_mix(2, n=5, length=30),
}


def case_params():
    """CASES as pytest parameters with their ids, each value a function returning a new QuantumCircuit."""
    return [pytest.param(make, id=name) for name, make in CASES.items()]


def imported(qc):
    """The core-model circuit that from_qiskit makes of qc; it must hold controlled gates."""
    circuit = UnifiedCircuit.from_qiskit(qc)
    assert any(g.controls for g in circuit.gates), "case holds no controlled gate"
    return circuit


def operator(circuit):
    """The Operator of a core-model circuit from the native engine (no converter), in Qiskit's qubit order."""
    return Operator(_circuit_to_matrix(circuit)).reverse_qargs()


def equivalent(circuit, qc):
    """Whether a core-model circuit equals qc up to a global phase (qubit i of one is qubit i of the other)."""
    return operator(circuit).equiv(Operator(qc))
