"""Converters between core circuits and IonQ JSON, Cirq and Qiskit, checked against unitaries built here.

The reference below computes a core circuit's unitary and an IonQ JSON circuit's unitary with numpy from
the gate definitions (qubit 0 is the most significant bit); Cirq and Qiskit unitaries come from the
libraries themselves (Qiskit's qubit order reversed). Unitaries are compared up to global phase.
"""

import json
import math
import os
import subprocess
import sys
import textwrap

import cirq
import korvane.core.framework_bridges as fb
import numpy as np
import pytest
import sympy
from qiskit import QuantumCircuit
from qiskit.circuit import Parameter as QiskitParameter
from qiskit.circuit.library import HGate
from qiskit.quantum_info import Operator

import korvane.core as core
from korvane.core import Gate, GateType, UnifiedCircuit

pi = math.pi
CIRQ_MISSING = "Cirq is required for this conversion. Install with: pip install cirq"
QISKIT_MISSING = "Qiskit is required for this conversion. Install with: pip install qiskit"

# ------------------------------------------------------------------ reference

I2 = np.eye(2)
PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]])
PZ = np.diag([1.0 + 0j, -1.0])


def rot(p, t):
    return math.cos(t / 2) * np.eye(len(p)) - 1j * math.sin(t / 2) * p


def gpi(p):
    return np.array([[0, np.exp(-1j * p)], [np.exp(1j * p), 0]])


def gpi2(p):
    return np.array([[1, -1j * np.exp(-1j * p)], [-1j * np.exp(1j * p), 1]]) / math.sqrt(2)


def ms(t):
    return rot(np.kron(PX, PX), t)


def controlled(u, k):
    out = np.eye(2**k * len(u), dtype=complex)
    out[-len(u) :, -len(u) :] = u
    return out


BASE = {
    GateType.H: lambda p: np.array([[1, 1], [1, -1]]) / math.sqrt(2),
    GateType.X: lambda p: PX,
    GateType.Y: lambda p: PY,
    GateType.Z: lambda p: PZ,
    GateType.S: lambda p: np.diag([1, 1j]),
    GateType.T: lambda p: np.diag([1, np.exp(1j * pi / 4)]),
    GateType.SX: lambda p: np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
    GateType.RX: lambda p: rot(PX, p["angle"]),
    GateType.RY: lambda p: rot(PY, p["angle"]),
    GateType.RZ: lambda p: rot(PZ, p["angle"]),
    GateType.CNOT: lambda p: controlled(PX, 1),
    GateType.CZ: lambda p: controlled(PZ, 1),
    GateType.SWAP: lambda p: np.eye(4)[[0, 2, 1, 3]],
    GateType.TOFFOLI: lambda p: controlled(PX, 2),
    GateType.GPI: lambda p: gpi(p.get("phi", 0)),
    GateType.GPI2: lambda p: gpi2(p.get("phi", 0)),
    GateType.MS: lambda p: ms(p.get("angle", pi / 4)),
}
ARITY = {t: int(round(math.log2(len(BASE[t]({"angle": 0}))))) for t in GateType}


def apply(state, u, qubits):
    k = len(qubits)
    out = np.tensordot(u.reshape((2,) * 2 * k), state, axes=(list(range(k, 2 * k)), qubits))
    return np.moveaxis(out, list(range(k)), qubits)


def unitary_of(n, steps):
    state = np.eye(2**n, dtype=complex).reshape((2,) * n + (2**n,))
    for u, qubits in steps:
        state = apply(state, u, list(qubits))
    return state.reshape(2**n, 2**n)


def gate_step(g):
    targets, controls = list(g.targets), list(g.controls or [])
    if g.gate_type in (GateType.CNOT, GateType.TOFFOLI) and controls:
        # X on the last target, controlled by the other targets and the controls.
        controls, targets, base = targets[:-1] + controls, targets[-1:], PX
    else:
        # A Parameter the circuit does not list as symbolic stands for its value, as in the converters.
        params = {k: v.value if isinstance(v, core.Parameter) else v for k, v in g.parameters.items()}
        base = BASE[g.gate_type](params)
    return controlled(base, len(controls)), controls + targets


def core_unitary(c):
    return unitary_of(c.n_qubits, [gate_step(g) for g in c.gates])


def ionq_unitary(doc):
    steps = []
    for e in doc["circuit"]:
        if e["gate"] == "cnot":
            steps.append((controlled(PX, 1), [e["control"], e["target"]]))
        elif e["gate"] == "ms":
            steps.append((ms(e["angle"]), e["targets"]))
        else:
            u = gpi(e["phase"]) if e["gate"] == "gpi" else gpi2(e["phase"])
            steps.extend((u, [t]) for t in e["targets"])
    return unitary_of(doc["qubits"], steps)


def cirq_unitary(cc, n):
    return cc.unitary(qubit_order=cirq.LineQubit.range(n))


def qiskit_unitary(qc):
    return Operator(qc).reverse_qargs().data


def assert_same_unitary(a, b):
    assert a.shape == b.shape
    i = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    phase = a[i] / b[i]
    assert abs(abs(phase) - 1) < 1e-9
    np.testing.assert_allclose(a, phase * b, atol=1e-9)


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for g in gates:
        c.gates.append(g if isinstance(g, Gate) else Gate(*g))
    return c


