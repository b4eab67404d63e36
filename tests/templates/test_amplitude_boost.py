"""Amplitude amplification: iteration counts, call counts, the inverse preparation and the rotation about the
prepared state checked as unitaries, and Grover's probability with a uniform preparation."""

import math

import numpy as np
import pytest
from korvane.templates.grover import create_oracle_from_bitstring

from builders import controlled_circuits
from korvane.core import GateType, UnifiedCircuit
from korvane.templates import amplitude_boost as ab

from .conftest import equal_up_to_phase, gate_list


def preparation(*gates):
    """A preparation appending (type, targets, parameters) gates."""

    def prepare(circuit):
        for kind, targets, parameters in gates:
            if parameters is None:
                circuit.add_gate(kind, targets=list(targets))
            else:
                circuit.add_gate(kind, targets=list(targets), parameters=dict(parameters))

    return prepare


def circuit_of(n, prepare):
    c = UnifiedCircuit(n_qubits=n)
    prepare(c)
    return c


def inverse_of(n, prepare):
    c = UnifiedCircuit(n_qubits=n)
    ab._apply_inverse_state_preparation(c, prepare)
    return c


G = GateType
SINGLE = [
    (G.H, [0], None),
    (G.X, [1], None),
    (G.Y, [0], None),
    (G.Z, [1], None),
    (G.S, [0], None),
    (G.T, [1], None),
    (G.SX, [0], None),
    (G.RX, [0], {"angle": 0.4}),
    (G.RY, [1], {"angle": -1.1}),
    (G.RZ, [0], {"angle": 2.5}),
    (G.CNOT, [0, 1], None),
    (G.CZ, [1, 0], None),
    (G.SWAP, [0, 1], None),
    (G.GPI, [0], {"phi": 0.7}),
    (G.GPI2, [1], {"phi": 0.3}),
    (G.MS, [0, 1], {"angle": 0.2}),
    (G.TOFFOLI, [0, 1, 2], None),
]


@pytest.mark.parametrize(
    "gates",
    [[g] for g in SINGLE]
    + [
        [(G.RY, [0], {"angle": 0.3}), (G.CNOT, [0, 1], None), (G.T, [1], None), (G.S, [2], None), (G.T, [2], None)],
        [(G.H, [2], None), (G.T, [2], None), (G.SX, [1], None), (G.GPI2, [0], {"phi": 1.2}), (G.S, [0], None)],
    ],
    ids=lambda gates: "-".join(g[0].name for g in gates),
)
def test_inverse_preparation_is_exact(gates, unitary):
    prepare = preparation(*gates)
    product = unitary(circuit_of(3, prepare)) @ unitary(inverse_of(3, prepare))
    assert equal_up_to_phase(product, np.eye(8))


def test_inverse_golden_and_parameter_handling():
    prepare = preparation((G.RY, [0], {"angle": 0.3}), (G.CNOT, [0, 1], None), (G.T, [1], None))
    assert gate_list(inverse_of(2, prepare)) == [
        ("T", [1], None),
        ("S", [1], None),
        ("Z", [1], None),
        ("CNOT", [0, 1], None),
        ("RY", [0], -0.3),
    ]
    recorded = []

    def keep(circuit):
        circuit.add_gate(G.RX, targets=[0], parameters={"angle": 0.5, "note": "x"})
        circuit.add_gate(G.SWAP, targets=[0, 1], parameters={"k": 1})
        circuit.add_gate(G.H, targets=[1], parameters={"k": 2})
        recorded.append(circuit)

    c = inverse_of(2, keep)
    assert [g.parameters for g in c.gates] == [{}, {"k": 1}, {"angle": -0.5, "note": "x"}]
    defaults = inverse_of(2, preparation((G.GPI2, [0], None), (G.MS, [0, 1], None)))
    assert [g.parameters for g in defaults.gates] == [{"angle": -math.pi / 4}, {"phi": math.pi}]
    assert c.gates[1].parameters is recorded[0].gates[1].parameters and recorded[0].gates[0].parameters["angle"] == 0.5


@pytest.mark.parametrize(
    "gates, error, message",
    [
        ([(G.H, [0], None), (G.RZ, [1], {})], KeyError, "'angle'"),
    ],
)
def test_inverse_failures_keep_what_was_appended(gates, error, message):
    c = UnifiedCircuit(n_qubits=2)
    with pytest.raises(error, match=message):
        ab._apply_inverse_state_preparation(c, preparation(*gates))
    assert c.gates == []
    reversed_first = preparation((G.RZ, [1], {}), (G.H, [0], None))
    with pytest.raises(KeyError):
        ab._apply_inverse_state_preparation(c, reversed_first)
    assert gate_list(c) == [("H", [0], None)]


@pytest.mark.parametrize("make", controlled_circuits.case_params())
def test_controlled_gates_invert_under_their_controls(make):
    from qiskit.quantum_info import Operator

    qc = make()
    recorded = controlled_circuits.imported(qc)

    def prepare(circuit):
        for g in recorded.gates:
            circuit.add_gate(
                g.gate_type,
                targets=list(g.targets),
                parameters=dict(g.parameters),
                controls=list(g.controls) if g.controls else None,
            )

    inverse = inverse_of(qc.num_qubits, prepare)
    assert controlled_circuits.operator(inverse).equiv(Operator(qc).adjoint())


