"""Gates that a pass copies into its result keep their controls (model's pass_result and circuit writer)."""

import numpy as np
import pytest

from circuit_checks import unitary
from korvane.core import GateType as G
from korvane.core import UnifiedCircuit
from korvane.optimization import pattern_rewriter as pr


def h_pair_then(gate_type, targets, controls, parameters=None):
    """H, H on qubit 0 (the template pass removes them) and then the gate under test, which both passes copy."""
    c = UnifiedCircuit(n_qubits=4)
    c.add_gate(G.H, targets=[0])
    c.add_gate(G.H, targets=[0])
    c.add_gate(gate_type, targets=targets, parameters=parameters, controls=controls)
    return c


# match_and_replace_templates copies from the gate objects, optimize_rotation_sequences from gate views.
PASSES = [pr.match_and_replace_templates, pr.optimize_rotation_sequences]


@pytest.mark.parametrize("run", PASSES)
@pytest.mark.parametrize(
    "gate_type, targets, controls, parameters",
    [
        (G.H, [1], [0], None),
        (G.SWAP, [3, 1], [2], None),
        (G.X, [2], [3, 0, 1], {"tag": 1}),
    ],
)
def test_copy_keeps_controls(run, gate_type, targets, controls, parameters):
    c = h_pair_then(gate_type, targets, controls, parameters)
    out = run(c)
    copy, source = out.gates[-1], c.gates[-1]
    assert copy is not source
    assert (copy.gate_type, copy.targets, copy.parameters, copy.controls) == (
        gate_type,
        targets,
        source.parameters,
        controls,
    )
    assert copy.controls is source.controls  # the objects themselves, as for targets
    assert np.allclose(unitary(out), unitary(c))


@pytest.mark.parametrize("run", PASSES)
@pytest.mark.parametrize("controls", [None, []])
def test_copy_without_controls_has_none(run, controls):
    assert run(h_pair_then(G.T, [1], controls)).gates[-1].controls is None


def test_copy_through_an_overridden_add_gate(monkeypatch):
    """When the model's add_gate is replaced, copies go through it with their controls as a keyword."""
    calls = []
    own = UnifiedCircuit.add_gate

    def add_gate(self, gate_type, targets, parameters=None, controls=None, name=None):
        calls.append((gate_type, list(targets), controls))
        return own(self, gate_type, targets, parameters=parameters, controls=controls, name=name)

    c = h_pair_then(G.Z, [2], [1, 0])
    monkeypatch.setattr(UnifiedCircuit, "add_gate", add_gate)
    out = pr.match_and_replace_templates(c)
    assert calls == [(G.Z, [2], [1, 0])]
    assert out.gates[0].controls == [1, 0]
