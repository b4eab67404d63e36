"""How the builders append gates: the Gate objects are those add_gate makes, a circuit whose add_gate is
replaced sees every gate, the gate list and width are read at every gate, and invalid gates raise add_gate's
own errors."""

import pytest
from korvane.templates.phase_inference import phase_inference, phase_kickback_circuit
from korvane.templates.qft import inverse_qft, qft

from korvane.core import Gate, GateType, UnifiedCircuit
from korvane.templates import amplitude_boost, grover

from .conftest import gate_list


def mcx_on(circuit, k):
    grover._apply_multi_controlled_x(circuit, list(range(k)), k)
    return circuit


BUILDERS = {
    "qft": lambda: qft(3),
    "inverse_qft": lambda: inverse_qft(4, 1),
    "diffusion": lambda: grover.grover_diffusion(3),
    "kickback": lambda: phase_kickback_circuit(3, 0.4),
    "mcx-2": lambda: mcx_on(UnifiedCircuit(n_qubits=3), 2),
    "mcx-6": lambda: mcx_on(UnifiedCircuit(n_qubits=7), 6),
    "rotation": lambda: (
        c := UnifiedCircuit(n_qubits=2),
        amplitude_boost._apply_rotation_about_state(c, lambda p: p.add_gate(GateType.H, [0]), 0.3),
    )[0],
}


@pytest.mark.parametrize("build", BUILDERS.values(), ids=BUILDERS.keys())
def test_gates_are_those_add_gate_makes(build):
    c = build()
    for g in c.gates:
        reference = UnifiedCircuit(n_qubits=c.n_qubits)
        reference.add_gate(g.gate_type, targets=list(g.targets), parameters=dict(g.parameters) or None)
        r = reference.gates[0]
        assert type(g) is Gate and type(g.targets) is list and type(g.parameters) is dict
        assert (g.gate_type, g.targets, g.parameters, g.controls, g.name) == (
            r.gate_type,
            r.targets,
            r.parameters,
            r.controls,
            r.name,
        )
    assert len({id(g.targets) for g in c.gates}) == len({id(g.parameters) for g in c.gates}) == len(c.gates)


class Recording(UnifiedCircuit):
    def add_gate(self, gate_type, targets, parameters=None, controls=None, name=None):
        self.calls = getattr(self, "calls", 0) + 1
        super().add_gate(gate_type, targets, parameters, controls, name)


@pytest.mark.parametrize("k", [1, 2, 3, 6])
def test_a_replaced_add_gate_sees_every_gate(k):
    plain, subclass = mcx_on(UnifiedCircuit(n_qubits=k + 1), k), mcx_on(Recording(n_qubits=k + 1), k)
    assert gate_list(subclass) == gate_list(plain) and subclass.calls == len(plain.gates)
    patched, seen = UnifiedCircuit(n_qubits=k + 1), []
    patched.add_gate = lambda gate_type, targets, parameters=None: seen.append((gate_type, targets))
    mcx_on(patched, k)
    assert patched.gates == [] and len(seen) == len(plain.gates)


def test_a_patched_model_add_gate_sees_every_gate(monkeypatch):
    own, calls = UnifiedCircuit.add_gate, []

    def counting(self, *args, **kwargs):
        calls.append(kwargs["targets"])
        return own(self, *args, **kwargs)

    monkeypatch.setattr(UnifiedCircuit, "add_gate", counting)
    assert len(qft(3).gates) == len(calls) == 19
    assert len(mcx_on(UnifiedCircuit(n_qubits=7), 6).gates) == len(calls) - 19 == 233


def test_the_gate_list_and_width_are_read_at_every_gate(monkeypatch):
    def replace_list(circuit, power):
        circuit.gates = list(circuit.gates)

    c = phase_inference(2, 1, replace_list)
    assert gate_list(c) == [("H", [0], None), ("H", [1], None)] + gate_list(inverse_qft(2))

    def narrow(circuit, *_):
        circuit.n_qubits = 1

    def narrow_the_class(circuit, *_):  # a class attribute now wins over the instance's own
        monkeypatch.setattr(UnifiedCircuit, "n_qubits", property(lambda self: 1, lambda self, v: None), raising=False)

    for callback in (narrow, narrow_the_class):
        monkeypatch.setattr(grover, "_apply_multi_controlled_z", callback)
        c = UnifiedCircuit(n_qubits=2)
        with pytest.raises(ValueError, match="^Gate acts on qubit 1 but circuit has only 1 qubits$"):
            grover._apply_diffusion(c)
        assert gate_list(c) == [
            ("H", [0], None),
            ("H", [1], None),
            ("X", [0], None),
            ("X", [1], None),
            ("X", [0], None),
        ]
        monkeypatch.undo()


@pytest.mark.parametrize(
    "prepare, controls, target, error, message",
    [
        (lambda c: None, [0], 9, ValueError, "^Gate acts on qubit 9 but circuit has only 7 qubits$"),
        (lambda c: None, [0, 1], -1, ValueError, "^Gate acts on qubit -1, but qubit indices start at 0$"),
        (lambda c: setattr(c, "n_qubits", "7"), [0], 1, TypeError, "n_qubits"),
        (lambda c: setattr(c, "gates", ()), [0], 1, AttributeError, "'tuple' object has no attribute 'append'"),
        (lambda c: delattr(c, "gates"), [0, 1, 2, 3, 4, 5], 6, AttributeError, "gates"),
    ],
)
def test_invalid_gates_raise_add_gates_errors(prepare, controls, target, error, message):
    c = UnifiedCircuit(n_qubits=7)
    prepare(c)
    with pytest.raises(error, match=message):
        grover._apply_multi_controlled_x(c, controls, target)
