"""Backend-interface circuits on the qsim and Lightning backends' execute_circuit: measured qubits and their
order, every gate type against Qiskit's probabilities, errors, and core circuits as before."""

import asyncio

import numpy as np
import pytest
import qiskit
import qiskit.quantum_info as qi
from korvane.backends.backend_protocol import ExecutionResult, QuantumCircuit, QuantumGate
from korvane.backends.backend_protocol import GateType as G

from korvane.core import GateType as CoreType
from korvane.core import UnifiedCircuit


@pytest.fixture(params=["qsim", "lightning"])
def backend(request):
    if request.param == "qsim":
        from korvane.backends.qsim_simulator import QsimBackend

        b = QsimBackend(num_threads=1)
    else:
        from korvane.backends.lightning_simulator import LightningBackend

        b = LightningBackend()
    yield b
    b.close()


def circuit(n, *gates):
    return QuantumCircuit(
        n,
        [QuantumGate(kind, list(qubits), None if angle is None else {"angle": angle}) for kind, qubits, angle in gates],
    )


def run(backend, c, shots=1000, **kwargs):
    return asyncio.run(backend.execute_circuit(c, shots=shots, **kwargs))


@pytest.mark.parametrize(
    "gates, n, counts",
    [
        ([(G.PAULI_X, [0], None)], 3, {"100": 50}),  # qubit 0 leftmost
        (
            [(G.PAULI_X, [0], None), (G.PAULI_X, [2], None), (G.MEASURE, [2], None), (G.MEASURE, [1], None)],
            3,
            {"10": 50},
        ),  # measured qubits, in order
        ([(G.PAULI_X, [1], None), (G.MEASURE, [1, 0], None), (G.MEASURE, [1], None)], 2, {"10": 50}),
        ([(G.PAULI_X, [0], None), (G.CNOT, [0, 2], None), (G.SWAP, [2, 1], None)], 3, {"110": 50}),  # control first
        ([(G.PAULI_X, [0], None), (G.PAULI_X, [2], None), (G.TOFFOLI, [0, 2, 1], None)], 3, {"111": 50}),
        ([], 0, {"": 50}),
    ],
)
def test_measured_bitstrings(backend, gates, n, counts):
    result = run(backend, circuit(n, *gates), 50)
    assert isinstance(result, ExecutionResult)
    assert (result.counts, result.total_shots) == (counts, 50)
    assert result.probabilities == {k: 1.0 for k in counts}
    assert result.samples.shape == (50, len(next(iter(counts))))


ALL_GATES = [
    (G.HADAMARD, [0], None),
    (G.HADAMARD, [1], None),
    (G.HADAMARD, [2], None),
    (G.PAULI_Y, [1], None),
    (G.PHASE, [0], 0.9),
    (G.S, [2], None),
    (G.T, [1], None),
    (G.RX, [0], 0.4),
    (G.RY, [2], -1.3),
    (G.RZ, [1], 2.1),
    (G.CNOT, [2, 0], None),
    (G.CZ, [0, 1], None),
    (G.SWAP, [1, 2], None),
    (G.PAULI_X, [1], None),
    (G.TOFFOLI, [1, 0, 2], None),
    (G.PAULI_Z, [0], None),
    (G.HADAMARD, [1], None),
    (G.RY, [0], 0.7),
    (G.MEASURE, [2, 0], None),
]


def qiskit_marginal(gates, n, measured):
    ops = {
        G.HADAMARD: "h",
        G.PAULI_X: "x",
        G.PAULI_Y: "y",
        G.PAULI_Z: "z",
        G.PHASE: "p",
        G.S: "s",
        G.T: "t",
        G.RX: "rx",
        G.RY: "ry",
        G.RZ: "rz",
        G.CNOT: "cx",
        G.CZ: "cz",
        G.SWAP: "swap",
        G.TOFFOLI: "ccx",
    }
    qc = qiskit.QuantumCircuit(n)
    for kind, qubits, angle in gates:
        if kind is not G.MEASURE:
            getattr(qc, ops[kind])(*([] if angle is None else [angle]), *qubits)
    # Qiskit's keys put qubit 0 rightmost; the qubits asked for come out in that order reversed.
    probs = qi.Statevector(qc).probabilities_dict(qargs=list(reversed(measured)))
    return probs


def test_every_gate_type_against_qiskit(backend):
    shots = 20000
    result = run(backend, circuit(3, *ALL_GATES), shots)
    expected = qiskit_marginal(ALL_GATES, 3, [2, 0])
    assert set(result.counts) <= set(expected)
    for key, p in expected.items():
        got = result.counts.get(key, 0) / shots
        assert abs(got - p) <= 5 * np.sqrt(p * (1 - p) / shots) + 1e-9, key


@pytest.mark.parametrize(
    "gates, error, text",
    [
        ([(G.PAULI_X, [3], None)], IndexError, r"Gate 0 \(PAULI_X\) acts on qubit 3, outside the 3-qubit register"),
        ([(G.MEASURE, [-1], None)], IndexError, r"Gate 0 \(MEASURE\) acts on qubit -1"),
        ([(G.RX, [0], None)], ValueError, r"Gate 0 \(RX\) has no 'angle' parameter"),
        ([(G.MEASURE, [0], None), (G.HADAMARD, [0], None)], ValueError, "after its measurement"),
    ],
)
def test_bad_interface_circuits_are_refused(backend, gates, error, text):
    with pytest.raises(error, match=text):
        run(backend, circuit(3, *gates))


def test_core_circuits_and_shot_counts(backend):
    core = UnifiedCircuit(2)
    core.add_gate(CoreType.X, [1])
    assert run(backend, core, 20).counts == {"01": 20}
    assert run(backend, circuit(2, (G.PAULI_X, [1], None)), 0).counts == {}
    with pytest.raises(ValueError, match="shots must be non-negative, got -1"):
        run(backend, circuit(2), -1)
    with pytest.raises(TypeError, match="^Argument 'shots' has incorrect type"):
        backend.execute_circuit(circuit(2), "10")


def test_validate_circuit_accepts_interface_circuits(backend):
    assert asyncio.run(backend.validate_circuit(circuit(3, *ALL_GATES))) is True
