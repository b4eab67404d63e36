"""Core-model circuits and their Cirq and Qiskit twins for the equivalence tests (the `ref` fixture)."""

import types
import zlib

import cirq
import cirq_ionq
import numpy as np
import pytest
import qiskit
import qiskit_ionq
from qiskit.circuit import library as ql

from korvane.core import Gate, GateType, UnifiedCircuit

ARITY = {"CNOT": 2, "CZ": 2, "SWAP": 2, "MS": 2, "TOFFOLI": 3}
PARAM = {"RX": "angle", "RY": "angle", "RZ": "angle", "MS": "angle", "GPI": "phi", "GPI2": "phi"}


def cirq_gate(name, p):
    turns = p / (2 * np.pi)
    return {
        "H": cirq.H,
        "X": cirq.X,
        "Y": cirq.Y,
        "Z": cirq.Z,
        "S": cirq.S,
        "T": cirq.T,
        "SX": cirq.X**0.5,
        "RX": cirq.rx(p),
        "RY": cirq.ry(p),
        "RZ": cirq.rz(p),
        "GPI": cirq_ionq.GPIGate(phi=turns),
        "GPI2": cirq_ionq.GPI2Gate(phi=turns),
        "CNOT": cirq.CNOT,
        "CZ": cirq.CZ,
        "SWAP": cirq.SWAP,
        "TOFFOLI": cirq.CCX,
        "MS": cirq.ms(p / 2),
    }[name]


def qiskit_gate(name, p):
    turns = p / (2 * np.pi)
    return {
        "H": ql.HGate(),
        "X": ql.XGate(),
        "Y": ql.YGate(),
        "Z": ql.ZGate(),
        "S": ql.SGate(),
        "T": ql.TGate(),
        "SX": ql.SXGate(),
        "RX": ql.RXGate(p),
        "RY": ql.RYGate(p),
        "RZ": ql.RZGate(p),
        "GPI": qiskit_ionq.GPIGate(turns),
        "GPI2": qiskit_ionq.GPI2Gate(turns),
        "CNOT": ql.CXGate(),
        "CZ": ql.CZGate(),
        "SWAP": ql.SwapGate(),
        "TOFFOLI": ql.CCXGate(),
        "MS": ql.RXXGate(p),
    }[name]


def gate(name, targets, p=0.0, controls=None):
    params = {PARAM[name]: p} if name in PARAM else None
    return Gate(getattr(GateType, name), targets=list(targets), parameters=params, controls=controls)


def circuit(n, gates):
    c = UnifiedCircuit(n)
    c.gates.extend(gates)
    return c


def param_of(g):
    return next(iter(g.parameters.values()), 0.0) if g.parameters else 0.0


def to_cirq(c):
    qs = cirq.LineQubit.range(c.n_qubits)
    ops = []
    for g in c.gates:
        op = cirq_gate(g.gate_type.name, param_of(g)).on(*(qs[t] for t in g.targets))
        ops.append(op.controlled_by(*(qs[q] for q in g.controls)) if g.controls else op)
    return cirq.Circuit([cirq.I(q) for q in qs], ops)


def to_qiskit(c):
    qc = qiskit.QuantumCircuit(c.n_qubits)
    for g in c.gates:
        q = qiskit_gate(g.gate_type.name, param_of(g))
        controls = list(g.controls or [])
        qc.append(q.control(len(controls), annotated=False) if controls else q, controls + list(g.targets))
    return qc


def random_circuit(rng, n, count):
    """Every gate type at random places and angles; some gates carry extra controls."""
    names = [m.name for m in GateType if ARITY.get(m.name, 1) <= n]
    gates = []
    for _ in range(count):
        name = names[rng.integers(len(names))]
        k = ARITY.get(name, 1)
        extra = int(rng.integers(1, min(2, n - k) + 1)) if n > k and rng.random() < 0.15 else 0
        qubits = [int(q) for q in rng.permutation(n)[: k + extra]]
        gates.append(gate(name, qubits[:k], float(rng.uniform(-np.pi, np.pi)), qubits[k:] or None))
    return circuit(n, gates)


@pytest.fixture
def rng(request):
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


@pytest.fixture
def ref():
    return types.SimpleNamespace(
        gate=gate,
        circuit=circuit,
        to_cirq=to_cirq,
        to_qiskit=to_qiskit,
        random_circuit=random_circuit,
        cirq_gate=cirq_gate,
        arity=ARITY,
    )