def random_circuit(seed, n_gates=25, with_controls=False):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 7))
    c = UnifiedCircuit(n_qubits=n)
    types = list(GateType)
    for _ in range(n_gates):
        t = types[rng.integers(len(types))]
        k = ARITY[t]
        n_controls = int(rng.integers(0, 3)) if with_controls else 0
        n_controls = min(n_controls, n - k)
        qubits = [int(q) for q in rng.permutation(n)[: k + n_controls]]
        params = {}
        if t in (GateType.RX, GateType.RY, GateType.RZ, GateType.MS):
            params["angle"] = float(rng.uniform(-4, 4))
        elif t in (GateType.GPI, GateType.GPI2):
            params["phi"] = float(rng.uniform(-4, 4))
        c.add_gate(t, targets=qubits[n_controls:], parameters=params, controls=qubits[:n_controls] or None)
    return c


def touching_every_qubit(c):
    """c with an identity RZ(0) on every qubit first, so an import numbers the qubits as c does."""
    out = UnifiedCircuit(n_qubits=c.n_qubits)
    identities = [Gate(GateType.RZ, targets=[q], parameters={"angle": 0.0}) for q in range(c.n_qubits)]
    out.gates = identities + c.gates
    return out


# One row per gate type (several angles for the rotations), on three qubits.
GATE_ROWS = [
    (GateType.H, [0], None),
    (GateType.X, [1], None),
    (GateType.Y, [2], None),
    (GateType.Z, [0], None),
    (GateType.S, [1], None),
    (GateType.T, [2], None),
    (GateType.SX, [0], None),
    *[(t, [1], {"angle": a}) for t in (GateType.RX, GateType.RY, GateType.RZ) for a in (0.3, -1.1, pi)],
    (GateType.CNOT, [0, 1], None),
    (GateType.CNOT, [2, 0], None),
    (GateType.CZ, [1, 2], None),
    (GateType.SWAP, [0, 2], None),
    (GateType.TOFFOLI, [0, 1, 2], None),
    (GateType.TOFFOLI, [2, 0, 1], None),
    (GateType.GPI, [1], {"phi": 0.7}),
    (GateType.GPI, [0], {}),
    (GateType.GPI2, [2], {"phi": -0.4}),
    (GateType.GPI2, [0], None),
    (GateType.MS, [0, 2], {"angle": 0.9}),
    (GateType.MS, [2, 1], None),
]
# Gates with controls: Cirq and Qiskit must keep them exactly, global phase of the controlled gate included.
CONTROLLED_ROWS = [
    (GateType.H, [1], None, [2]),
    (GateType.Y, [0], None, [1]),
    (GateType.S, [2], None, [0, 1]),
    (GateType.T, [0], None, [2]),
    (GateType.SX, [0], None, [2]),
    (GateType.RZ, [1], {"angle": 0.4}, [0]),
    (GateType.RX, [2], {"angle": -1.3}, [1]),
    (GateType.GPI, [0], {"phi": 0.2}, [1]),
    (GateType.GPI2, [2], {"phi": 0.3}, [0]),
    (GateType.MS, [1, 2], {"angle": 0.7}, [0]),
    (GateType.CNOT, [2], None, [0]),
    (GateType.CNOT, [1, 2], None, [0]),
    (GateType.TOFFOLI, [2], None, [0, 1]),
    (GateType.CZ, [0, 1], None, [2]),
    (GateType.SWAP, [0, 1], None, [2]),
]


def row_id(row):
    return f"{row[0].name}{row[1]}{row[2] or ''}" + (f"c{row[3]}" if len(row) > 3 else "")


# ------------------------------------------------------------ unitary tables


@pytest.mark.parametrize("row", GATE_ROWS, ids=row_id)
def test_every_gate_type_converts_with_its_unitary(row):
    c = circuit(3, row)
    expected = core_unitary(c)
    assert_same_unitary(cirq_unitary(c.to_cirq(), 3), expected)
    assert_same_unitary(qiskit_unitary(c.to_qiskit()), expected)
    doc = c.to_ionq_native()
    assert {e["gate"] for e in doc["circuit"]} <= {"gpi", "gpi2", "ms"}
    assert_same_unitary(ionq_unitary(doc), expected)


@pytest.mark.parametrize("row", CONTROLLED_ROWS, ids=row_id)
def test_controlled_gates_export_controlled(row):
    t, targets, params, controls = row
    c = circuit(3, Gate(t, targets=targets, parameters=params, controls=controls))
    expected = core_unitary(c)
    assert_same_unitary(cirq_unitary(c.to_cirq(), 3), expected)
    assert_same_unitary(qiskit_unitary(c.to_qiskit()), expected)
    padded = touching_every_qubit(c)
    assert_same_unitary(core_unitary(UnifiedCircuit.from_cirq(padded.to_cirq())), expected)
    assert_same_unitary(core_unitary(UnifiedCircuit.from_qiskit(padded.to_qiskit())), expected)
    with pytest.raises(ValueError, match=f"Gate {t.name} has controls"):
        c.to_ionq_native()


