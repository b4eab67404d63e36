"""Template rewriting and rotation merging."""

import dataclasses
import math

import numpy as np
import pytest

from circuit_checks import circuit, equal_up_to_phase, kinds, qiskit_operator, random_circuit, snapshot, unitary
from korvane.core import Gate, Parameter, UnifiedCircuit
from korvane.core import GateType as G
from korvane.optimization import pattern_rewriter as pr


def text(member):
    return f"{member}"


# ------------------------------------------------------------------ templates


def test_standard_templates_table():
    rows = [
        (t.name, t.pattern, t.replacement, t.pattern_qubits, t.description, t.savings) for t in pr.standard_templates()
    ]
    assert rows == [
        ("hadamard_cancel", [G.H, G.H], [], 1, "Cancel adjacent Hadamard gates", 2),
        (f"{G.X}_cancel", [G.X, G.X], [], 1, f"Cancel adjacent {G.X} gates", 2),
        (f"{G.Y}_cancel", [G.Y, G.Y], [], 1, f"Cancel adjacent {G.Y} gates", 2),
        (f"{G.Z}_cancel", [G.Z, G.Z], [], 1, f"Cancel adjacent {G.Z} gates", 2),
        ("s_to_z", [G.S, G.S], [G.Z], 1, "Two S gates = Z gate", 1),
        ("t4_to_z", [G.T] * 4, [G.Z], 1, "Four T gates = Z gate", 3),
        ("xzx_simplify", [G.X, G.Z, G.X], [G.Z], 1, "Simplify X Z X pattern", 2),
        ("hxh_to_z", [G.H, G.X, G.H], [G.Z], 1, "H X H = Z", 2),
        ("hzh_to_x", [G.H, G.Z, G.H], [G.X], 1, "H Z H = X", 2),
    ]
    first, second = pr.standard_templates(), pr.standard_templates()
    assert first == second and first[0] is not second[0]
    first[1].pattern.append(G.Z)
    assert second[1].pattern == [G.X, G.X]
    assert all(t.pattern is not first[0].pattern for t in first[1:])


def test_template_record():
    assert dataclasses.is_dataclass(pr.OptimizationTemplate)
    assert pr.OptimizationTemplate.__doc__.startswith("A peephole rewrite")
    assert [f.name for f in dataclasses.fields(pr.OptimizationTemplate)] == [
        "name",
        "pattern",
        "replacement",
        "pattern_qubits",
        "description",
        "savings",
    ]
    with pytest.raises(TypeError):
        hash(pr.standard_templates()[0])
    with pytest.raises(TypeError):
        pr.OptimizationTemplate("x", [], [], 1, "d")  # every field is required


def test_create_optimization_template():
    pattern, replacement = [G.T, G.T], [G.S]
    t = pr.create_optimization_template("tt", pattern, replacement)
    assert (t.pattern_qubits, t.savings, t.description) == (1, 1, "")
    assert t.pattern is pattern and t.replacement is replacement
    pattern.append(G.T)
    assert len(t.pattern) == 3
    assert pr.create_optimization_template("a", [G.H], [G.H, G.H], description="d").savings == -1
    assert pr.create_optimization_template(name="a", pattern_gates=[G.H] * 3, replacement_gates=[]).savings == 3


@pytest.mark.parametrize(
    "args", [("n", (G.H,), [], ""), ("n", [G.H], (), ""), (1, [G.H], [], ""), ("n", [G.H], [], None)]
)
def test_create_optimization_template_refuses_wrong_types(args):
    with pytest.raises(TypeError, match="incorrect type"):
        pr.create_optimization_template(*args)


# ------------------------------------------------------------ template optimizer

Q0 = [0]

