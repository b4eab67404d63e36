"""Commutation rules, the analyzer and commutation-based reordering."""

import dataclasses
import itertools
import json
import math
import pathlib

import numpy as np
import pytest

from builders.controlled_circuits import case_params, equivalent, imported
from circuit_checks import circuit, equal_up_to_phase, kinds, qiskit_operator, random_circuit, snapshot, unitary
from korvane.core import Gate, UnifiedCircuit
from korvane.core import GateType as G
from korvane.optimization import commutation as cm

DISJOINT, SAME, ALGEBRAIC, NONE = (
    "Disjoint qubit sets",
    "Same gate type on same qubits",
    "Gates commute algebraically",
    "Gates do not commute",
)


def gate(gate_type, targets, angle=None, controls=None, phi=None):
    parameters = {}
    if angle is not None:
        parameters["angle"] = angle
    if phi is not None:
        parameters["phi"] = phi
    g = Gate(gate_type, targets=list(targets), parameters=parameters)
    g.controls = controls
    return g


CAN_COMMUTE_CASES = [
    ("disjoint", gate(G.H, [0]), gate(G.X, [1]), True, DISJOINT),
    ("rx_angles", gate(G.RX, [0], 0.1), gate(G.RX, [0], 2.0), True, SAME),
    ("z_s", gate(G.Z, [0]), gate(G.S, [0]), True, ALGEBRAIC),
    ("rz_cz", gate(G.RZ, [0], 0.3), gate(G.CZ, [0, 1]), False, NONE),
    ("cz_reversed", gate(G.CZ, [0, 1]), gate(G.CZ, [1, 0]), True, SAME),
    ("cnot_z_control", gate(G.CNOT, [0, 1]), gate(G.Z, [0]), True, ALGEBRAIC),
    ("z_control_cnot", gate(G.Z, [0]), gate(G.CNOT, [0, 1]), True, ALGEBRAIC),
    ("cnot_z_target", gate(G.CNOT, [0, 1]), gate(G.Z, [1]), False, NONE),
    ("cnot_equal", gate(G.CNOT, [0, 1]), gate(G.CNOT, [0, 1]), True, SAME),
    ("cnot_shared_target", gate(G.CNOT, [0, 1]), gate(G.CNOT, [2, 1]), False, NONE),
    ("cnot_shared_control", gate(G.CNOT, [0, 1]), gate(G.CNOT, [0, 2]), False, NONE),
    ("controlled_x", gate(G.X, [0], controls=[1]), gate(G.X, [0]), True, SAME),
    ("controlled_h", gate(G.H, [0], controls=[1]), gate(G.H, [0]), False, NONE),
    ("controls_overlap", gate(G.H, [0], controls=[1]), gate(G.X, [1]), False, NONE),
    ("swap_swap", gate(G.SWAP, [0, 1]), gate(G.SWAP, [0, 1]), False, NONE),
    ("h_x", gate(G.H, [0]), gate(G.X, [0]), False, NONE),
    ("no_targets", gate(G.H, []), gate(G.X, [0]), True, DISJOINT),
    ("gpi_phases", gate(G.GPI, [0], phi=0.0), gate(G.GPI, [0], phi=math.pi / 2), False, NONE),
    ("gpi_same_phase", gate(G.GPI, [0], phi=0.25), gate(G.GPI, [0], phi=0.25), True, SAME),
    ("gpi2_phases", gate(G.GPI2, [0], phi=0.0), gate(G.GPI2, [0], phi=math.pi / 2), False, NONE),
    ("gpi_missing_phase", gate(G.GPI, [0]), gate(G.GPI, [0]), False, NONE),
    ("ms_same", gate(G.MS, [0], angle=0.1), gate(G.MS, [0], angle=0.2), False, NONE),
]


@pytest.mark.parametrize("name, a, b, expected, reason", CAN_COMMUTE_CASES, ids=[c[0] for c in CAN_COMMUTE_CASES])
def test_can_commute_table(name, a, b, expected, reason):
    assert cm.can_commute(a, b) is expected
    assert cm.can_commute(gate2=a, gate1=b) is expected
    analyzer = cm.CommutationAnalyzer(UnifiedCircuit(n_qubits=3))
    assert analyzer._get_commutation_reason(a, b, expected) == reason


