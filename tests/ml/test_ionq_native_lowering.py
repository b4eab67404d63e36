"""IonQNativeLowering: the ten lowering rules, the compiler, its merge passes and statistics.

Every lowering is checked against the standard gate's unitary from Cirq, with the compiled gates' unitary
computed twice: from the matrices of the project's conventions and through cirq_ionq's own native gates
(phases in turns there). Unitaries are compared up to global phase; qubit 0 is the most significant bit.
"""

import collections
import dataclasses
import enum
import logging
import math
import re

import cirq
import cirq_ionq
import korvane.ml.ionq_native_lowering as nl
import numpy as np
import pytest
from korvane.ml.ionq_native_lowering import GateLowering, IonQNativeLowering, NativeGateType

pi = np.pi
LOGGER = "korvane.ml.ionq_native_lowering"

# ------------------------------------------------------------------ reference

PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]])


def gpi(p):
    return np.array([[0, np.exp(-1j * p)], [np.exp(1j * p), 0]])


def gpi2(p):
    return np.array([[1, -1j * np.exp(-1j * p)], [-1j * np.exp(1j * p), 1]]) / math.sqrt(2)


def ms(p0, p1, t):
    a = math.cos(p0) * PX + math.sin(p0) * PY
    b = math.cos(p1) * PX + math.sin(p1) * PY
    return math.cos(t / 2) * np.eye(4) - 1j * math.sin(t / 2) * np.kron(a, b)


def apply(state, u, qubits):
    k = len(qubits)
    out = np.tensordot(u.reshape((2,) * 2 * k), state, axes=(list(range(k, 2 * k)), qubits))
    return np.moveaxis(out, list(range(k)), qubits)


def qubit_of(g):
    return g["target"] if "target" in g else g["targets"][0]


def matrix_unitary(n, gates):
    """The unitary of native gate dictionaries from the convention matrices."""
    state = np.eye(2**n, dtype=complex).reshape((2,) * n + (2**n,))
    for g in gates:
        name = g["gate"].lower()
        if name == "ms":
            p0, p1 = g.get("phases", [0.0, 0.0])
            state = apply(state, ms(p0, p1, g["angle"]), list(g["targets"]))
        else:
            u = gpi(g.get("phase", 0.0)) if name == "gpi" else gpi2(g.get("phase", 0.0))
            state = apply(state, u, [qubit_of(g)])
    return state.reshape(2**n, 2**n)


def turns(radians):
    return radians / (2 * pi)


def native_ops(gates, q):
    """The same gates as cirq_ionq operations."""
    ops = []
    for g in gates:
        name = g["gate"].lower()
        if name == "ms":
            p0, p1 = g.get("phases", [0.0, 0.0])
            a, b = g["targets"]
            ops.append(cirq_ionq.MSGate(phi0=turns(p0), phi1=turns(p1), theta=turns(g["angle"])).on(q[a], q[b]))
        else:
            cls = cirq_ionq.GPIGate if name == "gpi" else cirq_ionq.GPI2Gate
            ops.append(cls(phi=turns(g.get("phase", 0.0))).on(q[qubit_of(g)]))
    return ops


def circuit_unitary(n, ops):
    q = cirq.LineQubit.range(n)
    return cirq.Circuit([cirq.I(x) for x in q], ops).unitary(qubit_order=q)


STANDARD = {
    "h": lambda g: cirq.H,
    "x": lambda g: cirq.X,
    "pauli_x": lambda g: cirq.X,
    "y": lambda g: cirq.Y,
    "pauli_y": lambda g: cirq.Y,
    "z": lambda g: cirq.Z,
    "pauli_z": lambda g: cirq.Z,
    "rx": lambda g: cirq.rx(g.get("rotation", 0.0)),
    "ry": lambda g: cirq.ry(g.get("rotation", 0.0)),
    "rz": lambda g: cirq.rz(g.get("rotation", 0.0)),
}


def source_ops(gates, q):
    """An IonQ JSON source circuit as Cirq operations: standard gates by Cirq, natives by cirq_ionq."""
    ops = []
    for g in gates:
        name = g["gate"].lower()
        if name in STANDARD:
            ops.append(STANDARD[name](g).on(q[qubit_of(g)]))
        elif name in ("cnot", "cz"):
            ops.append((cirq.CNOT if name == "cnot" else cirq.CZ)(q[g.get("control", 0)], q[g.get("target", 1)]))
        elif name == "swap":
            ops.append(cirq.SWAP(*(q[i] for i in g["targets"])))
        else:
            ops.extend(native_ops([g], q))
    return ops


def assert_same_unitary(a, b):
    assert cirq.allclose_up_to_global_phase(a, b, atol=1e-9)


def assert_lowered(n, source, native):
    """`native` (gate dictionaries) computes `source` (IonQ JSON gates), by both references."""
    q = cirq.LineQubit.range(n)
    expected = circuit_unitary(n, source_ops(source, q))
    assert {g["gate"].lower() for g in native} <= {"gpi", "gpi2", "ms"}
    assert_same_unitary(matrix_unitary(n, native), expected)
    assert_same_unitary(circuit_unitary(n, native_ops(native, q)), expected)


def ms_gate(c, t):
    return {"gate": "ms", "targets": [c, t], "phases": [0.0, 0.0], "angle": pi / 2}


def g1(name, q, phase):
    return {"gate": name, "target": q, "phase": phase}


def gpi_(q, p):
    return g1("gpi", q, p)


def gpi2_(q, p):
    return g1("gpi2", q, p)