TEMPLATE_CASES = [
    ("hh", [(G.H, Q0), (G.H, Q0)], []),
    ("hhh", [(G.H, Q0)] * 3, [(G.H, [0], None)]),
    ("h4", [(G.H, Q0)] * 4, []),
    ("s4", [(G.S, Q0)] * 4, [(G.Z, [0], None)] * 2),
    ("t8", [(G.T, Q0)] * 8, [(G.Z, [0], None)] * 2),
    ("hxhh", [(G.H, Q0), (G.X, Q0), (G.H, Q0), (G.H, Q0)], [(G.Z, [0], None), (G.H, [0], None)]),
    ("xxzx", [(G.X, Q0), (G.X, Q0), (G.Z, Q0), (G.X, Q0)], [(G.Z, [0], None), (G.X, [0], None)]),
    ("rz_hh", [(G.RZ, Q0, 0.3), (G.H, Q0), (G.H, Q0)], [(G.RZ, [0], 0.3)]),
    ("hzh_q1", [(G.H, [1]), (G.Z, [1]), (G.H, [1])], [(G.X, [1], None)]),
]


@pytest.mark.parametrize("name, gates, expected", TEMPLATE_CASES, ids=[c[0] for c in TEMPLATE_CASES])
def test_peephole_table(name, gates, expected):
    c = circuit(2, *gates)
    before = snapshot(c)
    out = pr.apply_peephole_optimization(c)
    assert out is not c and out.n_qubits == 2
    assert kinds(out) == expected
    assert snapshot(c) == before


@pytest.mark.parametrize(
    "gates",
    [
        [],
        [(G.H, [0]), (G.H, [1])],
        [(G.H, [0]), (G.X, [1]), (G.H, [0])],
        [(G.CNOT, [0, 1]), (G.CNOT, [0, 1])],
    ],
    ids=["empty", "other_qubit", "gate_between", "cnots"],
)
def test_peephole_without_match_returns_input(gates):
    c = circuit(2, *gates)
    assert pr.apply_peephole_optimization(c) is c


def test_replacement_gates_share_the_window_targets():
    c = circuit(1, (G.S, [0]), (G.S, [0]))
    c.gates[0].parameters["angle"] = 1.0
    opt = pr.TemplateOptimizer(c)
    [z] = opt._create_replacement_gates(0, opt.templates[4])
    assert z.gate_type == G.Z and z.targets is c.gates[0].targets and z.parameters == {}
    out = pr.apply_peephole_optimization(c)
    assert kinds(out) == [(G.Z, [0], None)] and out.gates[0].parameters == {}


def test_rz_passes_with_its_parameters_object():
    c = circuit(1, (G.RZ, [0], 0.3), (G.H, [0]), (G.H, [0]))
    c.gates[0].controls = [5]
    out = pr.apply_peephole_optimization(c)
    assert out.gates[0].parameters is c.gates[0].parameters and out.gates[0].targets is c.gates[0].targets
    assert out.gates[0].controls is c.gates[0].controls


def test_find_matches_order_and_overlaps():
    c = circuit(1, (G.H, Q0), (G.X, Q0), (G.H, Q0), (G.H, Q0))
    matches = pr.TemplateOptimizer(c).find_matches()
    assert [(i, t.name) for i, t in matches] == [(2, "hadamard_cancel"), (0, "hxh_to_z")]


def test_template_order_decides_at_one_start():
    c = circuit(1, (G.H, Q0), (G.H, Q0))
    custom = pr.create_optimization_template("hh_to_x", [G.H, G.H], [G.X])
    opt = pr.TemplateOptimizer(c)
    opt.add_template(custom)
    assert kinds(opt.apply_templates()) == []
    templates = [custom] + pr.standard_templates()
    assert kinds(pr.match_and_replace_templates(c, templates)) == [(G.X, [0], None)]


def test_match_and_replace_templates_list_handling():
    c = circuit(1, (G.H, Q0), (G.H, Q0))
    assert pr.match_and_replace_templates(c, []) is c
    with pytest.raises(TypeError, match="templates"):
        pr.match_and_replace_templates(c, tuple(pr.standard_templates()))
    templates = [pr.standard_templates()[0]]
    seen = []

    class Spy(pr.TemplateOptimizer):
        def apply_templates(self):
            seen.append(self.templates)
            return super().apply_templates()

    pr.TemplateOptimizer, original = Spy, pr.TemplateOptimizer
    try:
        pr.match_and_replace_templates(c, templates)
    finally:
        pr.TemplateOptimizer = original
    assert seen[0] is templates