def test_reason_texts_follow_their_own_tests():
    a = cm.CommutationAnalyzer(UnifiedCircuit(n_qubits=2))
    assert a._get_commutation_reason(gate(G.CZ, [0, 1]), gate(G.CZ, [1, 2]), 1) == SAME
    assert a._get_commutation_reason(gate(G.H, [0], controls=[1]), gate(G.X, [1]), True) == DISJOINT
    assert a._get_commutation_reason(gate(G.H, [0]), gate(G.H, [1]), []) == NONE


def test_relation_record():
    assert dataclasses.is_dataclass(cm.CommutationRelation)
    assert cm.CommutationRelation.__doc__.startswith("Whether the gates")
    assert cm.CommutationRelation(0, 1, True).reason == ""


# -------------------------------------------------------------- soundness


def pool():
    out = []
    for q in range(3):
        for t in (G.H, G.X, G.Y, G.Z, G.S, G.T, G.SX):
            out.append(gate(t, [q]))
        for t in (G.RX, G.RY, G.RZ):
            out += [gate(t, [q], 0.3), gate(t, [q], 1.1)]
        for t in (G.GPI, G.GPI2):
            out += [gate(t, [q], phi=0.0), gate(t, [q], phi=math.pi / 2), gate(t, [q], phi=0.7)]
    for a, b in itertools.permutations(range(3), 2):
        out += [
            gate(G.CNOT, [a, b]),
            gate(G.CZ, [a, b]),
            gate(G.SWAP, [a, b]),
            gate(G.X, [b], controls=[a]),
            gate(G.H, [b], controls=[a]),
            gate(G.Y, [b], controls=[a]),
            gate(G.Z, [b], controls=[a]),
            gate(G.S, [b], controls=[a]),
            gate(G.RZ, [b], 0.4, controls=[a]),
        ]
    for a, b, c in itertools.permutations(range(3)):
        out += [
            gate(G.CNOT, [a, b], controls=[c]),
            gate(G.X, [c], controls=[a, b]),
            gate(G.Z, [c], controls=[a, b]),
            gate(G.CZ, [a, b], controls=[c]),
        ]
    return out


def qubits(g):
    return set(g.targets) | set(g.controls or [])


def matrix(g):
    c = UnifiedCircuit(n_qubits=3)
    c.gates.append(g)
    return unitary(c)


def qiskit_op(g):
    from qiskit.circuit.library import (
        CXGate,
        CZGate,
        HGate,
        RXGate,
        RYGate,
        RZGate,
        SGate,
        SwapGate,
        SXGate,
        TGate,
        UnitaryGate,
        XGate,
        YGate,
        ZGate,
    )

    simple = {
        G.H: HGate,
        G.X: XGate,
        G.Y: YGate,
        G.Z: ZGate,
        G.S: SGate,
        G.T: TGate,
        G.SX: SXGate,
        G.CNOT: CXGate,
        G.CZ: CZGate,
        G.SWAP: SwapGate,
    }
    if g.gate_type in (G.RX, G.RY, G.RZ):
        op = {G.RX: RXGate, G.RY: RYGate, G.RZ: RZGate}[g.gate_type](g.parameters["angle"])
    elif g.gate_type in (G.GPI, G.GPI2):
        c = UnifiedCircuit(n_qubits=1)
        c.gates.append(gate(g.gate_type, [0], phi=g.parameters["phi"]))
        op = UnitaryGate(unitary(c))
    else:
        op = simple[g.gate_type]()
    if g.controls:
        return op.control(len(g.controls)), list(g.controls) + list(g.targets)
    return op, list(g.targets)


def test_true_answers_are_sound():
    from qiskit.circuit.commutation_checker import CommutationChecker

    checker = CommutationChecker()
    gates = pool()
    mats = [matrix(g) for g in gates]
    true_answers = 0
    for (i, a), (j, b) in itertools.product(enumerate(gates), repeat=2):
        if not qubits(a) & qubits(b) or not cm.can_commute(a, b):
            continue
        true_answers += 1
        assert np.linalg.norm(mats[i] @ mats[j] - mats[j] @ mats[i]) < 1e-12, (a, b)
        (op1, q1), (op2, q2) = qiskit_op(a), qiskit_op(b)
        assert checker.commute(op1, q1, [], op2, q2, []), (a, b)
    assert true_answers > 100


# ---------------------------------------------------------------- analyzer