@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_keep_their_unitary_everywhere(seed):
    c = random_circuit(seed)
    expected = core_unitary(c)
    assert_same_unitary(cirq_unitary(c.to_cirq(), c.n_qubits), expected)
    assert_same_unitary(qiskit_unitary(c.to_qiskit()), expected)
    assert_same_unitary(ionq_unitary(c.to_ionq_native()), expected)
    padded = touching_every_qubit(c)
    assert_same_unitary(core_unitary(UnifiedCircuit.from_cirq(padded.to_cirq())), expected)
    assert_same_unitary(core_unitary(UnifiedCircuit.from_qiskit(padded.to_qiskit())), expected)


@pytest.mark.parametrize("seed", range(4))
def test_random_controlled_circuits_round_trip(seed):
    c = touching_every_qubit(random_circuit(100 + seed, with_controls=True))
    expected = core_unitary(c)
    assert_same_unitary(cirq_unitary(c.to_cirq(), c.n_qubits), expected)
    assert_same_unitary(qiskit_unitary(c.to_qiskit()), expected)
    assert_same_unitary(core_unitary(UnifiedCircuit.from_cirq(c.to_cirq())), expected)
    assert_same_unitary(core_unitary(UnifiedCircuit.from_qiskit(c.to_qiskit())), expected)


@pytest.mark.parametrize("seed", range(3))
def test_fast_builds_equal_the_libraries_own_append(seed):
    # to_cirq places operations itself and to_qiskit appends through Qiskit's fast path; both must equal
    # the circuit made by appending each gate's operations through the public API.
    c = random_circuit(200 + seed, n_gates=60, with_controls=True)
    qubits = cirq.LineQubit.range(c.n_qubits)
    expected_cirq = cirq.Circuit()
    expected_qiskit = QuantumCircuit(c.n_qubits)
    for g in c.gates:
        ops = fb.CirqConverter._convert_gate(g, qubits, {})
        expected_cirq.append(ops)
        fb.QiskitConverter._convert_gate(expected_qiskit, g, {})
    assert c.to_cirq() == expected_cirq
    assert c.to_qiskit() == expected_qiskit


# ---------------------------------------------------------------- IonQ JSON


def test_ionq_golden_values():
    assert UnifiedCircuit(n_qubits=3).to_ionq_native() == {"qubits": 3, "circuit": []}
    assert UnifiedCircuit(n_qubits=3).to_ionq_native(optimize=False) == {"qubits": 3, "circuit": []}
    assert circuit(2, (GateType.CNOT, [0, 1])).to_ionq_native(False) == {
        "qubits": 2,
        "circuit": [{"gate": "cnot", "control": 0, "target": 1}],
    }

    x = circuit(3, (GateType.X, [2]))
    doc = x.to_ionq_native()
    assert doc == {"qubits": 3, "circuit": [{"gate": "gpi", "targets": [2], "phase": 0.0}]}
    assert list(doc) == ["qubits", "circuit"] and list(doc["circuit"][0]) == ["gate", "targets", "phase"]
    assert doc["circuit"][0]["targets"] is x.gates[0].targets and type(doc["circuit"][0]["phase"]) is float
    assert circuit(3, (GateType.Y, [2])).to_ionq_native()["circuit"] == [
        {"gate": "gpi", "targets": [2], "phase": pi / 2}
    ]

    for params, phase in [({"phi": 0.25}, 0.25), ({}, 0.0), (None, 0.0), ({"angle": 1.0}, 0.0)]:
        entry = circuit(1, (GateType.GPI, [0], params)).to_ionq_native()["circuit"][0]
        assert entry["phase"] == phase and type(entry["phase"]) is float
    assert circuit(2, (GateType.MS, [0, 1])).to_ionq_native()["circuit"] == [
        {"gate": "ms", "targets": [0, 1], "angle": pi / 4}
    ]
    assert circuit(2, (GateType.MS, [0, 1], {"angle": 0.1})).to_ionq_native()["circuit"][0]["angle"] == 0.1


def test_ionq_h_then_cnot_is_the_verified_seven_gate_sequence():
    c = circuit(2, (GateType.H, [0]), (GateType.CNOT, [0, 1]))
    before = list(c.gates)
    doc = c.to_ionq_native()
    assert doc["circuit"] == [
        {"gate": "gpi2", "targets": [0], "phase": pi / 2},
        {"gate": "gpi", "targets": [0], "phase": 0.0},
        {"gate": "gpi2", "targets": [0], "phase": pi / 2},
        {"gate": "ms", "targets": [0, 1], "angle": pi / 2},
        {"gate": "gpi2", "targets": [0], "phase": pi},
        {"gate": "gpi2", "targets": [1], "phase": pi},
        {"gate": "gpi2", "targets": [0], "phase": -pi / 2},
    ]
    assert_same_unitary(ionq_unitary(doc), core_unitary(c))
    assert c.gates == before and all(a is b for a, b in zip(c.gates, before))


def test_native_rewrite_shares_native_gates_and_source_targets():
    gpi_gate = Gate(GateType.GPI, targets=[1], parameters={"phi": 0.5})
    c = circuit(2, (GateType.H, [0]), gpi_gate)
    c.parameters = {"unused": core.Parameter("unused", 0.0, True)}
    native = fb.IonQNativeConverter._decompose_to_native(c)
    assert type(native) is UnifiedCircuit and native.n_qubits == 2 and native.parameters == {}
    assert native.gates[-1] is gpi_gate
    assert [g.gate_type for g in native.gates] == [GateType.GPI2, GateType.GPI, GateType.GPI]
    assert native.gates[0].targets is c.gates[0].targets
    assert native.gates[1].parameters == {"phi": 0} and type(native.gates[1].parameters["phi"]) is int


