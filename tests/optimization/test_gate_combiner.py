"""Fusion finding and application."""

import dataclasses
import time

import numpy as np
import pytest

from circuit_checks import circuit, equal_up_to_phase, kinds, qiskit_operator, random_circuit, snapshot, unitary
from korvane.core import Gate, Parameter, UnifiedCircuit
from korvane.core import GateType as G
from korvane.optimization import gate_combiner as gc

INVERSE = "Cancel inverse gates"


def single(n):
    return f"Fuse {n} single-qubit gates"


def rotations(n, t):
    return f"Combine {n} {t} rotations"


def rec(start, end, types, qubits, description, savings):
    return gc.FusionOpportunity(start, end, types, qubits, description, savings)


def with_controls(gate_type, targets, controls):
    g = Gate(gate_type, targets=targets)
    g.controls = controls
    return g


FINDER_CASES = [
    ("empty", [], []),
    ("one_gate", [(G.X, [0])], []),
    ("xx", [(G.X, [0]), (G.X, [0])], [rec(0, 1, [G.X, G.X], [0], INVERSE, 2)]),
    ("hhh", [(G.H, [0])] * 3, [rec(0, 1, [G.H, G.H], [0], INVERSE, 2)]),
    ("x_x1_x", [(G.X, [0]), (G.X, [1]), (G.X, [0])], [rec(0, 2, [G.X, G.X], [0], single(2), 1)]),
    ("rz3", [(G.RZ, [0], 0.1)] * 3, [rec(0, 2, [G.RZ] * 3, [0], rotations(3, G.RZ), 2)]),
    ("rx_ry", [(G.RX, [0], 0.1), (G.RY, [0], 0.2)], [rec(0, 1, [G.RX, G.RY], [0], single(2), 1)]),
    (
        "rz_rz_h",
        [(G.RZ, [0], 0.1), (G.RZ, [0], 0.2), (G.H, [0])],
        [rec(0, 1, [G.RZ, G.RZ], [0], rotations(2, G.RZ), 1)],
    ),
    ("h_rz_rz", [(G.H, [0]), (G.RZ, [0], 0.1), (G.RZ, [0], 0.2)], [rec(0, 2, [G.H, G.RZ, G.RZ], [0], single(3), 2)]),
    (
        "rz_nested",
        [(G.RZ, [0], 0.1), (G.RZ, [1], 0.2), (G.RZ, [1], 0.3), (G.RZ, [0], 0.4)],
        [rec(0, 3, [G.RZ, G.RZ], [0], rotations(2, G.RZ), 1)],
    ),
    ("cnot_blocks", [(G.RZ, [0], 0.1), (G.CNOT, [1, 0]), (G.RZ, [0], 0.2)], []),
    ("cnot_pair", [(G.CNOT, [0, 1]), (G.CNOT, [0, 1])], [rec(0, 1, [G.CNOT, G.CNOT], [0, 1], INVERSE, 2)]),
    ("cnot_reversed", [(G.CNOT, [0, 1]), (G.CNOT, [1, 0])], []),
    ("swap_reversed", [(G.SWAP, [0, 1]), (G.SWAP, [1, 0])], []),
    ("rx_twice", [(G.RX, [0], 0.1), (G.RX, [0], 0.2)], [rec(0, 1, [G.RX, G.RX], [0], rotations(2, G.RX), 1)]),
]


@pytest.mark.parametrize("name, gates, expected", FINDER_CASES, ids=[c[0] for c in FINDER_CASES])
def test_finder_table(name, gates, expected):
    c = circuit(3, *gates)
    before = snapshot(c)
    assert gc.identify_fusion_opportunities(c) == expected
    assert snapshot(c) == before


@pytest.mark.parametrize("second_controls, pair", [(None, False), ([2], False), ([1], True)])
def test_inverse_pair_needs_equal_controls(second_controls, pair):
    c = UnifiedCircuit(n_qubits=3)
    c.gates.append(with_controls(G.X, [0], [1]))
    c.gates.append(with_controls(G.X, [0], second_controls))
    found = [r for r in gc.identify_fusion_opportunities(c) if r.description == INVERSE]
    assert bool(found) == pair
    if pair:
        assert found[0].qubits is c.gates[0].targets