def test_empty_pattern_template_never_matches():
    c = circuit(1, (G.H, Q0), (G.H, Q0))
    empty = pr.create_optimization_template("empty", [], [G.X])
    assert pr.match_and_replace_templates(c, [empty]) is c
    assert [t.name for _, t in pr.TemplateOptimizer(c).find_matches()] == ["hadamard_cancel"]


def test_multi_qubit_template_needs_equal_targets():
    cancel = pr.create_optimization_template("cnot_cancel", [G.CNOT, G.CNOT], [])
    cancel.pattern_qubits = 2
    apart = circuit(4, (G.CNOT, [0, 1]), (G.CNOT, [2, 3]))
    assert pr.match_and_replace_templates(apart, [cancel]) is apart
    same = circuit(4, (G.CNOT, [0, 1]), (G.CNOT, [0, 1]))
    assert kinds(pr.match_and_replace_templates(same, [cancel])) == []


def test_one_qubit_rule_uses_first_target_of_first_gate():
    t = pr.create_optimization_template("cnot_x", [G.CNOT, G.X], [G.CNOT])
    c = circuit(2, (G.CNOT, [0, 1]), (G.X, [0]))
    assert kinds(pr.match_and_replace_templates(c, [t])) == [(G.CNOT, [0, 1], None)]
    c = circuit(2, (G.CNOT, [0, 1]), (G.X, [1]))
    assert pr.match_and_replace_templates(c, [t]) is c


def test_overridden_matcher_is_used():
    class NeverMatch(pr.TemplateOptimizer):
        def _matches_template(self, start_idx, template):
            return False

    c = circuit(1, (G.H, Q0), (G.H, Q0))
    assert NeverMatch(c).find_matches() == []
    assert NeverMatch(c).apply_templates() is c
    opt = pr.TemplateOptimizer(c)
    assert opt._matches_template(0, opt.templates[0]) and not opt._matches_template(1, opt.templates[0])


def test_matcher_needs_a_target_on_the_window_head():
    c = UnifiedCircuit(n_qubits=1)
    c.gates.append(Gate(G.H, targets=[]))
    c.gates.append(Gate(G.H, targets=[0]))
    with pytest.raises(IndexError):
        pr.apply_peephole_optimization(c)


@pytest.mark.parametrize("seed", range(6))
def test_peephole_keeps_the_unitary(seed):
    rng = np.random.default_rng(seed)
    c = random_circuit(rng, 2, 40, one_qubit=[G.H, G.X, G.Y, G.Z, G.S, G.T, G.RZ], two_qubit=())
    out = pr.apply_peephole_optimization(c)
    assert equal_up_to_phase(unitary(c), unitary(out))
    assert qiskit_operator(c).equiv(qiskit_operator(out))


# ------------------------------------------------------------ rotation merging

