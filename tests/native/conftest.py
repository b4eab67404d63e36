"""Shared helpers for the native engine tests: random circuits and their Cirq and Qiskit twins, offered as
the `ref` fixture."""

import types
import zlib

import cirq
import cirq_ionq
import numpy as np
import pytest
import qiskit
import qiskit_ionq
from qiskit.circuit import library as ql

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "SX", "RX", "RY", "RZ", "GPI", "GPI2"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP", "MS"]
ANGLED = {"RX", "RY", "RZ", "GPI", "GPI2", "MS"}
ARITY = {**{g: 1 for g in ONE_QUBIT}, **{g: 2 for g in TWO_QUBIT}, "TOFFOLI": 3}


def cirq_gate(name, param):
    """The Cirq gate with the engine's convention for `name` (angles in radians)."""
    turns = param / (2 * np.pi)
    return {
        "H": cirq.H,
        "X": cirq.X,
        "Y": cirq.Y,
        "Z": cirq.Z,
        "S": cirq.S,
        "T": cirq.T,
        "SX": cirq.X**0.5,
        "RX": cirq.rx(param),
        "RY": cirq.ry(param),
        "RZ": cirq.rz(param),
        "GPI": cirq_ionq.GPIGate(phi=turns),
        "GPI2": cirq_ionq.GPI2Gate(phi=turns),
        "CNOT": cirq.CNOT,
        "CZ": cirq.CZ,
        "SWAP": cirq.SWAP,
        "TOFFOLI": cirq.CCX,
        "MS": cirq.ms(param / 2),
    }[name]


def qiskit_gate(name, param):
    turns = param / (2 * np.pi)
    return {
        "H": ql.HGate(),
        "X": ql.XGate(),
        "Y": ql.YGate(),
        "Z": ql.ZGate(),
        "S": ql.SGate(),
        "T": ql.TGate(),
        "SX": ql.SXGate(),
        "RX": ql.RXGate(param),
        "RY": ql.RYGate(param),
        "RZ": ql.RZGate(param),
        "GPI": qiskit_ionq.GPIGate(turns),
        "GPI2": qiskit_ionq.GPI2Gate(turns),
        "CNOT": ql.CXGate(),
        "CZ": ql.CZGate(),
        "SWAP": ql.SwapGate(),
        "TOFFOLI": ql.CCXGate(),
        "MS": ql.RXXGate(param),
    }[name]


def to_cirq(n, gates):
    qs = cirq.LineQubit.range(n)
    ops = []
    for name, targets, controls, param in gates:
        op = cirq_gate(name, param).on(*(qs[t] for t in targets))
        if controls:
            op = op.controlled_by(*(qs[c] for c in controls))
        ops.append(op)
    # Identities keep every qubit in the circuit, so cirq.unitary covers the whole register.
    return cirq.Circuit([cirq.I(q) for q in qs], ops)


def to_qiskit(n, gates):
    qc = qiskit.QuantumCircuit(n)
    for name, targets, controls, param in gates:
        g = qiskit_gate(name, param)
        if controls:
            g = g.control(len(controls), annotated=False)
        qc.append(g, list(controls) + list(targets))
    return qc


def random_gates(rng, n, count, controls=True):
    """A random gate list over every gate type, some with extra controls."""
    names = ONE_QUBIT + (TWO_QUBIT if n >= 2 else []) + (["TOFFOLI"] if n >= 3 else [])
    gates = []
    for _ in range(count):
        name = names[rng.integers(len(names))]
        k = ARITY[name]
        n_controls = int(rng.integers(0, min(2, n - k) + 1)) if controls and rng.random() < 0.2 else 0
        qubits = [int(q) for q in rng.permutation(n)[: k + n_controls]]
        param = float(rng.uniform(-np.pi, np.pi)) if name in ANGLED else 0.0
        gates.append((name, qubits[:k], qubits[k:], param))
    return gates


def random_state(rng, n):
    v = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return v / np.linalg.norm(v)


@pytest.fixture
def rng(request):
    """A generator seeded by the test's name: every run draws the same numbers."""
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


@pytest.fixture
def ref():
    return types.SimpleNamespace(
        cirq_gate=cirq_gate,
        to_cirq=to_cirq,
        to_qiskit=to_qiskit,
        random_gates=random_gates,
        random_state=random_state,
        arity=ARITY,
        angled=ANGLED,
    )