@pytest.mark.parametrize(
    "middle",
    [with_controls(G.X, [1], [0]), Gate(G.RZ, targets=[0], parameters={"angle": 0.5}, controls=[1])],
    ids=["control_on_the_qubit", "controlled_target_on_the_qubit"],
)
def test_controlled_gates_on_the_qubit_end_a_run(middle):
    c = UnifiedCircuit(n_qubits=3)
    c.gates.append(Gate(G.RZ, targets=[0], parameters={"angle": 0.1}))
    c.gates.append(middle)
    c.gates.append(Gate(G.RZ, targets=[0], parameters={"angle": 0.2}))
    assert gc.identify_fusion_opportunities(c) == []


def test_record_is_a_dataclass():
    assert dataclasses.is_dataclass(gc.FusionOpportunity)
    assert gc.FusionOpportunity.__doc__.startswith("A stretch")
    assert [f.name for f in dataclasses.fields(gc.FusionOpportunity)] == [
        "start_idx",
        "end_idx",
        "gate_types",
        "qubits",
        "description",
        "savings",
    ]


def test_finders_called_directly():
    c = circuit(2, (G.H, [0]), (G.RZ, [0], 0.1), (G.RZ, [0], 0.2))
    f = gc.GateFuser(c)
    assert f._find_inverse_pair(2) is None and f._find_inverse_pair(5) is None
    assert f._find_rotation_sequence(1) == rec(1, 2, [G.RZ, G.RZ], [0], rotations(2, G.RZ), 1)
    assert f._find_rotation_sequence(0) is None
    assert f._find_single_qubit_sequence(9) is None


def test_overridden_finder_changes_the_scan():
    class NoRotations(gc.GateFuser):
        def _find_rotation_sequence(self, start_idx):
            return None

    c = circuit(1, (G.RZ, [0], 0.1), (G.RZ, [0], 0.2))
    assert [r.description for r in NoRotations(c).find_fusion_opportunities()] == [single(2)]


def test_target_less_rotation_heads_no_run():
    c = UnifiedCircuit(n_qubits=1)
    c.gates.append(Gate(G.RZ, targets=[], parameters={"angle": 0.1}))
    c.gates.append(Gate(G.RZ, targets=[0], parameters={"angle": 0.2}))
    assert gc.identify_fusion_opportunities(c) == []


# ---------------------------------------------------------------- application

APPLY_CASES = [
    ("sum", [(G.RX, [0], 0.3), (G.RX, [0], 0.4)], [(G.RX, [0], 0.3 + 0.4)]),
    ("passed_over", [(G.RX, [0], 0.3), (G.H, [1]), (G.RX, [0], 0.4)], [(G.RX, [0], 0.3 + 0.4), (G.H, [1], None)]),
    ("zero_kept", [(G.RX, [0], 0.5), (G.RX, [0], -0.5)], [(G.RX, [0], 0.0)]),
    ("no_modulo", [(G.RZ, [0], 3.0), (G.RZ, [0], 3.5)], [(G.RZ, [0], 6.5)]),
    ("missing_angle", [(G.RZ, [0], {}), (G.RZ, [0], 0.5)], [(G.RZ, [0], 0.5)]),
    ("ints", [(G.RZ, [0], 1), (G.RZ, [0], 2)], [(G.RZ, [0], 3)]),
    ("pair", [(G.H, [0]), (G.H, [0]), (G.RZ, [1], 1.0)], [(G.RZ, [1], 1.0)]),
    (
        "single_run_stays",
        [(G.H, [0]), (G.RZ, [0], 1.0), (G.CNOT, [0, 1])],
        [(G.H, [0], None), (G.RZ, [0], 1.0), (G.CNOT, [0, 1], None)],
    ),
]


