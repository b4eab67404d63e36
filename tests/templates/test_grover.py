"""Multi-controlled gates (both modules) and Grover search: goldens, unitaries against Cirq, success
probabilities against the closed form."""

import math

import cirq
import numpy as np
import pytest
from korvane.templates.grover import create_oracle_from_bitstring, grover_circuit, grover_diffusion, grover_search

from korvane.core import GateType, UnifiedCircuit
from korvane.templates import amplitude_boost, grover

from .conftest import equal_up_to_phase, gate_list

MODULES = [grover, amplitude_boost]


@pytest.fixture(params=MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def module(request):
    return request.param


def test_small_multi_controlled_goldens(module):
    c = UnifiedCircuit(n_qubits=6)
    one, two = [5], [0, 3]
    module._apply_multi_controlled_z(c, one)
    module._apply_multi_controlled_z(c, two)
    assert c.gates[0].targets is one and c.gates[1].targets is two
    module._apply_multi_controlled_z(c, [2, 0, 1])
    module._apply_multi_controlled_x(c, [4], 1.9)
    module._apply_multi_controlled_x(c, [0, 2], 1)
    module._apply_multi_controlled_x(c, [], 3)
    module._apply_multi_controlled_z(c, [])
    assert gate_list(c) == [
        ("Z", [5], None),
        ("CZ", [0, 3], None),
        ("H", [1], None),
        ("TOFFOLI", [2, 0, 1], None),
        ("H", [1], None),
        ("CNOT", [4, 1], None),
        ("TOFFOLI", [0, 2, 1], None),
        ("X", [3], None),
    ]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, c: m._apply_multi_controlled_x(c, (0, 1), 2), "Argument 'controls' .* got tuple"),
        (lambda m, c: m._apply_multi_controlled_z(c, None), "Argument 'qubits' .* got NoneType"),
        (lambda m, c: m._apply_multi_controlled_x(c, [0], "1"), "Argument 'target' .* got str"),
        (lambda m, c: m._apply_multi_controlled_x(c, (0,), "1"), "Argument 'target'"),  # target is converted first
    ],
)
def test_multi_controlled_argument_errors(module, call, message):
    with pytest.raises(TypeError, match=message):
        call(module, UnifiedCircuit(n_qubits=3))


def test_repeated_qubits_with_three_controls_are_refused(module):
    c = UnifiedCircuit(n_qubits=4)
    with pytest.raises(ValueError, match="^Repeated qubit in multi-controlled gate: 1$"):
        module._apply_multi_controlled_x(c, [0, 1, 1], 3)
    assert c.gates == []


# Gates and CNOTs of the quadratic construction (relative-phase Toffolis over borrowed controls) from six
# controls on; below six, the Gray-code polynomial: 2^m - 1 RZ, 2^m - 2 CNOT and 2 H on m = k + 1 qubits.
QUADRATIC_MCX = {6: (233, 104), 7: (357, 156), 8: (501, 226), 9: (685, 306), 10: (877, 400)}


@pytest.mark.parametrize(
    "module, k",
    [(m, k) for m in MODULES for k in range(3, 8)]
    + [(grover, k) for k in range(8, 11)],  # one compiled construction serves both modules
    ids=lambda v: v.__name__.rsplit(".", 1)[1] if hasattr(v, "__name__") else str(v),
)
def test_multi_controlled_x_matches_cirq(module, k, unitary):
    order = list(np.random.default_rng(k).permutation(k + 1))
    controls, target = [int(q) for q in order[:-1]], int(order[-1])
    c = UnifiedCircuit(n_qubits=k + 1)
    module._apply_multi_controlled_x(c, controls, target)
    cnots = sum(g.gate_type == GateType.CNOT for g in c.gates)
    if k < 6:
        assert {g.gate_type for g in c.gates} <= {GateType.H, GateType.CNOT, GateType.RZ}
        assert (len(c.gates), cnots) == (2 ** (k + 2) - 1, 2 ** (k + 1) - 2)
    else:
        assert {g.gate_type for g in c.gates} == {GateType.H, GateType.CNOT, GateType.RZ, GateType.RY}
        assert (len(c.gates), cnots) == QUADRATIC_MCX[k]
    qubits = cirq.LineQubit.range(k + 1)
    gate = cirq.ControlledGate(cirq.X, num_controls=k).on(*[qubits[q] for q in controls], qubits[target])
    assert equal_up_to_phase(unitary(c), cirq.unitary(cirq.Circuit(gate, cirq.I.on_each(*qubits))))