@pytest.mark.parametrize("optimize, rewrites", [(None, False), (0, False), ("", False), ("yes", True), (1, True)])
def test_ionq_optimize_is_taken_by_truth_value(optimize, rewrites):
    c = circuit(1, (GateType.H, [0]))
    if rewrites:
        assert len(c.to_ionq_native(optimize)["circuit"]) == 2
        assert len(fb.IonQNativeConverter.to_ionq_native(c, optimize=optimize)["circuit"]) == 2
    else:
        with pytest.raises(ValueError, match="^Gate H is not an IonQ native gate; convert with optimize="):
            c.to_ionq_native(optimize)


@pytest.mark.parametrize(
    "gate, optimize, error, message",
    [
        (Gate(GateType.CNOT, targets=[0, 1, 2]), True, ValueError, "Gate CNOT needs 2 targets, got 3"),
        (Gate(GateType.CNOT, targets=[0, 1, 2]), False, ValueError, "Gate CNOT needs 2 targets, got 3"),
        (Gate(GateType.CNOT, targets=[0]), False, ValueError, "Gate CNOT needs 2 targets, got 1"),
        (Gate(GateType.H, targets=[0, 1]), True, ValueError, "Gate H needs 1 target, got 2"),
        (Gate(GateType.RX, targets=[0]), True, ValueError, 'Gate RX needs an "angle" parameter'),
        (Gate(GateType.GPI, targets=[0], parameters={"phi": "0.5"}), True, TypeError, "must be real number, not str"),
        (Gate("h", targets=[0]), True, ValueError, "Gate 'h' has no IonQ native form"),
        (
            Gate(GateType.RZ, targets=[0], parameters={"angle": core.Parameter("theta", 0.0, True)}),
            True,
            ValueError,
            "Gate RZ has the unbound parameter 'theta'; bind it before converting to IonQ JSON",
        ),
    ],
)
def test_ionq_refuses_what_it_cannot_write(gate, optimize, error, message):
    c = circuit(3, (GateType.GPI, [0]), gate)
    before = list(c.gates)
    with pytest.raises(error, match=message.replace("(", r"\(")):
        c.to_ionq_native(optimize=optimize)
    assert c.gates == before


def test_ionq_takes_bound_parameters():
    c = UnifiedCircuit(n_qubits=2)
    c.add_parameterized_layer(GateType.RY, "theta")
    bound = c.bind_parameters({"theta_0": 0.4, "theta_1": -1.2})
    assert_same_unitary(ionq_unitary(bound.to_ionq_native()), core_unitary(bound))
    assert (
        fb.IonQNativeConverter._gate_to_ionq_json(
            Gate(GateType.GPI, targets=[0], parameters={"phi": core.Parameter("p", 0.5, False)})
        )["phase"]
        == 0.5
    )


# ---------------------------------------------------------------------- Cirq

q0, q1, q2 = cirq.LineQubit.range(3)


def test_cirq_export_golden_values():
    assert len(UnifiedCircuit(n_qubits=3).to_cirq()) == 0
    assert circuit(1, (GateType.GPI, [0], {})).to_cirq() == cirq.Circuit(
        [cirq.Moment(cirq.rz(0)(q0)), cirq.Moment(cirq.X(q0)), cirq.Moment(cirq.rz(0)(q0))]
    )
    assert circuit(1, (GateType.GPI2, [0], {"phi": 0.3})).to_cirq() == cirq.Circuit(
        [cirq.rz(-0.3)(q0), cirq.XPowGate(exponent=0.5)(q0), cirq.rz(0.3)(q0)]
    )
    (ms_default,) = circuit(2, (GateType.MS, [0, 1])).to_cirq().all_operations()
    assert ms_default == cirq.XXPowGate(exponent=0.25)(q0, q1)
    (ms_half,) = circuit(2, (GateType.MS, [0, 1], {"angle": pi / 2})).to_cirq().all_operations()
    assert ms_half.gate.exponent == 0.5
    assert circuit(3, (GateType.CNOT, [2, 0])).to_cirq() == cirq.Circuit(cirq.CNOT(q2, q0))
    assert circuit(2, (GateType.RX, [1], {"angle": 0})).to_cirq() == cirq.Circuit(cirq.rx(0)(q1))
    assert len(circuit(2, (GateType.H, [0]), (GateType.H, [1])).to_cirq()) == 1
    assert len(circuit(2, (GateType.H, [0]), (GateType.X, [0])).to_cirq()) == 2
    assert circuit(3, (GateType.SX, [1]), (GateType.TOFFOLI, [0, 1, 2])).to_cirq() == cirq.Circuit(
        [cirq.XPowGate(exponent=0.5)(q1), cirq.CCX(q0, q1, q2)]
    )


