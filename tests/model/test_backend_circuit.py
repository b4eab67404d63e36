"""The backend-interface circuit reader: gates into the native gate list, measured qubits, and errors; states
against Qiskit and the native engine."""

import korvane._testing.native_engine as ne
import numpy as np
import pytest
import qiskit
import qiskit.quantum_info as qi
from korvane.backends.backend_protocol import GateType as G
from korvane.backends.backend_protocol import QuantumCircuit, QuantumGate
from korvane.core.circuit_model import GateType as CoreType
from korvane.core.circuit_model import UnifiedCircuit
from qiskit.circuit import library as ql

# (backend gate type, qubits, angle or None) -> the native gate (name, targets, controls, param).
GATE_CASES = [
    (G.HADAMARD, [2], None, ("H", [2], [], 0.0)),
    (G.PAULI_X, [0], None, ("X", [0], [], 0.0)),
    (G.PAULI_Y, [1], None, ("Y", [1], [], 0.0)),
    (G.PAULI_Z, [1], None, ("Z", [1], [], 0.0)),
    (G.PHASE, [0], 0.7, ("RZ", [0], [], 0.7)),
    (G.S, [2], None, ("S", [2], [], 0.0)),
    (G.T, [1], None, ("T", [1], [], 0.0)),
    (G.RX, [0], 0.3, ("RX", [0], [], 0.3)),
    (G.RY, [1], -1.2, ("RY", [1], [], -1.2)),
    (G.RZ, [2], np.float32(2.5), ("RZ", [2], [], float(np.float32(2.5)))),
    (G.CNOT, [2, 0], None, ("CNOT", [2, 0], [], 0.0)),
    (G.CZ, [1, 2], None, ("CZ", [1, 2], [], 0.0)),
    (G.SWAP, [0, 2], None, ("SWAP", [0, 2], [], 0.0)),
    (G.TOFFOLI, [2, 0, 1], None, ("TOFFOLI", [2, 0, 1], [], 0.0)),
]


def gate(kind, qubits, angle=None):
    return QuantumGate(kind, list(qubits), None if angle is None else {"angle": angle})


def qiskit_op(kind, angle):
    if angle is not None:
        return {G.PHASE: ql.PhaseGate, G.RX: ql.RXGate, G.RY: ql.RYGate, G.RZ: ql.RZGate}[kind](angle)
    return {
        G.HADAMARD: ql.HGate,
        G.PAULI_X: ql.XGate,
        G.PAULI_Y: ql.YGate,
        G.PAULI_Z: ql.ZGate,
        G.S: ql.SGate,
        G.T: ql.TGate,
        G.CNOT: ql.CXGate,
        G.CZ: ql.CZGate,
        G.SWAP: ql.SwapGate,
        G.TOFFOLI: ql.CCXGate,
    }[kind]()


def qiskit_state(n, gates):
    """The state of the gates with qubit 0 as the most significant bit of the index."""
    qc = qiskit.QuantumCircuit(n)
    for g in gates:
        if g.gate_type is not G.MEASURE:
            qc.append(qiskit_op(g.gate_type, None if g.parameters is None else float(g.parameters["angle"])), g.qubits)
    return qi.Statevector(qc).reverse_qargs().data


def assert_equal_up_to_phase(a, b):
    k = np.argmax(np.abs(b))
    np.testing.assert_allclose(a * (b[k] / a[k]) / abs(b[k] / a[k]), b, atol=1e-12)


@pytest.mark.parametrize("kind, qubits, angle, native", GATE_CASES, ids=[c[0].name for c in GATE_CASES])
def test_every_gate_type_reads_into_its_native_gate(kind, qubits, angle, native):
    n, gates, measured = ne.read_backend(QuantumCircuit(3, [gate(kind, qubits, angle)]))
    assert (n, gates, measured) == (3, [native], [])  # no MEASURE gate: every qubit
    # Controls first: the native gate acts as the interface's gate does, PHASE up to a global phase.
    prep = [gate(G.HADAMARD, [q]) for q in range(3)] + [gate(G.RY, [q], 0.4 + q) for q in range(3)]
    circuit = QuantumCircuit(3, prep + [gate(kind, qubits, angle)])
    state = ne.simulate_backend(circuit)
    assert_equal_up_to_phase(state, qiskit_state(3, circuit.gates))
    if kind is not G.PHASE:
        np.testing.assert_allclose(state, qiskit_state(3, circuit.gates), atol=1e-12)