@pytest.mark.parametrize("name, gates, expected", APPLY_CASES, ids=[c[0] for c in APPLY_CASES])
def test_apply_fusions_table(name, gates, expected):
    c = UnifiedCircuit(n_qubits=2)
    for g in gates:
        parameters = g[2] if len(g) > 2 and isinstance(g[2], dict) else ({"angle": g[2]} if len(g) > 2 else {})
        c.gates.append(Gate(g[0], targets=list(g[1]), parameters=parameters))
    before = snapshot(c)
    out = gc.GateFuser(c).apply_fusions()
    got = kinds(out)
    assert got == expected and [type(a) for *_, a in got] == [type(a) for *_, a in expected]
    assert out is not c and snapshot(c) == before


def test_nothing_to_apply_returns_the_circuit():
    c = circuit(2, (G.H, [0]), (G.X, [1]))
    f = gc.GateFuser(c)
    assert f.apply_fusions() is c and f.apply_fusions([]) is c
    xx = circuit(1, (G.X, [0]), (G.X, [0]))
    assert gc.fuse_rotation_gates(xx) is xx
    pair = circuit(2, (G.H, [0]), (G.H, [0]), (G.RZ, [1], 1.0))
    assert gc.fuse_single_qubit_gates(pair) is pair


def test_fuse_single_qubit_gates_keeps_runs_in_place():
    c = circuit(2, (G.H, [0]), (G.RZ, [0], 1.0), (G.X, [1]), (G.X, [1]))
    out = gc.fuse_single_qubit_gates(c)
    assert out is not c and kinds(out) == kinds(c)


def test_fused_rotation_reuses_the_first_targets_list():
    c = circuit(1, (G.RX, [0], 0.3), (G.RX, [0], 0.4))
    f = gc.GateFuser(c)
    [r] = f.find_fusion_opportunities()
    g = f._create_fused_gate(r)
    assert g.targets is c.gates[0].targets and g.parameters == {"angle": 0.3 + 0.4}
    # The rotation test comes first, whatever the description says.
    assert f._create_fused_gate(rec(0, 1, [G.RX, G.RX], [0], INVERSE, 2)).parameters == {"angle": 0.3 + 0.4}
    assert f._create_fused_gate(rec(0, 0, [G.RX], [0], INVERSE, 0)).parameters == {"angle": 0.3}
    hh = gc.GateFuser(circuit(1, (G.H, [0]), (G.H, [0])))
    assert hh._create_fused_gate(rec(0, 1, [G.H, G.H], [0], INVERSE, 2)) is None


def test_create_fused_gate_refuses_a_run_without_replacement():
    c = circuit(1, (G.H, [0]), (G.RZ, [0], 1.0))
    f = gc.GateFuser(c)
    [r] = f.find_fusion_opportunities()
    with pytest.raises(ValueError, match="Fuse 2 single-qubit gates"):
        f._create_fused_gate(r)


def test_symbolic_rotation_run_is_not_applied():
    theta = Parameter("theta")
    c = circuit(1, (G.RZ, [0], theta), (G.RZ, [0], 0.5))
    [r] = gc.identify_fusion_opportunities(c)
    assert r.description == rotations(2, G.RZ)
    out = gc.fuse_rotation_gates(c)
    assert [g.parameters["angle"] for g in out.gates] == [theta, 0.5]


@pytest.mark.parametrize(
    "record, message",
    [
        (rec(0, 5, [], [0], INVERSE, 2), "does not name a stretch"),
        (rec(-1, 0, [], [0], INVERSE, 2), "does not name a stretch"),
        (rec(1, 0, [], [0], INVERSE, 2), "does not name a stretch"),
        (rec(0, 1, [], [1], INVERSE, 2), "acts on none of its qubits"),
    ],
)
def test_caller_records_are_checked_first(record, message):
    c = circuit(2, (G.RX, [0], 0.1), (G.RX, [0], 0.2))
    good = rec(0, 1, [G.RX, G.RX], [0], rotations(2, G.RX), 1)
    calls = []

    class Spy(gc.GateFuser):
        def _create_fused_gate(self, opportunity):
            calls.append(opportunity)
            return super()._create_fused_gate(opportunity)

    with pytest.raises(ValueError, match=message):
        Spy(c).apply_fusions([good, record])
    assert calls == []