def test_cirq_export_of_symbolic_parameters():
    c = UnifiedCircuit(n_qubits=2)
    c.add_parameterized_layer(GateType.RX, "theta")
    unbound = core.Parameter("free", 0.75, True)  # not among the circuit's parameters: its value is used
    c.gates.append(core.Gate(GateType.RZ, targets=[0], parameters={"angle": unbound}))  # add_gate would register it
    c.add_gate(GateType.GPI, targets=[1], parameters={"phi": c.parameters["theta_1"]})
    ops = list(c.to_cirq().all_operations())
    assert ops[:2] == [cirq.rx(sympy.Symbol("theta_0"))(q0), cirq.rx(sympy.Symbol("theta_1"))(q1)]
    assert ops[2] == cirq.rz(0.75)(q0)
    assert ops[3] == cirq.rz(-sympy.Symbol("theta_1"))(q1)
    resolved = cirq.resolve_parameters(c.to_cirq(), {"theta_0": 0.2, "theta_1": -0.6})
    bound = c.bind_parameters({"theta_0": 0.2, "theta_1": -0.6})
    assert_same_unitary(cirq_unitary(resolved, 2), core_unitary(bound))


@pytest.mark.parametrize(
    "gate, error, message",
    [
        (Gate(GateType.H, targets=[3]), IndexError, "Gate H acts on qubit 3, outside the circuit's 3 qubits"),
        (Gate(GateType.X, targets=[-1]), IndexError, "Gate X acts on qubit -1, outside the circuit's 3 qubits"),
        (Gate(GateType.H, targets=[0], controls=[5]), IndexError, "Gate H acts on qubit 5"),
        (Gate(GateType.CNOT, targets=[1, 1]), ValueError, "Gate CNOT acts twice on qubit 1"),
        (Gate(GateType.X, targets=[1], controls=[1]), ValueError, "Gate X acts twice on qubit 1"),
        (Gate(GateType.RX, targets=[0], parameters={"angle": None}), ValueError, 'Gate RX needs an "angle" parameter'),
        (Gate(GateType.RY, targets=[]), ValueError, "Gate RY needs 1 target, got 0"),
        (Gate(GateType.MS, targets=[0]), ValueError, "Gate MS needs 2 targets, got 1"),
        (Gate(GateType.TOFFOLI, targets=[0, 1]), ValueError, "Gate TOFFOLI needs 3 targets, got 2"),
        (Gate(GateType.H, targets=[0.0]), TypeError, "integer"),
        (Gate("h", targets=[0]), ValueError, "Gate 'h' has no"),
    ],
)
@pytest.mark.parametrize("convert", ["to_cirq", "to_qiskit"])
def test_exports_refuse_bad_gates(convert, gate, error, message):
    c = circuit(3, (GateType.X, [0]), gate)
    with pytest.raises(error, match=message.replace("(", r"\(")):
        getattr(c, convert)()


@pytest.mark.parametrize("targets", [[0, 1], []])
def test_cirq_table_gates_with_wrong_target_counts_raise_type_error(targets):
    with pytest.raises(TypeError, match="Gate H needs 1 target"):
        circuit(2, (GateType.H, targets)).to_cirq()
    with pytest.raises(ValueError, match="Gate H needs 1 target"):
        circuit(2, (GateType.H, targets)).to_qiskit()


def test_gate_map_table_and_its_entries():
    gm = fb.CirqConverter.GATE_MAP
    assert list(gm) == [
        GateType.H,
        GateType.X,
        GateType.Y,
        GateType.Z,
        GateType.S,
        GateType.T,
        GateType.CNOT,
        GateType.CZ,
        GateType.SWAP,
    ]
    assert gm[GateType.H](q0) == cirq.H(q0) and gm[GateType.CZ](q1, q0) == cirq.CZ(q1, q0)


def test_gate_map_entries_are_consulted_on_each_call(monkeypatch):
    c = circuit(2, (GateType.H, [0]), (GateType.CNOT, [0, 1]))
    monkeypatch.setitem(fb.CirqConverter.GATE_MAP, GateType.H, lambda q: [cirq.Y(q), cirq.Z(q)])
    assert c.to_cirq() == cirq.Circuit([cirq.Y(q0), cirq.Z(q0), cirq.CNOT(q0, q1)])
    monkeypatch.delitem(fb.CirqConverter.GATE_MAP, GateType.H)
    with pytest.raises(ValueError, match="Gate H has no Cirq form"):
        c.to_cirq()


def test_convert_gate_returns_one_operation_or_three():
    qubits = cirq.LineQubit.range(2)
    assert fb.CirqConverter._convert_gate(Gate(GateType.H, targets=[1]), qubits, {}) == cirq.H(q1)
    ops = fb.CirqConverter._convert_gate(Gate(GateType.GPI, targets=[0]), qubits, {})
    assert ops == [cirq.rz(0)(q0), cirq.X(q0), cirq.rz(0)(q0)]
    theta = sympy.Symbol("t")
    rx = Gate(GateType.RX, targets=[0], parameters={"angle": core.Parameter("t", 0.1, True)})
    assert fb.CirqConverter._convert_gate(rx, qubits, {"t": theta}) == cirq.rx(theta)(q0)


