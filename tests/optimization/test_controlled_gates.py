"""The rewriting passes on imported Qiskit circuits with controlled gates, checked against Qiskit's Operator."""

import pytest

from builders.controlled_circuits import case_params, equivalent, imported
from circuit_checks import equal_up_to_phase, unitary
from korvane.core import Gate, UnifiedCircuit
from korvane.core import GateType as G
from korvane.optimization import gate_combiner as gc
from korvane.optimization import pattern_rewriter as pr

PASSES = {
    "rotation_sequences": pr.optimize_rotation_sequences,
    "peephole": pr.apply_peephole_optimization,
    "fuse_single_qubit": gc.fuse_single_qubit_gates,
    "fuse_rotations": gc.fuse_rotation_gates,
    "apply_fusions": lambda c: gc.GateFuser(c).apply_fusions(),
}


@pytest.mark.parametrize("run", PASSES.values(), ids=PASSES.keys())
@pytest.mark.parametrize("make", case_params())
def test_pass_keeps_the_circuit(make, run):
    qc = make()
    assert equivalent(run(imported(qc)), qc)


def gate(gate_type, targets, angle=None, controls=None):
    return Gate(gate_type, targets=targets, parameters=None if angle is None else {"angle": angle}, controls=controls)


def of(*gates):
    c = UnifiedCircuit(n_qubits=3)
    c.gates.extend(gates)
    return c


@pytest.mark.parametrize(
    "gates",
    [
        [gate(G.RZ, [0], 0.3, [1]), gate(G.RZ, [0], 0.4)],
        [gate(G.RZ, [0], 0.3), gate(G.RZ, [0], 0.4, [1])],
        [gate(G.RX, [0], 0.3, [1]), gate(G.RX, [0], 0.4, [2])],
        [gate(G.RZ, [0], 0.3), gate(G.RZ, [0], 0.5, [1]), gate(G.RZ, [0], 0.4)],
    ],
    ids=["controlled_head", "controlled_member", "other_controls", "controlled_between"],
)
def test_rotations_that_differ_in_controls_are_not_merged(gates):
    """Each pass that merges rotations leaves both gates, controls and angles as they were."""
    for run in (pr.optimize_rotation_sequences, gc.fuse_rotation_gates):
        out = run(of(*gates))
        assert [(g.gate_type, g.targets, g.parameters, g.controls) for g in out.gates] == [
            (g.gate_type, g.targets, g.parameters, g.controls) for g in gates
        ]


def test_templates_do_not_match_controlled_gates():
    c = of(gate(G.S, [0], controls=[1]), gate(G.S, [0], controls=[1]), gate(G.H, [2]), gate(G.H, [2]))
    out = pr.apply_peephole_optimization(c)
    assert [(g.gate_type, g.controls) for g in out.gates] == [(G.S, [1]), (G.S, [1])]


@pytest.mark.parametrize(
    "gates, record",
    [
        (
            [gate(G.X, [0], controls=[1]), gate(G.X, [0])],
            gc.FusionOpportunity(0, 1, [G.X, G.X], [0], "Cancel inverse gates", 2),
        ),
        # The controlled X acts on qubit 0 through its control, so it belongs to the stretch on qubit 0.
        (
            [gate(G.RX, [0], 0.3), gate(G.X, [1], controls=[0]), gate(G.RX, [0], 0.4)],
            gc.FusionOpportunity(0, 2, [G.RX, G.RX], [0], "Combine 2 GateType.RX rotations", 1),
        ),
    ],
    ids=["inverse_pair", "rotations_around_a_control"],
)
def test_caller_record_over_a_controlled_gate_is_not_applied(gates, record):
    c = of(*gates)
    out = gc.GateFuser(c).apply_fusions([record])
    assert [(g.gate_type, g.targets, g.parameters, g.controls) for g in out.gates] == [
        (g.gate_type, g.targets, g.parameters, g.controls) for g in gates
    ]
    assert equal_up_to_phase(unitary(c), unitary(out))