def test_random_circuit_state_equals_qiskit_and_the_engine_on_the_same_gates():
    rng = np.random.default_rng(7)
    gates = []
    for _ in range(60):
        kind, qubits, angle, _ = GATE_CASES[rng.integers(len(GATE_CASES))]
        order = rng.permutation(4)[: len(qubits)]
        gates.append(gate(kind, order, None if angle is None else float(rng.normal() * 2)))
    circuit = QuantumCircuit(4, gates)
    state = ne.simulate_backend(circuit)
    assert_equal_up_to_phase(state, qiskit_state(4, gates))
    n, native, _ = ne.read_backend(circuit)
    np.testing.assert_array_equal(state, ne.simulate(n, native))
    # The same gates as a core circuit run to the same state.
    core = ne.core_of_backend(circuit)
    assert isinstance(core, UnifiedCircuit) and core.n_qubits == 4
    np.testing.assert_array_equal(ne.simulate_core(core), state)


@pytest.mark.parametrize(
    "measures, expected",
    [
        ([], []),  # none named: every qubit, in order
        ([[2]], [2]),
        ([[3, 0]], [3, 0]),
        ([[1], [3], [1]], [1, 3]),
        ([[]], []),
    ],
)
def test_measure_gates_give_the_measured_qubits_in_order(measures, expected):
    gates = [gate(G.HADAMARD, [0]), gate(G.CNOT, [0, 1])] + [gate(G.MEASURE, qs) for qs in measures]
    n, native, measured = ne.read_backend(QuantumCircuit(4, gates))
    assert measured == expected and [g[0] for g in native] == ["H", "CNOT"]


@pytest.mark.parametrize(
    "gates, error, text",
    [
        ([gate(G.PAULI_X, [3])], IndexError, "Gate 0 (PAULI_X) acts on qubit 3, outside the 3-qubit register"),
        ([gate(G.PAULI_X, [0]), gate(G.CNOT, [0, -1])], IndexError, "Gate 1 (CNOT) acts on qubit -1, outside"),
        ([gate(G.MEASURE, [5])], IndexError, "Gate 0 (MEASURE) acts on qubit 5"),
        ([gate(G.CNOT, [1])], ValueError, "Gate 0 (CNOT) needs 2 qubits, got 1"),
        ([gate(G.HADAMARD, [0, 1])], ValueError, "Gate 0 (HADAMARD) needs 1 qubit, got 2"),
        ([gate(G.SWAP, [1, 1])], ValueError, "Gate 0 (SWAP) uses qubit 1 more than once"),
        ([QuantumGate(G.RX, [0])], ValueError, "Gate 0 (RX) has no 'angle' parameter"),
        ([QuantumGate(G.PHASE, [0], {"phi": 1.0})], ValueError, "Gate 0 (PHASE) has no 'angle' parameter"),
        ([gate(G.RY, [0], "1.0")], ValueError, "Gate 0 (RY) has an angle that is not a real number: '1.0'"),
        (
            [gate(G.MEASURE, [0]), gate(G.PAULI_X, [0])],
            ValueError,
            "Gate 1 (PAULI_X) acts on qubit 0 after its measurement",
        ),
        (
            [QuantumGate(CoreType.H, [0])],
            ValueError,
            "Gate 0 has the gate type <GateType.H: 'h'>, which is not a backend-interface GateType",
        ),
        ([QuantumGate("h", [0])], ValueError, "Gate 0 has the gate type 'h'"),
    ],
)
def test_bad_gates_are_refused_naming_the_gate(gates, error, text):
    with pytest.raises(error, match="^" + text.replace("(", r"\(").replace(")", r"\)")):
        ne.read_backend(QuantumCircuit(3, gates))


def test_a_core_circuit_and_bad_registers_are_refused():
    core = UnifiedCircuit(2)
    core.add_gate(CoreType.H, [0])
    with pytest.raises(ValueError, match="which is not a backend-interface GateType"):
        ne.read_backend(core)
    # A register of 0 qubits is empty, and a huge one costs nothing to read; a bad register or index is refused.
    assert ne.read_backend(QuantumCircuit(0)) == (0, [], [])
    assert ne.read_backend(QuantumCircuit(2**31 - 1, [gate(G.MEASURE, [2**31 - 2])])) == (2**31 - 1, [], [2**31 - 2])
    with pytest.raises(ValueError, match="n_qubits must be 0 or more, got -1"):
        ne.read_backend(QuantumCircuit(-1))
    with pytest.raises(TypeError, match="Argument 'qubits' has incorrect type"):
        ne.read_backend(QuantumCircuit(2, [QuantumGate(G.PAULI_X, ["0"])]))