def test_cirq_import_golden_values():
    empty = UnifiedCircuit.from_cirq(cirq.Circuit())
    assert empty.n_qubits == 0 and empty.gates == []

    a, b = cirq.LineQubit(3), cirq.LineQubit(7)
    c = UnifiedCircuit.from_cirq(cirq.Circuit([cirq.CNOT(b, a), cirq.measure(a, b)]))
    assert c.n_qubits == 2 and [(g.gate_type, g.targets) for g in c.gates] == [(GateType.CNOT, [1, 0])]

    ops = [
        cirq.H(q0),
        cirq.X(q1),
        cirq.Y(q0),
        cirq.Z(q1),
        cirq.CNOT(q0, q1),
        cirq.CZ(q1, q0),
        cirq.SWAP(q0, q1),
        cirq.S(q0),
        cirq.T(q1),
        cirq.XPowGate(exponent=0.5)(q0),
        cirq.CCX(q0, q1, q2),
    ]
    got = UnifiedCircuit.from_cirq(cirq.Circuit(ops)).gates
    assert [(g.gate_type, g.targets, g.parameters) for g in got] == [
        (GateType.H, [0], {}),
        (GateType.X, [1], {}),
        (GateType.Y, [0], {}),
        (GateType.Z, [1], {}),
        (GateType.CNOT, [0, 1], {}),
        (GateType.CZ, [1, 0], {}),
        (GateType.SWAP, [0, 1], {}),
        (GateType.S, [0], {}),
        (GateType.T, [1], {}),
        (GateType.SX, [0], {}),
        (GateType.TOFFOLI, [0, 1, 2], {}),
    ]

    rotations = UnifiedCircuit.from_cirq(
        cirq.Circuit(
            [
                cirq.rx(0.1)(q0),
                cirq.ry(-2.5)(q1),
                cirq.rz(0.3)(q0),
                cirq.Z(q1) ** 0.3,
                cirq.XXPowGate(exponent=0.25)(q0, q1),
                cirq.PhasedXPowGate(phase_exponent=0.2)(q0),
                cirq.PhasedXPowGate(phase_exponent=-0.4, exponent=0.5)(q1),
            ]
        )
    )
    assert [(g.gate_type, pytest.approx(g.parameters, abs=1e-12)) for g in rotations.gates] == [
        (GateType.RX, {"angle": 0.1}),
        (GateType.RY, {"angle": -2.5}),
        (GateType.RZ, {"angle": 0.3}),
        (GateType.RZ, {"angle": 0.3 * pi}),
        (GateType.MS, {"angle": pi / 4}),
        (GateType.GPI, {"phi": 0.2 * pi}),
        (GateType.GPI2, {"phi": -0.4 * pi}),
    ]

    controlled = UnifiedCircuit.from_cirq(
        cirq.Circuit([cirq.rz(0.4)(q0).controlled_by(q2), cirq.CCZ(q0, q1, q2), cirq.S(q1).controlled_by(q0)])
    )
    assert [(g.gate_type, g.targets, g.controls) for g in controlled.gates] == [
        (GateType.RZ, [0], [2]),
        (GateType.Z, [2], [0, 1]),
        (GateType.S, [1], [0]),
    ]


def test_cirq_import_keeps_moment_order_and_named_rotations():
    class Named(cirq.Gate):
        _gate_name = "MyRy"

        def __init__(self, exponent=None):
            if exponent is not None:
                self.exponent = exponent

        def _num_qubits_(self):
            return 1

    c = UnifiedCircuit.from_cirq(
        cirq.Circuit([cirq.Moment(cirq.X(q1), cirq.H(q0)), cirq.Moment(Named(0.5)(q0), Named()(q1))])
    )
    assert [(g.gate_type, g.targets, g.parameters) for g in c.gates] == [
        (GateType.X, [1], {}),
        (GateType.H, [0], {}),
        (GateType.RY, [0], {"angle": pi / 2}),
        (GateType.RY, [1], {"angle": pi}),
    ]


@pytest.mark.parametrize(
    "op, message",
    [
        (cirq.ISWAP(q0, q1), "ISWAP"),
        (cirq.H(q0) ** 0.5, "H\\*\\*0.5"),
        (cirq.CZ(q0, q1) ** 0.3, "CZ\\*\\*0.3"),
        (cirq.X(q1).controlled_by(q0, control_values=[0]), ""),
        (cirq.ResetChannel()(q0), "reset"),
        (cirq.CircuitOperation(cirq.FrozenCircuit(cirq.H(q0))), ""),
        (cirq.MatrixGate(np.eye(2))(q0), ""),
    ],
)
def test_cirq_import_refuses_operations_without_a_form(op, message):
    with pytest.raises(ValueError, match=f"(?s)^Cirq operation .*{message}.* has no core-model form$"):
        UnifiedCircuit.from_cirq(cirq.Circuit([cirq.H(q2), op]))


def test_cirq_import_refuses_symbolic_exponents():
    with pytest.raises(ValueError, match="has a symbolic exponent; resolve its parameters before importing"):
        UnifiedCircuit.from_cirq(cirq.Circuit(cirq.rx(sympy.Symbol("t"))(q0)))


def test_add_cirq_operation_adds_one_gate():
    c = UnifiedCircuit(n_qubits=3)
    fb.CirqConverter._add_cirq_operation(c, cirq.CNOT(q0, q1), [2, 0])
    fb.CirqConverter._add_cirq_operation(c, cirq.measure(q0), [1])
    assert [(g.gate_type, g.targets) for g in c.gates] == [(GateType.CNOT, [2, 0])]


# -------------------------------------------------------------------- Qiskit