def test_multi_controlled_z_flips_only_the_all_ones_state(module, unitary):
    c = UnifiedCircuit(n_qubits=4)
    module._apply_multi_controlled_z(c, [0, 1, 2, 3])
    assert gate_list(c)[0] == gate_list(c)[-1] == ("H", [3], None)
    assert equal_up_to_phase(unitary(c), np.diag([1.0] * 15 + [-1.0]))


def test_each_module_calls_its_own_multi_controlled_x(monkeypatch):
    calls = []
    monkeypatch.setattr(grover, "_apply_multi_controlled_x", lambda *a: calls.append(a))
    amplitude_boost._apply_multi_controlled_z(UnifiedCircuit(n_qubits=3), [0, 1, 2])
    assert calls == []
    grover._apply_multi_controlled_z(c := UnifiedCircuit(n_qubits=3), [0, 1, 2])
    assert calls == [(c, [0, 1], 2)]


# -- Grover -----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("n, calls", [(1, 1), (2, 1), (3, 2), (4, 3), (5, 4), (10, 25)])
def test_default_iterations(n, calls):
    count = []
    grover_circuit(n, lambda circuit: count.append(circuit))
    assert len(count) == calls and all(c is count[0] for c in count)


def test_small_circuit_goldens():
    cz = grover_circuit(2, lambda c: c.add_gate(GateType.CZ, targets=[0, 1]))
    layer = lambda kind: [(kind, [0], None), (kind, [1], None)]
    assert gate_list(cz) == [
        *layer("H"),
        ("CZ", [0, 1], None),
        *layer("H"),
        *layer("X"),
        ("CZ", [0, 1], None),
        *layer("X"),
        *layer("H"),
    ]
    assert len(grover_diffusion(3).gates) == 15 and gate_list(grover_diffusion(1)) == [
        ("H", [0], None),
        ("X", [0], None),
        ("Z", [0], None),
        ("X", [0], None),
        ("H", [0], None),
    ]
    c = UnifiedCircuit(n_qubits=3)
    create_oracle_from_bitstring("101")(c)
    assert gate_list(c) == [
        ("X", [1], None),
        ("H", [2], None),
        ("TOFFOLI", [0, 1, 2], None),
        ("H", [2], None),
        ("X", [1], None),
    ]
    c = UnifiedCircuit(n_qubits=2)
    create_oracle_from_bitstring("1a")(c)  # only "0" is looked at
    assert gate_list(c) == [("CZ", [0, 1], None)]


def test_oracle_and_search_errors():
    oracle = create_oracle_from_bitstring("101")
    assert oracle.__name__ == "oracle"
    with pytest.raises(ValueError, match="^Bitstring length 3 != n_qubits 2$"):
        oracle(UnifiedCircuit(n_qubits=2))
    with pytest.raises(TypeError, match="Argument 'bitstring'"):
        create_oracle_from_bitstring(101)
    with pytest.raises(TypeError, match="Argument 'marked_states' .* got tuple"):
        grover_search(3, ("101",))
    with pytest.raises(TypeError, match="Argument 'n_iterations'"):
        grover_search(3, ("101",), "2")  # ints are converted before the list check
    assert len(grover_search(3, ["101", "101"], 1).gates) == len(grover_search(3, [], 1).gates) + 2 * 5


def marked_probability(circuit, unitary, marked):
    state = unitary(circuit)[:, 0]
    return sum(abs(state[int(s, 2)]) ** 2 for s in marked)


@pytest.mark.parametrize("n", [3, 4, 5])
@pytest.mark.parametrize("m", [1, 2, 4])
def test_success_probability_matches_the_closed_form(n, m, unitary):
    marked = [format(v, f"0{n}b") for v in np.random.default_rng(10 * n + m).choice(2**n, size=m, replace=False)]
    r = max(1, int(math.pi / 4 * math.sqrt(2**n / m)))
    theta = math.asin(math.sqrt(m / 2**n))
    circuit = grover_search(n, marked, r)
    assert marked_probability(circuit, unitary, marked) == pytest.approx(math.sin((2 * r + 1) * theta) ** 2, abs=1e-9)
