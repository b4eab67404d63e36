"""Circuit complexity: the documented examples, caching and staleness, errors, and Qiskit as a reference."""

import numpy as np
import pytest
import qiskit
from korvane.analysis.complexity import (
    CircuitComplexity,
    compute_circuit_depth,
    compute_circuit_width,
    compute_cnot_count,
    compute_t_depth,
    count_gates_by_type,
)

from builders import controlled_circuits
from korvane.analysis import complexity as cx
from korvane.core import GateType as G
from korvane.core import UnifiedCircuit

ANGLED = {G.RX, G.RY, G.RZ}


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for gate in gates:
        kind, targets, *controls = gate
        kw = {"parameters": {"angle": 0.1}} if kind in ANGLED else {}
        if controls:
            kw["controls"] = controls[0]
        c.add_gate(kind, targets=list(targets), **kw)
    return c


def test_empty_circuit_summary():
    summary = CircuitComplexity(circuit(4)).summary()
    assert list(summary) == [
        "total_gates",
        "depth",
        "width",
        "gate_counts",
        "t_count",
        "t_depth",
        "cnot_count",
        "cnot_depth",
        "single_qubit_gates",
        "two_qubit_gates",
    ]
    assert summary == {
        "total_gates": 0,
        "depth": 0,
        "width": 4,
        "gate_counts": {},
        "t_count": 0,
        "t_depth": 0,
        "cnot_count": 0,
        "cnot_depth": 0,
        "single_qubit_gates": 0,
        "two_qubit_gates": 0,
    }


@pytest.mark.parametrize(
    "n, gates, expected",
    [
        (
            3,
            [(G.H, [0]), (G.CNOT, [0, 1]), (G.H, [2]), (G.CNOT, [1, 2])],
            dict(depth=3, cnot_depth=2, cnot_count=2, single=2, two=2, total=4, counts=[(G.H, 2), (G.CNOT, 2)]),
        ),
        (1, [(G.T, [0]), (G.H, [0]), (G.T, [0])], dict(depth=3, t_depth=2, t_count=2)),
        (2, [(G.T, [0]), (G.T, [1])], dict(t_depth=1, depth=1)),
        (2, [(G.CNOT, [0, 1]), (G.X, [1]), (G.CNOT, [0, 1])], dict(cnot_depth=2, depth=3)),
        (3, [(G.CCX, [0, 1, 2])], dict(total=1, single=0, two=0, depth=1, counts=[(G.TOFFOLI, 1)])),
        (2, [(G.X, [1], [0]), (G.H, [0])], dict(depth=2)),
        (2, [(G.X, [1]), (G.H, [0])], dict(depth=1)),
        (5, [(G.H, [0]), (G.CNOT, [0, 1])], dict(width=5)),
    ],
)
def test_documented_examples(n, gates, expected):
    a = CircuitComplexity(circuit(n, *gates))
    read = {
        "depth": a.depth,
        "t_depth": a.t_depth,
        "cnot_depth": a.cnot_depth,
        "cnot_count": a.cnot_count,
        "single": a.single_qubit_gate_count,
        "two": a.two_qubit_gate_count,
        "total": a.total_gates,
        "t_count": a.t_count,
        "width": a.width,
        "counts": lambda: list(a.gate_counts().items()),
    }
    assert {key: read[key]() for key in expected} == expected


@pytest.mark.parametrize(
    "n, gates, expected",
    [
        # a controlled gate occupies its controls in every depth
        (2, [(G.RY, [1], [0]), (G.RY, [0])], dict(ry_depth=2, depth=2)),
        (2, [(G.T, [1], [0]), (G.T, [0])], dict(t_depth=2, depth=2)),
        (3, [(G.CNOT, [1, 2], [0]), (G.CNOT, [0, 1])], dict(cnot_depth=2)),
        # the vocabularies go by the qubits a gate acts on
        (2, [(G.H, [1], [0]), (G.RZ, [0]), (G.CNOT, [0, 1])], dict(single=1, two=2, total=3)),
        (3, [(G.X, [2], [0, 1]), (G.CZ, [0, 1], [2])], dict(single=0, two=0, total=2)),
        (2, [(G.H, [1], []), (G.H, [0], None)], dict(single=2, two=0)),
    ],
)
def test_controlled_gates(n, gates, expected):
    a = CircuitComplexity(circuit(n, *gates))
    read = {
        "depth": a.depth,
        "t_depth": a.t_depth,
        "cnot_depth": a.cnot_depth,
        "ry_depth": lambda: a._compute_gate_depth(G.RY),
        "single": a.single_qubit_gate_count,
        "two": a.two_qubit_gate_count,
        "total": a.total_gates,
    }
    assert {key: read[key]() for key in expected} == expected


SINGLE_VOCABULARY = {"h", "x", "y", "z", "s", "t", "rx", "ry", "rz"}


def base_name(instruction):
    """The name of an instruction's gate, or of its base gate when it is a controlled gate."""
    op = instruction.operation
    return (getattr(op, "base_gate", None) or getattr(op, "base_op", op)).name


@pytest.mark.parametrize("make", controlled_circuits.case_params())
def test_controlled_circuits_against_qiskit(make):
    qc = make()
    a = CircuitComplexity(controlled_circuits.imported(qc))
    assert a.depth() == qc.depth()
    for gate_type, name in ((G.RY, "ry"), (G.H, "h")):
        alone = qiskit.QuantumCircuit(qc.num_qubits)  # the gates of one type, without the others
        for i in qc.data:
            if base_name(i) == name:
                alone.append(i)
        assert a._compute_gate_depth(gate_type) == alone.depth()
    sizes = [(i.operation.num_qubits, base_name(i)) for i in qc.data]
    assert a.single_qubit_gate_count() == sum(n == 1 and b in SINGLE_VOCABULARY for n, b in sizes)
    assert a.two_qubit_gate_count() == sum(n == 2 and b in SINGLE_VOCABULARY | {"swap"} for n, b in sizes)