def instructions(qc):
    return [
        (i.operation.name, [float(p) for p in i.operation.params], [qc.find_bit(q).index for q in i.qubits])
        for i in qc.data
    ]


def test_qiskit_export_golden_values():
    empty = UnifiedCircuit(n_qubits=3).to_qiskit()
    assert (empty.num_qubits, empty.num_clbits, len(empty.data)) == (3, 0, 0)
    assert instructions(circuit(2, (GateType.RX, [1], {"angle": 0.5})).to_qiskit()) == [("rx", [0.5], [1])]
    assert instructions(circuit(1, (GateType.GPI, [0], {"phi": 0.3})).to_qiskit()) == [
        ("rz", [-0.3], [0]),
        ("x", [], [0]),
        ("rz", [0.3], [0]),
    ]
    assert instructions(circuit(1, (GateType.GPI2, [0], {})).to_qiskit()) == [
        ("rz", [0.0], [0]),
        ("rx", [pi / 2], [0]),
        ("rz", [0.0], [0]),
    ]
    assert instructions(circuit(2, (GateType.MS, [0, 1], {})).to_qiskit()) == [("rxx", [pi / 4], [0, 1])]
    assert instructions(circuit(3, (GateType.SX, [2]), (GateType.TOFFOLI, [2, 0, 1])).to_qiskit()) == [
        ("sx", [], [2]),
        ("ccx", [], [2, 0, 1]),
    ]


def test_qiskit_export_of_symbolic_parameters():
    c = UnifiedCircuit(n_qubits=1)
    c.add_parameterized_layer(GateType.RX, "theta")
    c.gates.append(core.Gate(GateType.RZ, targets=[0], parameters={"angle": core.Parameter("free", 0.75, True)}))
    qc = c.to_qiskit()
    assert [p.name for p in qc.parameters] == ["theta_0"]
    assert isinstance(qc.parameters[0], QiskitParameter)
    assert qc.data[1].operation.params == [0.75]


def test_qiskit_import_golden_values():
    qc = QuantumCircuit(3, 3)
    theta = QiskitParameter("theta")
    qc.h(0)
    qc.cx(0, 1)
    qc.barrier()
    qc.rx(1.2, 2)
    qc.rz(theta, 1)
    qc.rxx(0.4, 1, 2)
    qc.sx(0)
    qc.ccx(0, 1, 2)
    qc.p(0.3, 1)
    qc.crz(0.5, 2, 0)
    qc.append(HGate().control(2, annotated=True), [2, 0, 1])
    qc.measure([0, 1, 2], [0, 1, 2])
    c = UnifiedCircuit.from_qiskit(qc)
    assert c.n_qubits == 3 and c.parameters == {}
    assert [(g.gate_type, g.targets, g.parameters, g.controls) for g in c.gates] == [
        (GateType.H, [0], {}, None),
        (GateType.CNOT, [0, 1], {}, None),
        (GateType.RX, [2], {"angle": 1.2}, None),
        (GateType.RZ, [1], {"angle": theta}, None),
        (GateType.MS, [1, 2], {"angle": 0.4}, None),
        (GateType.SX, [0], {}, None),
        (GateType.TOFFOLI, [0, 1, 2], {}, None),
        (GateType.RZ, [1], {"angle": 0.3}, None),
        (GateType.RZ, [0], {"angle": 0.5}, [2]),
        (GateType.H, [1], {}, [2, 0]),
    ]
    angle = c.gates[3].parameters["angle"]
    assert angle == theta and isinstance(angle, QiskitParameter)


@pytest.mark.parametrize(
    "build, name",
    [
        (lambda qc: qc.u(0.1, 0.2, 0.3, 0), "u"),
        (lambda qc: qc.reset(0), "reset"),
        (lambda qc: qc.cp(0.3, 0, 1), "cp"),
        (lambda qc: qc.append(QuantumCircuit(1).to_gate(label="sub"), [0]), "circuit-"),
    ],
)
def test_qiskit_import_refuses_instructions_without_a_form(build, name):
    qc = QuantumCircuit(2)
    qc.h(1)
    build(qc)
    with pytest.raises(ValueError, match=f"^Qiskit instruction '{name}.*' has no core-model form$"):
        UnifiedCircuit.from_qiskit(qc)


def test_qiskit_convert_gate_appends_to_a_given_circuit():
    qc = QuantumCircuit(2)
    fb.QiskitConverter._convert_gate(qc, Gate(GateType.GPI2, targets=[1], parameters={"phi": 0.2}), {})
    assert instructions(qc) == [("rz", [-0.2], [1]), ("rx", [pi / 2], [1]), ("rz", [0.2], [1])]
    c = UnifiedCircuit(n_qubits=2)
    fb.QiskitConverter._add_qiskit_instruction(c, qc.data[1].operation, [0])
    assert [(g.gate_type, g.targets, g.parameters) for g in c.gates] == [(GateType.RX, [0], {"angle": pi / 2})]


# ------------------------------------------------ module set-up and attachment


def test_module_names_and_flags():
    assert fb.np is np and fb.UnifiedCircuit is UnifiedCircuit and fb.GateType is GateType
    assert fb.HAS_CIRQ is True and fb.cirq is cirq
    assert fb.HAS_QISKIT is True and fb.QuantumCircuit is QuantumCircuit
    assert fb.QiskitParameter is QiskitParameter
    assert core.CirqConverter is fb.CirqConverter