@pytest.fixture
def lowering():
    return IonQNativeLowering()


# ------------------------------------------------------------------ records


def test_native_gate_type_is_a_plain_enum():
    assert [(m.name, m.value) for m in NativeGateType] == [("GPI", "gpi"), ("GPI2", "gpi2"), ("MS", "ms")]
    assert NativeGateType.__bases__ == (enum.Enum,)
    assert not isinstance(NativeGateType.GPI, str)
    assert NativeGateType.__doc__ == "IonQ native gate types"
    assert NativeGateType.__module__ == "korvane.ml.ionq_native_lowering"


def test_gate_lowering_is_a_mutable_unhashable_dataclass():
    assert dataclasses.is_dataclass(GateLowering)
    assert GateLowering.__doc__ == "Result of gate decomposition"
    assert GateLowering.__bases__ == (object,)
    assert [f.name for f in dataclasses.fields(GateLowering)] == [
        "native_gates",
        "fidelity_estimate",
        "gate_count_reduction",
    ]
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(GateLowering))
    a = GateLowering([{"gate": "gpi"}], 0.9, 0.1)
    assert a == GateLowering(native_gates=[{"gate": "gpi"}], fidelity_estimate=0.9, gate_count_reduction=0.1)
    assert repr(a) == "GateLowering(native_gates=[{'gate': 'gpi'}], fidelity_estimate=0.9, gate_count_reduction=0.1)"
    a.fidelity_estimate = 0.5
    assert a.fidelity_estimate == 0.5
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        GateLowering([], 0.9)


# ------------------------------------------------------------------ rules

THETAS = [0, 0.3, 1.0, pi / 2, pi, -2.1, 7.0]
PAIRS = [(0, 1), (1, 0), (2, 3)]
RULES = {  # rule -> (gate name, fidelity, reduction, native gate count)
    "_decompose_hadamard": ("h", 0.999, 0.0, 2),
    "_decompose_pauli_x": ("x", 0.9995, 0.0, 1),
    "_decompose_pauli_y": ("y", 0.9995, 0.0, 1),
    "_decompose_pauli_z": ("z", 0.999, 0.0, 3),
    "_decompose_ry": ("ry", 0.9995, 0.66, 4),
    "_decompose_rz": ("rz", 0.9995, 0.66, 2),
    "_decompose_rx": ("rx", 0.999, 0.0, 4),
    "_decompose_cnot": ("cnot", 0.995, 0.2, 5),
    "_decompose_cz": ("cz", 0.995, 0.0, 9),
    "_decompose_swap": ("swap", 0.985, 0.0, 15),
}


def rule_cases():
    for rule, (name, *_) in RULES.items():
        for pair in PAIRS:
            if name in ("cnot", "cz"):
                yield rule, {"gate": name, "control": pair[0], "target": pair[1]}
            elif name == "swap":
                yield rule, {"gate": name, "targets": list(pair)}
            elif name.startswith("r"):
                for theta in THETAS:
                    yield rule, {"gate": name, "target": pair[1], "rotation": theta}
            else:
                yield rule, {"gate": name, "target": pair[1]}


@pytest.mark.parametrize(
    "rule, gate",
    list(rule_cases()),
    ids=lambda v: v if isinstance(v, str) else ",".join(f"{k}={v!r}" for k, v in v.items() if k != "gate"),
)
def test_every_rule_computes_its_gate(lowering, rule, gate):
    _, fidelity, reduction, count = RULES[rule]
    result = getattr(lowering, rule)(gate)
    assert isinstance(result, GateLowering)
    assert (result.fidelity_estimate, result.gate_count_reduction) == (fidelity, reduction)
    assert len(result.native_gates) == count
    assert_lowered(4, [gate], result.native_gates)
    assert lowering._decompose_gate(gate) == result


def test_golden_sequences(lowering):
    assert lowering._decompose_pauli_x({}).native_gates == [{"gate": "gpi", "target": 0, "phase": 0.0}]
    assert lowering._decompose_pauli_y({"target": 3}).native_gates == [gpi_(3, pi / 2)]
    assert lowering._decompose_pauli_z({"target": 1}).native_gates == [
        gpi2_(1, pi / 2),
        gpi_(1, 0.0),
        gpi2_(1, -pi / 2),
    ]
    assert lowering._decompose_hadamard({"target": 1}).native_gates == [gpi2_(1, pi / 2), gpi_(1, 0.0)]
    assert lowering._decompose_rz({"target": 0, "rotation": 1}).native_gates == [gpi_(0, 0.0), gpi_(0, 0.5)]
    assert lowering._decompose_rz({}).native_gates == [gpi_(0, 0.0), gpi_(0, 0.0)]
    assert lowering._decompose_rx({"rotation": 1.0}).native_gates == [
        gpi2_(0, -pi / 2),
        gpi_(0, 0.0),
        gpi_(0, 0.5),
        gpi2_(0, pi / 2),
    ]
    assert lowering._decompose_ry({"target": 1, "rotation": 0.3}).native_gates == [
        gpi2_(1, 0.0),
        gpi_(1, 0.0),
        gpi_(1, 0.15),
        gpi2_(1, pi),
    ]
    cnot = [gpi2_(2, pi / 2), ms_gate(2, 3), gpi2_(2, pi), gpi2_(3, pi), gpi2_(2, -pi / 2)]
    assert lowering._decompose_cnot({"control": 2, "target": 3}).native_gates == cnot
    h3 = [gpi2_(3, pi / 2), gpi_(3, 0.0)]
    assert lowering._decompose_cz({"control": 2, "target": 3}).native_gates == h3 + cnot + h3
    swap = lowering._decompose_swap({"targets": [2, 3]}).native_gates
    back = [gpi2_(3, pi / 2), ms_gate(3, 2), gpi2_(3, pi), gpi2_(2, pi), gpi2_(3, -pi / 2)]
    assert swap == cnot + back + cnot
    # Key order, float zeros, and the MS dictionary's exact form.
    one_qubit = ["gate", "target", "phase"]
    assert [list(g) for g in swap[:5]] == [one_qubit, ["gate", "targets", "phases", "angle"]] + [one_qubit] * 3
    x = lowering._decompose_pauli_x({})
    assert type(x.native_gates[0]["phase"]) is float
    m = lowering._decompose_cnot({}).native_gates[1]
    assert m == ms_gate(0, 1) and [type(v) for v in m["phases"]] == [float, float] and m["angle"] == pi / 2