def test_caches_fill_once_and_go_stale():
    c = circuit(2, (G.H, [0]), (G.CNOT, [0, 1]))
    a = CircuitComplexity(c)
    assert (a._gate_counts, a._depth, a._t_depth, a._cnot_depth) == (None,) * 4
    counts = a.gate_counts()
    counts[G.H] = 99
    assert a.gate_counts() == {G.H: 1, G.CNOT: 1} and a.depth() == 2
    c.add_gate(G.CNOT, targets=[0, 1])
    assert a.depth() == 2 and a.gate_counts() == {G.H: 1, G.CNOT: 1} and a.two_qubit_gate_count() == 1
    assert a.total_gates() == 3 and a.cnot_count() == 2 and a._depth == 2


@pytest.mark.parametrize(
    "gates, call, error, message",
    [
        ([(G.H, [2])], "depth", IndexError, "list index out of range"),
        ([(G.H, [-1])], "depth", IndexError, "list index out of range"),
        ([(G.CNOT, [0, 5])], "cnot_depth", IndexError, "list index out of range"),
    ],
)
def test_depth_errors_leave_the_cache_empty(gates, call, error, message):
    c = UnifiedCircuit(n_qubits=2)
    a = CircuitComplexity(c)
    for kind, targets in gates:
        c.gates.append(type(circuit(1, (G.H, [0])).gates[0])(kind, targets=targets))
    with pytest.raises(error, match=message):
        getattr(a, call)()
    assert a._depth is None and a._cnot_depth is None


def test_a_gate_without_qubits_has_no_depth():
    c = UnifiedCircuit(n_qubits=1)
    gate_class = type(circuit(1, (G.H, [0])).gates[0])
    c.gates.append(gate_class(G.H, targets=[]))
    with pytest.raises(ValueError, match=r"^max\(\) arg is an empty sequence$"):
        compute_circuit_depth(c)
    c.gates[0] = gate_class(G.T, targets=[])
    with pytest.raises(IndexError):
        compute_t_depth(c)
    t_only = UnifiedCircuit(n_qubits=0)
    t_only.gates.extend([gate_class(G.T, targets=[3]), gate_class(G.T, targets=[3])])
    assert compute_t_depth(t_only) == 2


def test_methods_go_through_the_instance_and_the_module(monkeypatch):
    monkeypatch.setattr(cx, "compute_circuit_depth", lambda c: 42)

    class Counted(CircuitComplexity):
        def gate_counts(self):
            return {G.T: 7, G.H: 1}

    a = Counted(circuit(1, (G.H, [0])))
    assert a.depth() == 42 and a.t_count() == 7 and a.single_qubit_gate_count() == 8
    assert a.summary()["gate_counts"] == {G.T: 7, G.H: 1}


def random_circuit(rng, n, count):
    kinds = [G.H, G.X, G.Y, G.Z, G.S, G.T, G.RX, G.RY, G.RZ, G.CNOT, G.CZ, G.SWAP]
    gates = []
    for _ in range(count):
        kind = kinds[rng.integers(len(kinds))]
        qubits = rng.choice(n, size=2 if kind in (G.CNOT, G.CZ, G.SWAP) else 1, replace=False)
        gates.append((kind, [int(q) for q in qubits]))
    return circuit(n, *gates)


@pytest.mark.parametrize("seed", range(5))
def test_against_qiskit(seed):
    rng = np.random.default_rng(seed)
    c = random_circuit(rng, 6, 80)
    qc = c.to_qiskit()
    assert compute_circuit_depth(c) == qc.depth() and compute_circuit_width(c) == 6
    names = {
        G.H: "h",
        G.X: "x",
        G.Y: "y",
        G.Z: "z",
        G.S: "s",
        G.T: "t",
        G.RX: "rx",
        G.RY: "ry",
        G.RZ: "rz",
        G.CNOT: "cx",
        G.CZ: "cz",
        G.SWAP: "swap",
    }
    assert {names[k]: v for k, v in count_gates_by_type(c).items()} == dict(qc.count_ops())
    cnots = qiskit.QuantumCircuit(6)
    for inst in qc.data:
        if inst.operation.name == "cx":
            cnots.append(inst)
    a = CircuitComplexity(c)
    assert a.cnot_depth() == cnots.depth() and compute_cnot_count(c) == qc.count_ops().get("cx", 0)


def test_patched_or_derived_gate_classes_are_read_through_getattr(monkeypatch):
    c = circuit(2, (G.H, [0]), (G.CNOT, [0, 1]))
    gate_class = type(c.gates[0])

    class Relabelled(gate_class):
        __slots__ = ()

        gate_type = property(lambda self: G.Z, lambda self, value: None)

    c.gates.append(Relabelled(G.H, targets=[1]))
    assert count_gates_by_type(c) == {G.H: 1, G.CNOT: 1, G.Z: 1}
    parallel = circuit(2, (G.H, [0]), (G.H, [1]))
    assert compute_circuit_depth(parallel) == 1
    original = gate_class.__dict__["targets"]
    monkeypatch.setattr(gate_class, "targets", property(lambda self: [0]))
    assert compute_circuit_depth(parallel) == 2
    monkeypatch.setattr(gate_class, "targets", original)
    assert compute_circuit_depth(parallel) == 1