def test_records_sharing_a_start_and_overlapping():
    c = circuit(1, *[(G.RZ, [0], float(k)) for k in range(1, 7)])
    f = gc.GateFuser(c)
    first, second = rec(0, 1, [], [0], rotations(2, G.RZ), 1), rec(0, 2, [], [0], rotations(3, G.RZ), 2)
    assert kinds(f.apply_fusions([first, second])) == [
        (G.RZ, [0], 3.0),
        (G.RZ, [0], 4.0),
        (G.RZ, [0], 5.0),
        (G.RZ, [0], 6.0),
    ]
    a, b = rec(1, 3, [], [0], rotations(3, G.RZ), 2), rec(2, 4, [], [0], rotations(3, G.RZ), 2)
    assert kinds(f.apply_fusions([a, b])) == [(G.RZ, [0], 1.0), (G.RZ, [0], 9.0), (G.RZ, [0], 12.0), (G.RZ, [0], 6.0)]


def test_override_of_create_fused_gate_is_called_for_every_record():
    class Drop(gc.GateFuser):
        def _create_fused_gate(self, opportunity):
            return None

    c = circuit(1, (G.H, [0]), (G.RZ, [0], 1.0), (G.X, [0]))
    assert kinds(Drop(c).apply_fusions()) == []


@pytest.mark.parametrize("seed", range(8))
def test_fusion_keeps_the_unitary(seed):
    rng = np.random.default_rng(200 + seed)
    c = random_circuit(rng, 3, 40, one_qubit=[G.H, G.X, G.Z, G.S, G.RX, G.RZ, G.RZ], two_qubit=(G.CNOT, G.SWAP))
    for out in (gc.GateFuser(c).apply_fusions(), gc.fuse_rotation_gates(c)):
        assert equal_up_to_phase(unitary(c), unitary(out))
        assert qiskit_operator(c).equiv(qiskit_operator(out))


def test_finding_is_linear():
    def seconds(n):
        c = UnifiedCircuit(n_qubits=n)
        for q in range(n):
            c.add_gate(G.RZ if q % 2 else G.H, targets=[q], parameters={"angle": 0.1} if q % 2 else None)
        calls, best = 4000 // n, float("inf")  # the same number of gates scanned per sample
        for _ in range(5):
            t = time.perf_counter()
            for _ in range(calls):
                assert gc.identify_fusion_opportunities(c) == []
            best = min(best, (time.perf_counter() - t) / calls)
        return best

    ratio = seconds(4000) / seconds(500)
    assert ratio < 24, ratio  # a quadratic scan gives about 64


def test_ctrl_c_stops_a_quadratic_scan():
    """Rotations on 6000 distinct numpy-int qubits: without the per-qubit index every run scans to the end, a
    scan of seconds. SIGINT half a second in must stop it within a second; the fuser scans again afterwards."""
    from builders.isolated import run_isolated

    outcome = run_isolated(
        """
        import numpy as np
        from builders.interrupts import seconds_to_stop
        from korvane.core import GateType, UnifiedCircuit
        from korvane.optimization.gate_combiner import GateFuser

        c = UnifiedCircuit(6000)
        for q in range(6000):
            c.add_gate(GateType.RX, [np.int64(q)], {"angle": 0.1})
        fuser = GateFuser(c)
        stopped = seconds_to_stop(fuser.find_fusion_opportunities, 0.5)
        del c.gates[100:]
        print(stopped, fuser.find_fusion_opportunities())
    """,
        timeout=120,
        memory=2 << 30,
    )
    assert outcome.returncode == 0, outcome.describe()
    stopped, found = outcome.stdout.split(" ", 1)
    assert stopped != "None" and float(stopped) < 1.0, outcome.stdout
    assert found.strip() == "[]", outcome.stdout