@pytest.mark.parametrize(
    "rule, gate, qubits",
    [
        ("_decompose_pauli_x", {"target": 2, "targets": [5]}, [2]),
        ("_decompose_pauli_x", {"targets": [5, 6]}, [5]),
        ("_decompose_hadamard", {"targets": (4,)}, [4]),
        ("_decompose_rz", {"target": 7}, [7]),
        ("_decompose_cnot", {"targets": [2, 3]}, [0, 1]),
        ("_decompose_cz", {"targets": [2, 3]}, [0, 1]),
        ("_decompose_cnot", {"control": 1, "target": 1}, [1]),
        ("_decompose_swap", {"control": 2, "target": 3}, [0, 1]),
        ("_decompose_swap", {"targets": [2], "control": 5, "target": 6}, [5, 6]),
        ("_decompose_swap", {"targets": [1, 2, 3]}, [0, 1]),
        ("_decompose_swap", {"targets": (1, 4)}, [1, 4]),
    ],
)
def test_qubit_defaults_and_selection(lowering, rule, gate, qubits):
    before = {k: (list(v) if isinstance(v, list) else v) for k, v in gate.items()}
    gates = getattr(lowering, rule)(gate).native_gates
    used = sorted({q for g in gates for q in ([g["target"]] if "target" in g else g["targets"])})
    assert used == sorted(qubits)
    assert gate == before


def test_qubit_values_are_the_callers_objects(lowering):
    label = 2**70
    g = lowering._decompose_hadamard({"target": label}).native_gates
    assert all(x["target"] is label for x in g)
    m = lowering._decompose_cnot({"control": label, "target": 1}).native_gates[1]
    assert m["targets"][0] is label


def test_each_call_builds_new_results(lowering):
    gate = {"gate": "cnot", "control": 0, "target": 1}
    a, b = lowering._decompose_cnot(gate), lowering._decompose_cnot(gate)
    assert a == b and a is not b
    assert all(x is not y for x, y in zip(a.native_gates, b.native_gates))
    assert a.native_gates[1]["targets"] is not b.native_gates[1]["targets"]
    assert gate == {"gate": "cnot", "control": 0, "target": 1}


@pytest.mark.parametrize(
    "rule, gate, error, text",
    [
        ("_decompose_pauli_x", None, TypeError, "'gate_dict'"),
        ("_decompose_pauli_x", collections.OrderedDict(), TypeError, "'gate_dict'"),
        ("_decompose_cnot", [("control", 0)], TypeError, "'gate_dict'"),
        ("_decompose_pauli_x", {"targets": 5, "target": 1}, TypeError, ""),
        ("_decompose_hadamard", {"targets": {}}, KeyError, "0"),
        ("_decompose_hadamard", {"targets": []}, IndexError, ""),
        ("_decompose_rz", {"targets": ()}, IndexError, ""),
        ("_decompose_rx", {"rotation": "a"}, TypeError, ""),
        ("_decompose_swap", {"targets": 5}, TypeError, ""),
    ],
)
def test_rule_errors(lowering, rule, gate, error, text):
    with pytest.raises(error, match=text or None):
        getattr(lowering, rule)(gate)


def test_rules_take_gate_dict_by_keyword_and_refuse_extra_arguments(lowering):
    assert lowering._decompose_pauli_x(gate_dict={"target": 1}).native_gates == [gpi_(1, 0.0)]
    with pytest.raises(TypeError):
        lowering._decompose_pauli_x({}, {})
    with pytest.raises(TypeError):
        lowering._decompose_pauli_x()


def test_swap_uses_the_instances_cnot_rule():
    calls = []

    class Recording(IonQNativeLowering):
        def _decompose_cnot(self, gate_dict):
            calls.append(list(gate_dict.items()))
            return GateLowering([{"gate": "cx", "n": len(calls)}], 0.5, 0.5)

    result = Recording()._decompose_swap({"targets": [1, 4], "control": 9})
    assert calls == [[("control", 1), ("target", 4)], [("control", 4), ("target", 1)], [("control", 1), ("target", 4)]]
    assert result == GateLowering([{"gate": "cx", "n": 1}, {"gate": "cx", "n": 2}, {"gate": "cx", "n": 3}], 0.985, 0.0)


# ------------------------------------------------------------------ compile_circuit

KINDS = ["h", "x", "pauli_y", "Z", "rx", "ry", "RZ", "cnot", "CZ", "swap", "gpi", "gpi2", "ms"]
PHASES = [0.0, pi / 2, pi, -pi / 2, 0.3, 2 * pi - 1e-9, -1e-20]