def test_flags_are_read_at_call_time(monkeypatch):
    c = circuit(1, (GateType.X, [0]))
    monkeypatch.setattr(fb, "HAS_CIRQ", False)
    monkeypatch.setattr(fb, "HAS_QISKIT", False)
    with pytest.raises(ImportError, match=f"^{CIRQ_MISSING}$"):
        c.to_cirq()
    with pytest.raises(ImportError, match=f"^{QISKIT_MISSING}$"):
        UnifiedCircuit.from_qiskit(QuantumCircuit(1))
    assert c.to_ionq_native()["circuit"] == [{"gate": "gpi", "targets": [0], "phase": 0.0}]


def test_methods_are_attached_and_bind():
    c = circuit(1, (GateType.H, [0]))
    assert c.to_cirq.__self__ is c and c.to_ionq_native.__func__ is UnifiedCircuit.to_ionq_native
    assert c.to_ionq_native() == fb.IonQNativeConverter.to_ionq_native(c, optimize=True)
    with pytest.raises(ValueError):
        c.to_ionq_native(False)
    with pytest.raises(ValueError):
        c.to_ionq_native(optimize=None)

    class Sub(UnifiedCircuit):
        pass

    cc = cirq.Circuit(cirq.H(q0))
    for made in (UnifiedCircuit.from_cirq(cc), c.from_cirq(cc), Sub.from_cirq(cc)):
        assert type(made) is UnifiedCircuit and made.gates[0].gate_type == GateType.H
    assert type(Sub.from_qiskit(QuantumCircuit(2))) is UnifiedCircuit
    fb.add_converters_to_circuit_model()
    assert c.to_cirq() == cc and circuit(1, (GateType.H, [0])).to_qiskit().data[0].operation.name == "h"


GUARD_SCRIPT = textwrap.dedent("""
    import json, sys, types
    blocked = sys.argv[1]
    if blocked == "qiskit.circuit.Parameter":
        import qiskit.circuit
        fake = types.ModuleType("qiskit.circuit")  # qiskit imports, qiskit.circuit has no Parameter
        sys.modules["qiskit.circuit"] = fake
    else:
        for name in blocked.split(","):
            sys.modules[name] = None
    import korvane.core.framework_bridges as fb
    from korvane.core import GateType, UnifiedCircuit
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.X, targets=[0])
    out = {"HAS_CIRQ": fb.HAS_CIRQ, "cirq": fb.cirq is None, "HAS_QISKIT": fb.HAS_QISKIT,
           "QuantumCircuit": fb.QuantumCircuit is None, "QiskitParameter": fb.QiskitParameter is None,
           "ionq": c.to_ionq_native(), "errors": []}
    for call in (c.to_cirq, lambda: UnifiedCircuit.from_cirq(None), lambda: fb.CirqConverter.from_cirq(None),
                 c.to_qiskit, lambda: UnifiedCircuit.from_qiskit(None),
                 lambda: fb.QiskitConverter.to_qiskit(c)):
        try:
            call()
            out["errors"].append(None)
        except ImportError as e:
            out["errors"].append(str(e))
        except Exception as e:
            out["errors"].append(type(e).__name__)
    print(json.dumps(out))
""")


@pytest.mark.parametrize(
    "blocked, has_cirq, has_qiskit",
    [
        ("cirq", False, True),
        ("qiskit", True, False),
        ("qiskit.circuit.Parameter", True, False),
        ("cirq,qiskit", False, False),
    ],
)
def test_import_guards(blocked, has_cirq, has_qiskit):
    run = subprocess.run(
        [sys.executable, "-c", GUARD_SCRIPT, blocked], capture_output=True, text=True, env=os.environ.copy(), timeout=60
    )
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert (out["HAS_CIRQ"], out["cirq"]) == (has_cirq, not has_cirq)
    assert (out["HAS_QISKIT"], out["QuantumCircuit"], out["QiskitParameter"]) == (
        has_qiskit,
        not has_qiskit,
        not has_qiskit,
    )
    assert out["ionq"] == {"qubits": 1, "circuit": [{"gate": "gpi", "targets": [0], "phase": 0.0}]}
    cirq_errors, qiskit_errors = out["errors"][:3], out["errors"][3:]
    if not has_cirq:
        assert cirq_errors == [CIRQ_MISSING] * 3
    if not has_qiskit:
        assert qiskit_errors == [QISKIT_MISSING] * 3


IMPORT_PROBE = textwrap.dedent("""
    import sys
    import korvane.core
    import korvane.core.framework_bridges as fb
    loaded = [m for m in ("cirq", "qiskit", "sympy") if m in sys.modules]
    names = set(vars(fb))
    flag = fb.HAS_CIRQ  # first use loads Cirq, and only Cirq
    print(loaded, "cirq" in names, flag, "cirq" in sys.modules, "qiskit" in sys.modules)
""")


def test_importing_the_core_loads_neither_cirq_nor_qiskit_until_a_name_is_used():
    run = subprocess.run(
        [sys.executable, "-c", IMPORT_PROBE], capture_output=True, text=True, env=os.environ.copy(), timeout=60
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["[]", "False", "True", "True", "False"]
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        fb.nothing