def test_analyze_pairs_and_cache():
    c = circuit(3, (G.H, [0]), (G.X, [1]), (G.X, [0]))
    a = cm.CommutationAnalyzer(c)
    relations = a.analyze()
    assert [(r.gate1_idx, r.gate2_idx, r.commute, r.reason) for r in relations] == [
        (0, 1, True, DISJOINT),
        (0, 2, False, NONE),
        (1, 2, True, DISJOINT),
    ]
    assert a._commutation_cache == {(0, 1): True, (0, 2): False, (1, 2): True}
    assert cm.CommutationAnalyzer(UnifiedCircuit(n_qubits=1)).analyze() == []
    assert cm.CommutationAnalyzer(circuit(1, (G.H, [0]))).analyze() == []


def test_check_commutation_is_cached_by_unordered_key(monkeypatch):
    c = circuit(2, *[(G.H, [k % 2]) for k in range(6)])
    calls = []
    original = cm.can_commute

    def spy(g1, g2):
        calls.append((g1, g2))
        return original(g1, g2)

    monkeypatch.setattr(cm, "can_commute", spy)
    a = cm.CommutationAnalyzer(c)
    assert a.check_commutation(2, 5) is True
    assert a.check_commutation(5, 2) is True
    assert calls == [(c.gates[2], c.gates[5])]
    a.analyze()
    assert len(calls) == 15  # every other pair once, through the module attribute
    c.gates[5] = Gate(G.X, targets=[0])
    assert a.check_commutation(2, 5) is True  # stale: nothing invalidates the cache
    assert a.check_commutation(-1, 2) is False and (-1, 2) in a._commutation_cache


def test_check_commutation_positions():
    a = cm.CommutationAnalyzer(circuit(2, (G.H, [0]), (G.X, [1])))
    assert a.check_commutation(0.9, 1.7) is True
    with pytest.raises(IndexError):
        a.check_commutation(0, 2)
    with pytest.raises(TypeError):
        a.check_commutation("0", 1)
    assert a._commutation_cache == {(0, 1): True}


@pytest.mark.parametrize(
    "gate_idx, direction, expected",
    [
        (0, "forward", [1, 2, 3]),
        (3, "forward", []),
        (4, "forward", []),
        (9, "forward", []),
        (3, "backward", [2, 1, 0]),
        (4, "backward", []),
        (0, "backward", []),
        (3, "sideways", [2, 1, 0]),
        (2, "forward", [3]),
    ],
)
def test_find_commuting_window(gate_idx, direction, expected):
    c = circuit(3, (G.Z, [0]), (G.X, [1]), (G.S, [0]), (G.T, [0]), (G.H, [0]))
    assert cm.CommutationAnalyzer(c).find_commuting_window(gate_idx, direction) == expected


def test_find_commuting_window_errors():
    a = cm.CommutationAnalyzer(circuit(1, (G.Z, [0])))
    with pytest.raises(IndexError):
        a.find_commuting_window(5, "backward")
    with pytest.raises(TypeError):
        a.find_commuting_window(0, 1)


# ------------------------------------------------------------- reordering


def test_commute_gates_exchanges():
    c = circuit(3, (G.H, [0]), (G.X, [1]), (G.Z, [2]))
    before = snapshot(c)
    out = cm.commute_gates(c, 0, 2)
    assert kinds(out) == [(G.Z, [2], None), (G.X, [1], None), (G.H, [0], None)]
    assert out.gates[0].targets is c.gates[2].targets and snapshot(c) == before
    assert kinds(cm.commute_gates(c, 0, -1)) == kinds(out)
    assert kinds(cm.commute_gates(c, 1, 1)) == kinds(c)


@pytest.mark.parametrize(
    "gates, i, j, error, message",
    [
        ([(G.H, [0]), (G.X, [0])], 0, 1, ValueError, "Gates at indices 0 and 1 do not commute"),
        ([(G.H, [0]), (G.X, [0])], 0, -1, ValueError, "Gates at indices 0 and -1 do not commute"),
        ([(G.Z, [0]), (G.H, [0]), (G.S, [0])], 0, 2, ValueError, "Gates at indices 0 and 2 do not commute"),
        ([(G.SWAP, [0, 1])], 0, 0, ValueError, "Gates at indices 0 and 0 do not commute"),
        ([(G.H, [0]), (G.X, [1])], 0, 2, IndexError, "out of range"),
    ],
)
def test_commute_gates_refuses(gates, i, j, error, message):
    with pytest.raises(error, match=message):
        cm.commute_gates(circuit(2, *gates), i, j)