def random_source(seed, n, count=30):
    """IonQ JSON gates of every kind, often repeated so that merges fire."""
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(count):
        if gates and rng.random() < 0.3:
            gates.append(dict(gates[-1]))
            continue
        kind = KINDS[rng.integers(len(KINDS))]
        a, b = (int(x) for x in rng.choice(n, 2, replace=False))
        if kind.lower() in ("cnot", "cz"):
            gates.append({"gate": kind, "control": a, "target": b})
        elif kind == "swap":
            gates.append({"gate": kind, "targets": [a, b]})
        elif kind == "ms":
            gates.append({"gate": kind, "targets": [a, b], "phases": [0.0, 0.0], "angle": pi / 2})
        elif kind.startswith("gpi"):
            gates.append({"gate": kind, "target": a, "phase": float(PHASES[rng.integers(len(PHASES))])})
        else:
            g = {"gate": kind, "target": a} if rng.random() < 0.7 else {"gate": kind, "targets": [a]}
            if kind.lower().startswith("r"):
                g["rotation"] = float(rng.choice(THETAS + [float(rng.uniform(-7, 7))]))
            gates.append(g)
    return gates


@pytest.mark.parametrize("n", [3, 5])
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("method", ["compile_circuit", "compile_circuit_v4_1"])
def test_random_circuits_keep_their_unitary(lowering, n, seed, method):
    source = random_source(seed * 10 + n, n)
    circuit = {"qubits": n, "circuit": source, "name": "x"}
    frozen = repr(circuit)
    out = getattr(lowering, method)(circuit)
    assert list(out) == ["qubits", "circuit"] and out["qubits"] == n
    assert_lowered(n, source, out["circuit"])
    assert repr(circuit) == frozen


def test_merging_shortens_the_circuit(lowering):
    source = [
        {"gate": "x", "target": 0},
        {"gate": "x", "target": 0},
        {"gate": "x", "target": 1},
        {"gate": "h", "target": 2},
        {"gate": "x", "target": 1},
    ]
    plain = IonQNativeLowering(optimize_depth=False).compile_circuit({"qubits": 3, "circuit": source})
    merged = lowering.compile_circuit({"qubits": 3, "circuit": source})
    v41 = lowering.compile_circuit_v4_1({"qubits": 3, "circuit": source})
    assert (len(plain["circuit"]), len(merged["circuit"]), len(v41["circuit"])) == (6, 4, 2)
    assert v41["circuit"] == [gpi2_(2, pi / 2), gpi_(2, 0.0)]


def test_compile_circuit_statistics_and_logs(lowering, caplog):
    assert lowering.get_stats() == {
        "total_gates_compiled": 0,
        "total_gates_reduced": 0,
        "avg_reduction_pct": 0,
        "avg_compilation_time_ms": 0,
    }
    assert all(type(v) is int for v in lowering.get_stats().values())
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out = lowering.compile_circuit({"qubits": 1, "circuit": [{"gate": "h", "target": 0}]})
    assert out == {"qubits": 1, "circuit": [gpi2_(0, pi / 2), gpi_(0, 0.0)]}
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "Compiling 1 gates to native format..."
    assert re.fullmatch(r"Compilation complete: 1 \u2192 2 gates \(-100\.0% reduction\) in \d+\.\d\dms", messages[1])
    stats = lowering.get_stats()
    assert list(stats) == [
        "total_gates_compiled",
        "total_gates_reduced",
        "avg_reduction_pct",
        "avg_compilation_time_ms",
    ]
    assert stats["total_gates_compiled"] == 1 and stats["total_gates_reduced"] == -1
    assert stats["avg_reduction_pct"] == -100.0 and type(stats["avg_reduction_pct"]) is float
    assert stats["avg_compilation_time_ms"] == pytest.approx(lowering.compilation_time_ms)
    assert (lowering.gates_compiled, lowering.gates_reduced) == (1, -1)


def test_empty_circuit(lowering, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert lowering.compile_circuit({"name": "empty"}) == {"qubits": 0, "circuit": []}
        assert lowering.compile_circuit({"qubits": 3, "circuit": []}) == {"qubits": 3, "circuit": []}
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "Compiling 0 gates to native format..."
    assert re.fullmatch(r"Compilation complete: 0 \u2192 0 gates \(0\.0% reduction\) in \d+\.\d\dms", messages[1])
    assert (lowering.gates_compiled, lowering.gates_reduced) == (0, 0)
    assert lowering.compilation_time_ms >= 0.0 and type(lowering.compilation_time_ms) is float


def test_dispatch_names_and_pass_through(lowering, caplog):
    gpi_upper = {"gate": "GPI", "target": 0, "phase": 0.5}
    gpi_upper2 = {"gate": "GPI", "target": 0, "phase": 0.5}
    cx = {"gate": "cx", "control": 0, "target": 1}
    native = {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0], "angle": 0.3}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        out = lowering.compile_circuit({"circuit": [gpi_upper, gpi_upper2, cx, native, {}]})["circuit"]
    assert out[0] is gpi_upper and out[1] is gpi_upper2 and out[2] is cx and out[3] is native
    assert out[4] == {}
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Unsupported gate type: cx, passing through",
        "Unsupported gate type: , passing through",
    ]
    assert lowering._decompose_gate({"gate": "GPI2"}) == GateLowering([{"gate": "GPI2"}], 0.9995, 0.0)
    assert lowering._decompose_gate({"gate": "Hadamard"}) == GateLowering([{"gate": "Hadamard"}], 1.0, 0.0)
    assert lowering._decompose_gate({"gate": "CNOT"}) == lowering._decompose_cnot({})
    with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
        lowering._decompose_gate({"gate": 5})