ROTATION_CASES = [
    ("sum", [(G.RZ, [0], 0.2), (G.RZ, [0], 0.3)], [(G.RZ, [0], 0.2 + 0.3)]),
    ("cancel", [(G.RX, [0], 0.5), (G.RX, [0], -0.5)], []),
    ("at_threshold", [(G.RX, [0], 1e-10)], []),
    ("above_threshold", [(G.RX, [0], 2e-10)], [(G.RX, [0], 2e-10)]),
    ("no_angle", [(G.RY, [0], {})], []),
    ("no_modulo", [(G.RX, [0], 3.0), (G.RX, [0], 3.5)], [(G.RX, [0], 6.5)]),
    ("full_turn", [(G.RZ, [0], 2 * math.pi)], [(G.RZ, [0], 2 * math.pi)]),
    (
        "other_qubit",
        [(G.RX, [0], 0.1), (G.RX, [1], 0.2), (G.RX, [0], 0.3)],
        [(G.RX, [0], 0.1), (G.RX, [1], 0.2), (G.RX, [0], 0.3)],
    ),
    ("other_axis", [(G.RX, [0], 0.1), (G.RY, [0], 0.2)], [(G.RX, [0], 0.1), (G.RY, [0], 0.2)]),
    (
        "around_h",
        [(G.RZ, [0], 0.1), (G.RZ, [0], 0.2), (G.H, [0]), (G.RZ, [0], 0.4)],
        [(G.RZ, [0], 0.1 + 0.2), (G.H, [0], None), (G.RZ, [0], 0.4)],
    ),
    ("ints", [(G.RZ, [0], 1), (G.RZ, [0], 2)], [(G.RZ, [0], 3)]),
    ("numpy", [(G.RZ, [0], np.float64(0.25)), (G.RZ, [0], 0.5)], [(G.RZ, [0], np.float64(0.75))]),
    ("two_target_head", [(G.RX, [0, 1], 0.1), (G.RX, [0], 0.2)], [(G.RX, [0], 0.1 + 0.2)]),
    ("two_target_member", [(G.RX, [0], 0.1), (G.RX, [0, 1], 0.2)], [(G.RX, [0], 0.1), (G.RX, [0], 0.2)]),
]


def build_unchecked(n, gates):
    c = UnifiedCircuit(n_qubits=n)
    for g in gates:
        parameters = g[2] if len(g) > 2 and isinstance(g[2], dict) else ({"angle": g[2]} if len(g) > 2 else {})
        c.gates.append(Gate(g[0], targets=list(g[1]), parameters=parameters))
    return c


@pytest.mark.parametrize("name, gates, expected", ROTATION_CASES, ids=[c[0] for c in ROTATION_CASES])
def test_rotation_merging_table(name, gates, expected):
    c = build_unchecked(2, gates)
    before = snapshot(c)
    out = pr.optimize_rotation_sequences(c)
    got = kinds(out)
    assert [(t, q) for t, q, _ in got] == [(t, q) for t, q, _ in expected]
    for (_, _, a), (_, _, b) in zip(got, expected):
        assert a == b and type(a) is type(b)
    assert snapshot(c) == before


def test_rotation_merging_emits_new_gates_and_keeps_others():
    c = circuit(2, (G.RX, [0], {"angle": 0.1, "extra": 1}), (G.CNOT, [0, 1]), (G.H, [1]))
    out = pr.optimize_rotation_sequences(c)
    assert out.gates[0].parameters == {"angle": 0.1} and out.gates[0].targets is not c.gates[0].targets
    assert out.gates[1].targets is c.gates[1].targets and out.gates[1].parameters is c.gates[1].parameters
    assert pr.optimize_rotation_sequences(UnifiedCircuit(n_qubits=3)).n_qubits == 3


def test_symbolic_angle_neither_heads_nor_joins():
    theta = Parameter("theta")
    c = circuit(1, (G.RZ, [0], 0.1), (G.RZ, [0], theta), (G.RZ, [0], 0.2), (G.RZ, [0], 0.3))
    out = pr.optimize_rotation_sequences(c)
    assert [g.parameters["angle"] for g in out.gates] == [0.1, theta, 0.2 + 0.3]
    assert out.gates[1].parameters is c.gates[1].parameters
    assert out.parameters == {"theta": theta}  # add_gate registers it in the new circuit


@pytest.mark.parametrize("seed", range(6))
def test_rotation_merging_keeps_the_unitary(seed):
    rng = np.random.default_rng(100 + seed)
    c = random_circuit(rng, 2, 40, one_qubit=[G.RX, G.RY, G.RZ, G.RZ, G.H])
    out = pr.optimize_rotation_sequences(c)
    assert equal_up_to_phase(unitary(c), unitary(out))
    assert qiskit_operator(c).equiv(qiskit_operator(out))