def test_controlled_replacements_keep_the_recorded_controls():
    def prepare(circuit):
        circuit.add_gate(G.T, targets=[2], controls=[0, 1])
        circuit.add_gate(G.RX, targets=[0], parameters={"angle": 0.5}, controls=[2])

    c = inverse_of(3, prepare)
    assert [(g.gate_type, g.controls) for g in c.gates] == [(G.RX, [2]), (G.T, [0, 1]), (G.S, [0, 1]), (G.Z, [0, 1])]
    assert c.gates[0].parameters == {"angle": -0.5}


@pytest.mark.parametrize("n, r", [(0, 1), (1, 1), (2, 1), (3, 2), (4, 3), (8, 12), (10, 25)])
def test_iteration_and_call_counts(n, r):
    seen, oracle_calls = [], []
    c = ab.amplitude_boost(n, lambda circuit: seen.append(circuit), lambda circuit: oracle_calls.append(1))
    assert len(oracle_calls) == r and len(seen) == 1 + 2 * r
    scratch = [s for s in seen if s is not c]
    assert len(scratch) == r and len({id(s) for s in scratch}) == r
    assert ab.amplitude_boost(2, lambda c: None, lambda c: oracle_calls.append(1), 2.9).n_qubits == 2


def test_two_qubit_worked_example():
    c = ab.amplitude_boost(
        2, preparation((G.H, [0], None), (G.H, [1], None)), lambda circuit: circuit.add_gate(G.CZ, targets=[0, 1])
    )
    assert gate_list(c) == [
        ("H", [0], None),
        ("H", [1], None),
        ("CZ", [0, 1], None),
        ("H", [1], None),
        ("H", [0], None),
        ("X", [0], None),
        ("X", [1], None),
        ("CZ", [0, 1], None),
        ("X", [0], None),
        ("X", [1], None),
        ("H", [0], None),
        ("H", [1], None),
    ]


def random_preparation(seed):
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(6):
        gates.append((G.RY, [int(rng.integers(3))], {"angle": float(rng.uniform(-3, 3))}))
        a, b = rng.choice(3, size=2, replace=False)
        gates.append((G.CNOT, [int(a), int(b)], None))
    return preparation(*gates)


@pytest.mark.parametrize(
    "prepare",
    [preparation((G.H, [0], None), (G.H, [1], None), (G.H, [2], None)), random_preparation(5)],
    ids=["uniform", "random"],
)
@pytest.mark.parametrize("phi", [0.3, math.pi / 2, math.pi])
def test_rotation_about_the_prepared_state(prepare, phi, unitary):
    psi = unitary(circuit_of(3, prepare))[:, 0]
    c = UnifiedCircuit(n_qubits=3)
    ab._apply_rotation_about_state(c, prepare, phi)
    expected = np.eye(8) + (np.exp(1j * phi) - 1) * np.outer(psi, psi.conj())
    assert equal_up_to_phase(unitary(c), expected)
    if phi == math.pi:
        inversion = UnifiedCircuit(n_qubits=3)
        ab._apply_inversion_about_state(inversion, prepare)
        assert equal_up_to_phase(unitary(c), unitary(inversion))


def test_one_qubit_rotation_and_fixed_point_schedule():
    c = UnifiedCircuit(n_qubits=1)
    ab._apply_rotation_about_state(c, lambda circuit: None, 0.0)
    assert gate_list(c) == [("X", [0], None), ("RZ", [0], 0.0), ("X", [0], None)]
    angles = []
    original = ab._apply_rotation_about_state
    try:
        ab._apply_rotation_about_state = lambda circuit, prepare, angle: angles.append(angle)
        a = ab.fixed_point_amplification(3, lambda c: None, lambda c: None, 0.1)
    finally:
        ab._apply_rotation_about_state = original
    assert angles == [math.pi / 2, math.pi / 4] and a.n_qubits == 3
    with pytest.raises(TypeError):
        ab.fixed_point_amplification(3, lambda c: None, lambda c: None, "high")


def test_oblivious_layout():
    seen = []
    c = ab.oblivious_amplitude_boost(
        2, 2, lambda circuit: seen.append(circuit.n_qubits), lambda circuit: circuit.add_gate(G.Z, targets=[0])
    )
    names = gate_list(c)
    assert names[:3] == [("H", [2], None), ("H", [3], None), ("Z", [0], None)] and seen == [4, 4, 4]
    assert names[3:7] == [("X", [q], None) for q in range(4)] and c.n_qubits == 4
    assert [g for g in names if g[0] == "H"][:2] == [("H", [2], None), ("H", [3], None)]
    assert not any(g[0] == "H" for g in gate_list(ab.oblivious_amplitude_boost(2, 0, lambda c: None, lambda c: None)))


@pytest.mark.parametrize("n", [3, 4, 5])
def test_uniform_preparation_reproduces_grover(n, unitary):
    marked = "1" * (n - 1) + "0"
    uniform = preparation(*[(G.H, [q], None) for q in range(n)])
    r = ab.amplitude_boost(n, uniform, create_oracle_from_bitstring(marked))
    probability = abs(unitary(r)[int(marked, 2), 0]) ** 2
    theta, iterations = math.asin(2 ** (-n / 2)), max(1, int(math.pi / 4 * math.sqrt(2**n)))
    assert probability == pytest.approx(math.sin((2 * iterations + 1) * theta) ** 2, abs=1e-9)