def test_failures_leave_the_statistics(lowering):
    lowering.compile_circuit({"circuit": [{"gate": "x"}]})
    before = (lowering.gates_compiled, lowering.gates_reduced, lowering.compilation_time_ms)
    for bad, error in [
        ({"circuit": [{"gate": "x"}, 5]}, TypeError),
        ({"circuit": None}, TypeError),
        ({"circuit": [{"gate": None}]}, AttributeError),
        ({"circuit": [gpi_(0, "a"), gpi_(0, 1.0)]}, TypeError),
    ]:
        with pytest.raises(error):
            lowering.compile_circuit(bad)
    assert (lowering.gates_compiled, lowering.gates_reduced, lowering.compilation_time_ms) == before


@pytest.mark.parametrize(
    "method, args, name",
    [
        ("compile_circuit", (None,), "circuit"),
        ("compile_circuit", (collections.OrderedDict(),), "circuit"),
        ("_decompose_gate", ([],), "gate_dict"),
        ("_optimize_gate_sequence", ((),), "gates"),
        ("_try_merge_gates", ({}, None), "gate2"),
        ("_try_merge_gates", (None, {}), "gate1"),
        ("compile_circuit_v4_1", ([],), "circuit"),
        ("benchmark_compilation", ([],), "circuit"),
        ("benchmark_compilation", ({}, "3"), "num_runs"),
        ("_eliminate_swap_gates_v4_1", ((),), "gates"),
        ("_merge_rotations_advanced_v4_1", (None,), "gates"),
        ("_merge_rotation_sequence", ((),), "rotation_gates"),
        ("_get_affected_qubits", ([],), "gate"),
    ],
)
def test_argument_types(lowering, method, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        getattr(lowering, method)(*args)
    assert lowering.gates_compiled == 0


def test_constructor_flags_and_attributes():
    c = IonQNativeLowering()
    assert vars(c) == {
        "optimize_depth": True,
        "optimize_fidelity": True,
        "gates_compiled": 0,
        "gates_reduced": 0,
        "compilation_time_ms": 0.0,
    }
    assert list(vars(c)) == [
        "optimize_depth",
        "optimize_fidelity",
        "gates_compiled",
        "gates_reduced",
        "compilation_time_ms",
    ]
    c = IonQNativeLowering(0, optimize_fidelity=None)
    assert c.optimize_depth is False and c.optimize_fidelity is False
    assert IonQNativeLowering(optimize_depth=[1]).optimize_depth is True


def test_optimize_depth_off_keeps_the_list(lowering):
    gates = [gpi_(0, 1.0), gpi_(0, 1.0)]
    lowering.optimize_depth = False
    assert lowering._optimize_gate_sequence(gates) is gates
    out = lowering.compile_circuit({"circuit": [{"gate": "x"}, {"gate": "x"}]})["circuit"]
    assert out == [gpi_(0, 0.0), gpi_(0, 0.0)]
    lowering.optimize_depth = True
    assert lowering._optimize_gate_sequence(gates) == []


TWO_PI = 2 * pi


@pytest.mark.parametrize(
    "gate1, gate2, merged",
    [
        (gpi_(0, 1.0), gpi_(0, 2.0), None),
        (gpi_(0, 4.0), gpi_(0, 4.0), {}),
        (gpi_(0, pi), gpi_(0, pi), {}),
        (gpi_(0, 0.0), gpi_(0, 0.0), {}),
        (gpi_(0, 0.3), gpi_(0, 0.3 + pi), {}),
        (gpi_(0, 0.3), gpi_(0, 0.3 - 3 * pi), {}),
        (gpi_(0, TWO_PI - 1e-9), gpi_(0, 0.0), {}),
        (gpi_(0, 0.3), gpi_(0, -0.3), None),
        (gpi2_(0, 0.7), gpi2_(0, 0.7), gpi_(0, 0.7)),
        (gpi2_(0, 0.7), gpi2_(0, 0.7 - TWO_PI), gpi_(0, 0.7)),
        (gpi2_(0, 7.0), gpi2_(0, 7.0), gpi_(0, 7.0 % TWO_PI)),
        (gpi2_(0, -0.5), gpi2_(0, -0.5 + 1e-10), gpi_(0, TWO_PI - 0.5)),
        (gpi2_(0, -1e-20), gpi2_(0, -1e-20), gpi_(0, 0.0)),
        (gpi2_(0, 0.7), gpi2_(0, 0.7 + pi), {}),
        (gpi2_(0, 0.7), gpi2_(0, 0.7 - pi), {}),
        (gpi2_(0, 0.7), gpi2_(0, 0.7 + 1e-5), None),
        (gpi2_(0, 0.7), gpi2_(0, 0.7 + pi / 2), None),
        ({"gate": "gpi2", "target": 0}, {"gate": "gpi2", "target": 0, "phase": 0.0, "x": 1}, gpi_(0, 0.0)),
        (gpi_(0, 0.5), gpi2_(0, 0.5), None),
        (gpi_(0, 0.5), gpi_(1, 0.5), None),
        (g1("GPI", 0, 0.5), g1("GPI", 0, 0.5), None),
        (ms_gate(0, 1), ms_gate(0, 1), None),
        # gates that name no single target never merge, whatever their other fields
        ({"gate": "gpi", "targets": [0], "phase": 0.5}, {"gate": "gpi", "targets": [1], "phase": 0.5}, None),
        ({"gate": "gpi", "phase": 0.5}, {"gate": "gpi", "phase": 0.5}, None),
    ],
)
def test_try_merge_gates_merges_only_exact_pairs(lowering, gate1, gate2, merged):
    result = lowering._try_merge_gates(gate1, gate2)
    assert result == merged
    if merged:
        assert list(result) == ["gate", "target", "phase"] and type(result["phase"]) is float
        assert 0.0 <= result["phase"] < TWO_PI
        # The merged gate is the product of the pair.
        assert_same_unitary(matrix_unitary(1, [gate1, gate2]), matrix_unitary(1, [result]))
    elif merged == {}:
        assert_same_unitary(matrix_unitary(1, [gate1, gate2]), np.eye(2))


def test_try_merge_gates_by_keyword_and_phase_errors(lowering):
    assert lowering._try_merge_gates(gate2=gpi_(0, 1.0), gate1=gpi_(0, 1.0)) == {}
    with pytest.raises(TypeError):
        lowering._try_merge_gates(gpi_(0, "a"), gpi_(0, 1.0))


def test_adjacent_pass_makes_one_sweep(lowering):
    gates = [gpi2_(0, 0.2), gpi2_(0, 0.2), gpi_(0, 0.2), gpi_(0, 5.0), gpi_(1, 0.5)]
    assert lowering._optimize_gate_sequence(gates) == [gpi_(0, 0.2), gpi_(0, 0.2), gpi_(0, 5.0), gpi_(1, 0.5)]
    three = [gpi_(0, 1.0)] * 3
    out = lowering._optimize_gate_sequence(three)
    assert out == [gpi_(0, 1.0)] and out[0] is three[2]


def test_pipeline_reaches_overrides():
    class Tracing(IonQNativeLowering):
        seen = []

        def _decompose_gate(self, gate_dict):
            self.seen.append(gate_dict["gate"])
            return super()._decompose_gate(gate_dict)

        def _try_merge_gates(self, gate1, gate2):
            return None

    t = Tracing()
    out = t.compile_circuit({"circuit": [{"gate": "x"}, {"gate": "x"}]})
    assert Tracing.seen == ["x", "x"] and len(out["circuit"]) == 2


# ------------------------------------------------------------------ v4.1 passes


def test_v4_1_off_returns_the_compiled_circuit(lowering, caplog, monkeypatch):
    results = []
    original = IonQNativeLowering.compile_circuit

    def spy(self, circuit):
        results.append(original(self, circuit))
        return results[-1]

    monkeypatch.setattr(IonQNativeLowering, "compile_circuit", spy)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        for flag in (False, None, 0):
            assert lowering.compile_circuit_v4_1({"circuit": [{"gate": "h"}]}, flag) is results[-1]
        assert lowering.compile_circuit_v4_1({"circuit": [{"gate": "h"}]}, enable_advanced_opts=[]) is results[-1]
    assert not any(r.getMessage().startswith("v4.1") for r in caplog.records)


def test_v4_1_log_line_and_empty_input(lowering, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert lowering.compile_circuit_v4_1({}) == {"qubits": 0, "circuit": []}
        lowering.compile_circuit_v4_1({"qubits": 2, "circuit": [{"gate": "cnot"}, {"gate": "x"}]})
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("v4.1")]
    assert re.fullmatch(r"v4\.1 Enhanced compilation: 0 \u2192 0 gates in \d+\.\d\dms", lines[0])
    assert re.fullmatch(r"v4\.1 Enhanced compilation: 2 \u2192 6 gates in \d+\.\d\dms", lines[1])
    assert lowering.gates_compiled == 2


def test_v4_1_lowers_swaps_before_relabelling(lowering):
    source = [{"gate": "SWAP", "targets": [0, 1]}, {"gate": "x", "target": 0}]
    out = lowering.compile_circuit_v4_1({"qubits": 2, "circuit": source})["circuit"]
    assert sum(g["gate"] == "ms" for g in out) == 3
    assert_lowered(2, [{"gate": "swap", "targets": [0, 1]}, {"gate": "x", "target": 0}], out)


def test_swap_elimination_relabels_later_gates(lowering, caplog):
    s01 = {"gate": "swap", "control": 0, "target": 1}
    g = {"gate": "gpi", "target": 0, "phase": 0.5}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        out = lowering._eliminate_swap_gates_v4_1([s01, g])
    assert out == [{"gate": "gpi", "target": 1, "phase": 0.5}] and g["target"] == 0
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["Eliminated SWAP(0, 1) via mapping"]
    probe = [{"gate": "ms", "control": 0, "target": 1, "targets": (0, 1, 2)}]
    assert lowering._eliminate_swap_gates_v4_1([s01, dict(s01)] + probe) == [
        {"gate": "ms", "control": 0, "target": 1, "targets": [0, 1, 2]}
    ]
    s12 = {"gate": "Swap", "control": 1, "target": 2}
    assert lowering._eliminate_swap_gates_v4_1([s01, s12] + probe)[0]["targets"] == [1, 2, 0]
    kept = {"gate": "x", "targets": [0], "extra": [1]}
    out = lowering._eliminate_swap_gates_v4_1([kept])
    assert out == [kept] and out[0] is not kept and out[0]["extra"] is kept["extra"]
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        out = lowering._eliminate_swap_gates_v4_1(
            [{"gate": "swap", "targets": [0, 1]}, {"gate": "swap", "control": 0}, g]
        )
    assert out == [g] and not caplog.records


def test_get_affected_qubits(lowering):
    assert lowering._get_affected_qubits({"targets": (3, 4), "control": 1, "target": 2}) == [2, 1, 3, 4]
    assert lowering._get_affected_qubits({"target": None}) == [None]
    assert lowering._get_affected_qubits({"gate": "ms"}) == []


@pytest.mark.parametrize(
    "run, expected",
    [
        ([gpi_(0, 0.5), gpi_(0, 0.7)], [gpi_(0, 0.5), gpi_(0, 0.7)]),
        ([gpi_(0, -0.5), gpi_(0, -0.5)], []),
        ([gpi_(0, 0.0), gpi2_(0, 0.5)], [gpi_(0, 0.0), gpi2_(0, 0.5)]),
        ([gpi2_(0, 0.4), gpi2_(0, 0.4), gpi_(0, 0.4)], []),
        ([gpi2_(0, 0.4), gpi2_(0, 0.4), gpi_(0, 0.9)], [gpi_(0, 0.4), gpi_(0, 0.9)]),
        ([gpi_(0, 1.0), gpi2_(0, 0.3), gpi2_(0, 0.3 + pi), gpi_(0, 1.0 + pi)], []),
        ([gpi_(0, 1.0), gpi2_(0, 0.3), gpi_(0, 2.0)], [gpi_(0, 1.0), gpi2_(0, 0.3), gpi_(0, 2.0)]),
        ([gpi2_(0, -1e-20), gpi2_(0, -1e-20), gpi_(0, 1.0)], [gpi_(0, 0.0), gpi_(0, 1.0)]),
        ([g1("GPI", 0, 0.5), g1("gpi", 0, 0.5)], [g1("GPI", 0, 0.5), g1("gpi", 0, 0.5)]),
        ([g1("GPI2", 0, 0.5), g1("GPI2", 0, 0.5)], [g1("GPI", 0, 0.5)]),
    ],
)
def test_rotation_runs_combine_exactly(lowering, run, expected):
    out = lowering._merge_rotation_sequence(run)
    assert out == expected
    assert all(x is not y for x in out for y in run)
    assert_same_unitary(matrix_unitary(1, run), matrix_unitary(1, out))


def test_rotation_sequence_keeps_shallow_copies(lowering):
    one = [gpi_(0, 7.0)]
    assert lowering._merge_rotation_sequence(one) is one and one == [gpi_(0, 7.0)]
    zero = [gpi_(0, 0.0)]
    assert lowering._merge_rotation_sequence(zero) is zero
    assert lowering._merge_rotation_sequence([]) == []
    run = [{"gate": "gpi", "target": 0, "phase": 0.2, "note": [1]}, gpi2_(0, 0.1)]
    out = lowering._merge_rotation_sequence(run)
    assert out == run and out[0]["note"] is run[0]["note"]
    with pytest.raises(KeyError):
        lowering._merge_rotation_sequence([{"target": 0}, gpi_(0, 1.0)])


def test_rotation_merging_holds_and_flushes(lowering):
    a, b = gpi_(0, 0.1), gpi_(1, 0.2)
    m = {"gate": "ms", "targets": [0, 2]}
    out = lowering._merge_rotations_advanced_v4_1([a, b, m])
    assert out == [a, m, b] and out[0] is a and out[2] is b
    late = [gpi_(2, 0.1), gpi_(0, 0.3)]
    assert lowering._merge_rotations_advanced_v4_1(late) == [gpi_(0, 0.3), gpi_(2, 0.1)]
    untargeted = {"gate": "gpi", "targets": [0], "phase": 0.4}
    assert lowering._merge_rotations_advanced_v4_1([a, untargeted, gpi_(0, 0.1)]) == [a, untargeted, gpi_(0, 0.1)]
    empty = []
    assert lowering._merge_rotations_advanced_v4_1(empty) is empty
    gates = [gpi_(0, 1.0), gpi_(1, 0.5), gpi_(0, 1.0), m, gpi2_(1, 0.5), gpi2_(1, 0.5)]
    assert lowering._merge_rotations_advanced_v4_1(gates) == [m]
    assert lowering._reorder_commuting_gates_v4_1(gates) is gates
    with pytest.raises(TypeError):
        lowering._merge_rotations_advanced_v4_1([gpi_(0, 1.0), gpi_("a", 1.0)])


def test_v4_1_passes_are_reached_through_the_instance():
    class Custom(IonQNativeLowering):
        def _merge_rotation_sequence(self, rotation_gates):
            return [{"gate": "held", "n": len(rotation_gates)}]

        def _reorder_commuting_gates_v4_1(self, gates):
            return gates[::-1]

    out = Custom().compile_circuit_v4_1({"circuit": [{"gate": "x", "target": 0}, {"gate": "h", "target": 1}]})
    assert out["circuit"] == [{"gate": "held", "n": 2}, {"gate": "held", "n": 1}]


# ------------------------------------------------------------------ benchmark and demonstration


def test_benchmark_compilation(lowering):
    circuit = {
        "qubits": 2,
        "circuit": [{"gate": "h"}, {"gate": "cnot"}, {"gate": "x", "target": 1}, {"gate": "x", "target": 1}],
    }
    result = lowering.benchmark_compilation(circuit, 1)
    assert list(result) == ["v3.4", "v4.1", "improvement"]
    assert list(result["v3.4"]) == list(result["v4.1"]) == ["avg_time_ms", "std_time_ms", "gate_count"]
    assert list(result["improvement"]) == ["time_speedup", "gate_reduction"]
    assert result["v3.4"]["std_time_ms"] == result["v4.1"]["std_time_ms"] == 0.0
    assert result["v3.4"]["gate_count"] == len(lowering.compile_circuit(circuit)["circuit"])
    assert result["v4.1"]["gate_count"] == len(lowering.compile_circuit_v4_1(circuit)["circuit"])
    assert result["improvement"]["gate_reduction"] == result["v3.4"]["gate_count"] - result["v4.1"]["gate_count"]
    assert result["improvement"]["time_speedup"] == pytest.approx(
        result["v3.4"]["avg_time_ms"] / result["v4.1"]["avg_time_ms"]
    )
    lowering.gates_compiled = 0
    lowering.benchmark_compilation(circuit, 2.7)
    assert lowering.gates_compiled == 4 * 4
    lowering.benchmark_compilation(circuit)
    assert lowering.gates_compiled == 4 * 4 + 4 * 20


@pytest.mark.parametrize("runs", [0, -3, 0.9])
def test_benchmark_needs_a_run(lowering, runs):
    with pytest.raises(ValueError, match="^num_runs must be at least 1$"):
        lowering.benchmark_compilation({"circuit": [{"gate": "h"}]}, runs)
    assert lowering.gates_compiled == 0


@pytest.mark.parametrize("v41_steps, speedup", [([0.002, 0.006], 0.5), ([0.0, 0.0], math.inf)])
def test_benchmark_times_by_the_wall_clock(monkeypatch, v41_steps, speedup):
    import time

    clock = [100.0]
    steps = [0.001, 0.003] + v41_steps

    class Timed(IonQNativeLowering):
        def compile_circuit(self, circuit):
            clock[0] += steps.pop(0) if steps else 0.0
            return {"circuit": [1, 2, 3]}

        def compile_circuit_v4_1(self, circuit, enable_advanced_opts=True):
            clock[0] += steps.pop(0) if steps else 0.0
            return {"circuit": [1]}

    monkeypatch.setattr(time, "time", lambda: clock[0])
    result = Timed().benchmark_compilation({}, 2)
    assert result["v3.4"] == {"avg_time_ms": pytest.approx(2.0), "std_time_ms": pytest.approx(1.0), "gate_count": 3}
    assert result["v4.1"]["gate_count"] == 1 and result["improvement"]["gate_reduction"] == 2
    assert result["improvement"]["time_speedup"] == pytest.approx(speedup)
    monkeypatch.setattr(time, "time", lambda: 0.0)
    assert math.isnan(Timed().benchmark_compilation({}, 1)["improvement"]["time_speedup"])


def test_demonstration(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        nl._main()
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    i = lines.index("Original circuit:")
    assert lines[i + 1] == "  Gates: 6" and lines[i + 2] == "Native circuit:"
    n = int(lines[i + 3].removeprefix("  Gates: "))
    assert lines[i + 4] == "Native gates:"
    gates = lines[i + 5 : i + 5 + n]
    assert gates[0].startswith("  0: {'gate': ")
    assert lines[i + 5 + n] == "Compilation statistics:"
    assert re.fullmatch(r"  Gate reduction: -?\d+\.\d%", lines[i + 6 + n])
    assert re.fullmatch(r"  Compilation time: \d+\.\d\dms per gate", lines[i + 7 + n])


@pytest.mark.parametrize("seed", range(4))
def test_v4_1_equals_its_passes_run_one_by_one(lowering, seed):
    source = random_source(seed, 4, count=40)
    source += [
        {"gate": "gpi", "target": 1, "phase": 0.2, "targets": [1], "note": [0]},
        {"gate": "GPI2", "target": 1, "phase": 0.2},
        {"gate": "GPI2", "target": 1, "phase": 0.2},
    ]
    circuit = {"qubits": 4, "circuit": source}
    expected = lowering._reorder_commuting_gates_v4_1(
        lowering._merge_rotations_advanced_v4_1(
            lowering._eliminate_swap_gates_v4_1(lowering.compile_circuit(circuit)["circuit"])
        )
    )
    out = lowering.compile_circuit_v4_1(circuit)["circuit"]
    assert out == expected
    assert [list(g) for g in out] == [list(g) for g in expected]
    inputs = {id(g) for g in source}
    assert not any(id(g) in inputs for g in out)
    shared = {id(v) for g in source for k, v in g.items() if k == "targets"}
    assert not any(id(g.get("targets")) in shared for g in out)
    notes = [g["note"] for g in out if "note" in g]
    assert all(n is source[-3]["note"] for n in notes)


def test_v4_1_through_replaced_lowering_and_merging():
    class Replaced(IonQNativeLowering):
        def _decompose_gate(self, gate_dict):
            return IonQNativeLowering._decompose_gate(self, gate_dict)

    class ReplacedMerge(IonQNativeLowering):
        def _try_merge_gates(self, gate1, gate2):
            return IonQNativeLowering._try_merge_gates(self, gate1, gate2)

    for seed in range(3):
        source = random_source(seed, 3)
        circuit = {"qubits": 3, "circuit": source}
        reference = IonQNativeLowering().compile_circuit_v4_1(circuit)
        for cls in (Replaced, ReplacedMerge):
            assert cls().compile_circuit_v4_1(circuit) == reference
