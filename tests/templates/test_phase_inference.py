"""Phase estimation builders: call order and powers, goldens, and a controlled-phase callable that reads k."""

import math

import numpy as np
import pytest
from korvane.templates.phase_inference import (
    _apply_controlled_unitary_power,
    create_phase_inference_unitary,
    iterative_phase_inference,
    phase_inference,
    phase_kickback_circuit,
)
from korvane.templates.qft import _add_controlled_phase, inverse_qft

from korvane.core import GateType, UnifiedCircuit

from .conftest import gate_list


def recorder(log):
    def unitary(circuit, power):
        log.append(power)

    return unitary


def test_powers_order_and_the_inverse_transform():
    powers, prepared = [], []
    c = phase_inference(3, 2, recorder(powers), lambda circuit: prepared.append(len(circuit.gates)))
    assert powers == [4, 2, 1] and prepared == [0] and c.n_qubits == 5
    assert gate_list(c) == [("H", [q], None) for q in range(3)] + gate_list(inverse_qft(3))
    big = []
    phase_inference(70, 0, recorder(big))
    assert big[0] == 2**69 and type(big[0]) is int and big[-1] == 1


def test_edge_counts():
    calls = []
    c = phase_inference(0, 2, recorder(calls), lambda circuit: circuit.add_gate(GateType.X, targets=[1]))
    assert calls == [] and c.n_qubits == 2 and gate_list(c) == [("X", [1], None)]
    phase_inference(3, 0, recorder(calls))
    assert calls == [4, 2, 1]
    assert gate_list(phase_inference(1, 1, recorder([]))) == [("H", [0], None), ("H", [0], None)]
    a, b = iterative_phase_inference(2, recorder(calls), 1), iterative_phase_inference(2, recorder(calls), 100)
    assert gate_list(a) == gate_list(b) == [("H", [0], None), ("H", [0], None)] and a.n_qubits == 3


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: phase_inference("2", 1, None), "n_counting_qubits"),
        (lambda: phase_inference(None, 1, None), "n_counting_qubits"),
        (lambda: iterative_phase_inference(1, None, "8"), "precision_bits"),
        (lambda: _apply_controlled_unitary_power(None, 0, (1,), None, 1), "targets"),
        (lambda: _apply_controlled_unitary_power(None, "0", (1,), None, 1), "control"),
        (lambda: create_phase_inference_unitary(GateType.X, "1"), "target_qubit"),
        (lambda: create_phase_inference_unitary(GateType.RZ, 1, "0.5"), "angle"),
    ],
)
def test_argument_errors(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


def test_factory_callable():
    rz = create_phase_inference_unitary(GateType.RZ, 2, 1)
    assert rz.__name__ == "unitary"
    assert len(phase_inference(3, 1, rz).gates) == 3 + (2**3 - 1) + len(inverse_qft(3).gates)
    c = UnifiedCircuit(n_qubits=3)
    rz(c, 4)
    create_phase_inference_unitary(GateType.X, 0)(c, 2)
    rz(c, 0)
    assert gate_list(c) == [("RZ", [2], 1.0)] * 4 + [("X", [0], None)] * 2
    assert type(c.gates[0].parameters["angle"]) is float and c.gates[-1].parameters == {}


def test_kickback_golden():
    c = phase_kickback_circuit(3, 1, 0)
    assert gate_list(c) == [
        ("X", [0], None),
        ("H", [0], None),
        ("H", [1], None),
        ("H", [2], None),
        ("RZ", [0], 1.0),
        ("CNOT", [1, 0], None),
        ("RZ", [0], 1.0),
        ("CNOT", [2, 0], None),
    ]
    assert gate_list(phase_kickback_circuit(1, 0.5)) == [("X", [0], None), ("H", [0], None)]


@pytest.mark.parametrize("c", [2, 3, 4])
def test_a_controlled_phase_callable_reads_k_with_certainty(c, unitary):
    for k in range(2**c):

        def controlled_power(circuit, power):
            control = (c - 1) - int(math.log2(power))
            _add_controlled_phase(circuit, control, c, 2 * math.pi * k * power / 2**c)

        circuit = phase_inference(c, 1, controlled_power, lambda circuit: circuit.add_gate(GateType.X, targets=[c]))
        probabilities = np.abs(unitary(circuit)[:, 0]) ** 2
        counting = probabilities.reshape(2**c, 2).sum(axis=1)
        assert counting[k] == pytest.approx(1.0, abs=1e-9)


def test_the_inverse_transform_is_copied_with_its_controls(monkeypatch):
    from builders import controlled_circuits
    from korvane.templates import phase_inference as module

    qc = controlled_circuits.CASES["three_controls"]()
    inverse = controlled_circuits.imported(qc)
    monkeypatch.setattr(module, "inverse_qft", lambda c: inverse)
    c = module.phase_inference(5, 0, lambda circuit, power: None)
    tail = UnifiedCircuit(n_qubits=5)
    tail.gates.extend(c.gates[5:])
    assert [g.controls for g in tail.gates] == [g.controls for g in inverse.gates]
    assert controlled_circuits.equivalent(tail, qc)