@pytest.mark.parametrize(
    "gates, goal, expected",
    [
        ([(G.Z, [0]), (G.H, [0]), (G.X, [1])], "depth", [0, 2, 1]),
        ([(G.CNOT, [0, 1]), (G.CNOT, [0, 1]), (G.H, [2])], "depth", [0, 1, 2]),
        ([(G.Z, [0]), (G.H, [0]), (G.S, [0])], "depth", [0, 1, 2]),
        ([(G.Z, [0]), (G.H, [0]), (G.X, [1])], "gate_count", [0, 1, 2]),
        ([(G.Z, [0]), (G.H, [0]), (G.X, [1])], "locality", [0, 1, 2]),
        ([(G.Z, [0]), (G.H, [0]), (G.X, [1])], "anything", [0, 1, 2]),
    ],
)
def test_reorder_table(gates, goal, expected):
    c = circuit(3, *gates)
    c.gates[0].controls = []
    out = cm.reorder_commuting_gates(c, goal)
    assert kinds(out) == [kinds(c)[k] for k in expected]
    assert all(g.controls is None for g in out.gates)


def test_reorder_arguments():
    c = UnifiedCircuit(n_qubits=2)
    assert cm.reorder_commuting_gates(c).n_qubits == 2 and cm.reorder_commuting_gates(c) is not c
    with pytest.raises(TypeError):
        cm.reorder_commuting_gates(c, None)


POOL = [G.H, G.X, G.Z, G.S, G.T, G.RX, G.RZ]


def reorder_case(seed):
    """A seeded circuit of few qubits and every type the rules name, so that commuting runs, GPI phases, SWAP,
    MS and TOFFOLI gates meet; seeds 6 and 13 put the qubits at 62 and up (past a 64-bit mask of the
    first qubits), 20 to 23 are long."""
    rng = np.random.default_rng(seed)
    n = (2, 3, 4, 6)[seed % 4]
    offset = 62 if seed % 7 == 6 else 0
    one = [G.H, G.X, G.Y, G.Z, G.S, G.T, G.SX, G.RX, G.RY, G.RZ, G.GPI, G.GPI2]
    c = UnifiedCircuit(n_qubits=n + offset)
    for _ in range(20 + 23 * (seed % 9) + (600 if seed >= 20 else 0)):
        r = rng.random()
        if n > 2 and r < 0.05:
            gate_type, width = G.TOFFOLI, 3
        elif r < 0.35:
            gate_type, width = [G.CNOT, G.CZ, G.CNOT, G.CZ, G.SWAP, G.MS][rng.integers(6)], 2
        else:
            gate_type, width = one[rng.integers(len(one))], 1
        targets = [offset + int(q) for q in rng.choice(n, width, replace=False)]
        parameters = None
        if gate_type in (G.RX, G.RY, G.RZ, G.MS):
            parameters = {"angle": float(rng.choice([0.5, -0.5, 1.0]))}
        elif gate_type in (G.GPI, G.GPI2):
            parameters = {"phi": float(rng.choice([0.0, 0.25, np.pi / 2]))}
        c.add_gate(gate_type, targets=targets, parameters=parameters)
    return c


RECORDED_ORDERS = pathlib.Path(__file__).with_name("reorder_orders.json")


@pytest.fixture(scope="module")
def recorded_orders():
    return json.loads(RECORDED_ORDERS.read_text())


@pytest.mark.parametrize("seed", range(24))
def test_reordering_keeps_its_recorded_orders(seed, recorded_orders):
    """Gate for gate the orders an earlier, pairwise implementation gave for these circuits."""
    c = reorder_case(seed)
    for goal in ("depth", "gate_count"):
        out = cm.reorder_commuting_gates(c, goal)
        expected = [c.gates[i] for i in recorded_orders[str(seed)][goal]]
        assert [(g.gate_type, g.targets, g.parameters) for g in out.gates] == [
            (g.gate_type, g.targets, g.parameters) for g in expected
        ]


@pytest.mark.parametrize("seed", [6, 13, 22, 23])
def test_rounds_give_the_pairwise_groups(seed, monkeypatch):
    """The native rounds against the pairwise scan a replaced can_commute takes, controls added to some gates."""
    c = reorder_case(seed)
    rng = np.random.default_rng(seed)
    for g in c.gates:
        free = sorted(set(range(c.n_qubits - 4, c.n_qubits)) - set(g.targets))
        if free and rng.random() < 0.3:
            g.controls = [int(rng.choice(free))]
    by_rounds = cm.reorder_commuting_gates(c, "depth")
    original = cm.can_commute
    monkeypatch.setattr(cm, "can_commute", lambda a, b: original(a, b))
    pairwise = cm.reorder_commuting_gates(c, "depth")
    assert [(g.gate_type, g.targets, g.controls, g.parameters) for g in by_rounds.gates] == [
        (g.gate_type, g.targets, g.controls, g.parameters) for g in pairwise.gates
    ]


@pytest.mark.parametrize("make", case_params())
def test_reordering_keeps_controlled_circuits(make):
    qc = make()
    assert equivalent(cm.reorder_commuting_gates(imported(qc), "depth"), qc)


@pytest.mark.parametrize("seed", range(6))
def test_reordering_keeps_random_controlled_circuits(seed):
    """Controlled forms of the gates the rules name, controls and targets overlapping often."""
    rng = np.random.default_rng(700 + seed)
    c = UnifiedCircuit(n_qubits=4)
    types = [G.X, G.Y, G.Z, G.S, G.T, G.RZ, G.H, G.CNOT, G.CZ]
    for _ in range(40):
        gate_type = types[rng.integers(len(types))]
        width = 2 if gate_type in (G.CNOT, G.CZ) else 1
        qubits = [int(q) for q in rng.choice(4, width + int(rng.integers(0, 3)), replace=False)]
        c.add_gate(
            gate_type,
            targets=qubits[:width],
            controls=qubits[width:] or None,
            parameters={"angle": 0.7} if gate_type == G.RZ else None,
        )
    out = cm.reorder_commuting_gates(c, "depth")
    assert any(g.controls for g in out.gates)
    assert equal_up_to_phase(unitary(c), unitary(out))


@pytest.mark.parametrize("seed", range(8))
def test_reordering_keeps_the_unitary(seed):
    rng = np.random.default_rng(300 + seed)
    c = random_circuit(rng, 3, 20, one_qubit=POOL, two_qubit=(G.CNOT, G.CZ))
    out = cm.reorder_commuting_gates(c, "depth")
    assert equal_up_to_phase(unitary(c), unitary(out))
    assert qiskit_operator(c).equiv(qiskit_operator(out))
    n = len(c.gates)
    for i, j in [tuple(rng.choice(n, 2, replace=False)) for _ in range(10)]:
        try:
            moved = cm.commute_gates(c, int(i), int(j))
        except ValueError:
            continue
        assert equal_up_to_phase(unitary(c), unitary(moved))


# Ctrl-C: each call would run for seconds (numpy-int qubits take the pairwise "depth" groups); SIGINT comes
# half a second in and must stop it within a second, the analyzer answering in full afterwards.
CTRL_C_SCRIPT = """
import numpy as np
from builders.interrupts import seconds_to_stop
from korvane.core import GateType, UnifiedCircuit
from korvane.optimization import commutation as cm

def mixed(n_gates, qubit=int):
    rng = np.random.default_rng(0)
    c = UnifiedCircuit(8)
    for k in range(n_gates):
        q = int(rng.integers(8))
        if k % 3 == 0:
            c.add_gate(GateType.CNOT, [qubit(q), qubit((q + 1) % 8)])
        else:
            c.add_gate([GateType.H, GateType.RZ][k % 3 - 1], [qubit(q)], {"angle": 0.1} if k % 3 == 2 else None)
    return c

analyzer = cm.CommutationAnalyzer(mixed(1500))
numpy_qubits = mixed(4000, np.int64)
print("analyze", seconds_to_stop(analyzer.analyze, 0.5))
print("reorder", seconds_to_stop(lambda: cm.reorder_commuting_gates(numpy_qubits), 0.5))
gates = analyzer.circuit.gates
cached = all(v == cm.can_commute(gates[i], gates[j]) for (i, j), v in analyzer._commutation_cache.items())
records = analyzer.analyze()
whole = len(records) == 1500 * 1499 // 2 and all(
    r.commute == cm.can_commute(gates[r.gate1_idx], gates[r.gate2_idx]) for r in records[::997])
print("after", cached, whole)
"""


def test_ctrl_c_stops_the_quadratic_passes():
    from builders.isolated import run_isolated

    outcome = run_isolated(CTRL_C_SCRIPT, timeout=180, memory=3 << 30)
    assert outcome.returncode == 0, outcome.describe()
    lines = dict(line.split(" ", 1) for line in outcome.stdout.splitlines())
    for name in ("analyze", "reorder"):
        assert lines[name] != "None" and float(lines[name]) < 1.0, outcome.stdout
    assert lines["after"] == "True True", outcome.stdout
