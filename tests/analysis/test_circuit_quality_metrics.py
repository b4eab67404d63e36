"""Circuit quality metrics: structure probes, the heuristic, gradient signal-to-noise, and the exact
entanglement entropy against closed forms and Qiskit's partial trace."""

import functools
import logging
import math
import types

import numpy as np
import pytest
from korvane.analysis.circuit_quality_metrics import CircuitQualityMetrics, compute_all_quantum_metrics
from qiskit.quantum_info import Statevector, entropy, partial_trace

from builders.logs import messages

LOGGER = "korvane.analysis.circuit_quality_metrics"
NS = types.SimpleNamespace


lines = functools.partial(messages, logger=LOGGER)


@pytest.fixture(scope="module")
def qm():
    return CircuitQualityMetrics()


class MethodDepth:
    n_qubits = 4
    gates = [NS(qubits=[0, 1])] * 6

    def depth(self):
        return 5


@pytest.mark.parametrize(
    "circuit, qubits, depth, entangling, expressibility",
    [
        ({}, 0, 0, 0, 0.0),
        (MethodDepth(), 4, 5, 6, 0.5),
        (NS(num_qubits=4, depth=25, gates=[(0, [0, 1])] * 12), 4, 25, 12, 1.0),
        (NS(depth=4), 0, 4, 0, 0.2),
        (NS(n_qubits=2.9, gates=[NS(qubits=[0])] * 7), 2, 7, 0, 0.35),
        (NS(n_qubits=3, num_qubits=9, depth=9, gates=[]), 3, 9, 0, 0.45),
        (NS(n_qubits=1, depth=30), 1, 30, 0, 0.5),
    ],
)
def test_structure_and_heuristic(qm, log, circuit, qubits, depth, entangling, expressibility):
    assert (qm._get_n_qubits(circuit), qm._get_circuit_depth(circuit), qm._count_entangling_gates(circuit)) == (
        qubits,
        depth,
        entangling,
    )
    assert qm.compute_expressibility(circuit) == pytest.approx(expressibility, abs=1e-15)
    assert lines(log, logging.DEBUG)[-1] == (
        f"Expressibility (heuristic): {expressibility:.3f} (depth={depth}, entangling={entangling}, qubits={qubits})"
    )


@pytest.mark.parametrize(
    "gate, multi",
    [
        (NS(num_qubits=3), True),
        (NS(num_qubits=1, qubits=[0, 1]), False),
        (NS(qubits=[2]), False),
        (NS(qubits=[0, 1]), True),
        (("cx", [0, 1]), True),
        (("cx", 0, 1), False),
        (["cx", (0, 1)], True),
        ({"gate": "cnot", "targets": [0, 1]}, False),
        ("cx", False),
    ],
)
def test_gate_rules(qm, gate, multi):
    assert qm._is_two_qubit_gate(gate) is multi


def test_methods_and_reader_errors(qm):
    with pytest.raises(NotImplementedError, match="Sampling-based expressibility will be implemented in v4.2"):
        qm.compute_expressibility({}, "sampling")
    with pytest.raises(ValueError, match="^Unknown method: Heuristic$"):
        qm.compute_expressibility({}, "Heuristic")
    with pytest.raises(TypeError, match="method"):
        qm.compute_expressibility({}, None)
    with pytest.raises(TypeError):
        qm._get_n_qubits(NS(n_qubits="four"))
    assert qm._get_n_qubits(NS(n_qubits=None)) is None
    with pytest.raises(TypeError):
        qm.compute_expressibility(NS(n_qubits=None, depth=3))


def test_real_backend_circuit(qm):
    from korvane.backends.backend_protocol import GateType, QuantumCircuit, QuantumGate

    c = QuantumCircuit(n_qubits=3)
    for g in [
        QuantumGate(GateType.HADAMARD, [0]),
        QuantumGate(GateType.CNOT, [0, 1]),
        QuantumGate(GateType.CNOT, [1, 2]),
    ]:
        c.add_gate(g)
    assert (qm._get_n_qubits(c), qm._get_circuit_depth(c), qm._count_entangling_gates(c)) == (3, 3, 2)


@pytest.mark.parametrize(
    "history, window, expected",
    [
        ([], 10, 0.0),
        ([np.array([1.0])], 10, 0.0),
        ([np.array([1.0]), np.array([3.0])], 10, 2 / (1 + 1e-8)),
        ([np.array([2.0, -4.0])] * 2, 10, 3.0 / 1e-8),
        ([np.array([1.0]), np.array([3.0]), np.array([5.0])], 1, 5 / 1e-8),
    ],
)
def test_gradient_snr_cases(qm, history, window, expected):
    assert qm.compute_gradient_snr(history, window) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "window, used",
    [(10, slice(-10, None)), (0, slice(None)), (40, slice(None)), (-3, slice(3, None)), (2.7, slice(-2, None))],
)
def test_gradient_snr_windows_against_numpy(qm, window, used):
    rng = np.random.default_rng(11)
    history = [rng.normal(size=4) for _ in range(15)]
    w = np.stack(history[used])
    assert qm.compute_gradient_snr(history, window) == np.mean(np.abs(w.mean(axis=0)) / (w.std(axis=0) + 1e-8))
    with pytest.raises(TypeError, match="gradient_history"):
        qm.compute_gradient_snr(tuple(history))


# ------------------------------------------------------------------ entanglement entropy

S2 = 1 / math.sqrt(2)


def state(n, amplitudes):
    psi = np.zeros(2**n, dtype=complex)
    for index, a in amplitudes.items():
        psi[index] = a
    return psi


W = state(3, {1: np.sqrt(1 / 3), 2: np.sqrt(1 / 3), 4: np.sqrt(1 / 3)})


@pytest.mark.parametrize(
    "psi, keep, expected",
    [
        (state(2, {0: S2, 3: S2}), [0], 1.0),
        (state(2, {0: S2, 3: S2}), [1], 1.0),
        (state(3, {0: S2, 7: S2}), [0], 1.0),
        (state(3, {0: S2, 7: S2}), [0, 1], 1.0),
        (W, [0], 0.9182958340544896),
        (state(3, {0: S2, 3: S2}), [0], 1.0),  # qubit 0 is the least significant bit
    ],
)
def test_entropy_exact_values(qm, psi, keep, expected):
    assert qm.compute_entanglement_entropy(psi, keep) == expected


def test_entropy_closed_forms(qm):
    assert qm.compute_entanglement_entropy(W, [0]) == pytest.approx(
        -(1 / 3) * math.log2(1 / 3) - (2 / 3) * math.log2(2 / 3), abs=1e-15
    )
    assert abs(qm.compute_entanglement_entropy(state(3, {0: S2, 3: S2}), [2])) < 1e-15
    assert abs(qm.compute_entanglement_entropy(np.array([S2, S2, 0, 0]), [0])) < 1e-15
    zero = qm.compute_entanglement_entropy(np.array([1.0, 0, 0, 0]), [0])
    assert zero == 0.0 and math.copysign(1, zero) == -1
    assert qm.compute_entanglement_entropy(np.array([2.0, 0, 0, 0]), [0]) == -8.0


def test_entropy_against_qiskit(qm):
    rng = np.random.default_rng(2024)
    for n in range(1, 7):
        for _ in range(6):
            psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
            psi /= np.linalg.norm(psi)
            for keep in [[q] for q in range(n)] + ([[0, n - 1], [n - 1, 1]] if n > 2 else []):
                traced = [q for q in range(n) if q not in keep]
                reference = entropy(partial_trace(Statevector(psi), traced), base=2) if traced else 0.0
                assert qm.compute_entanglement_entropy(psi, keep) == pytest.approx(reference, abs=1e-10)


def test_entropy_logs_and_limits(qm, log):
    ghz = state(3, {0: S2, 7: S2})
    qm.compute_entanglement_entropy(ghz, [0, 1])
    assert lines(log, logging.WARNING) == ["Using general partial trace for 2 qubits. May be slow."]
    assert lines(log, logging.DEBUG)[-1] == "Entanglement entropy: 1.000 (subsystem size: 2)"
    assert abs(qm.compute_entanglement_entropy(ghz, [])) < 1e-15
    assert lines(log, logging.WARNING)[-1] == "Using general partial trace for 0 qubits. May be slow."
    assert qm.compute_entanglement_entropy(np.ones(64) / 8, [5]) == pytest.approx(0.0, abs=1e-12)
    log.clear()
    for method in ["exact", "approx"]:
        assert math.isnan(qm.compute_entanglement_entropy(np.ones(128), [0, 1, 2, 3], method))
    assert lines(log, logging.WARNING)[0] == (
        "System too large (7 qubits) for exact entropy computation. Returning NaN. Approximation methods coming "
        "in v4.2."
    )
    # No register has 127 amplitudes: the vector is refused, not read as six qubits.
    psi = np.concatenate([np.ones(64) / 8, 100 * np.ones(63)])
    with pytest.raises(ValueError, match="^state_vector has 127 amplitudes, not a power of two$"):
        qm.compute_entanglement_entropy(psi, [0])


def test_large_vector_is_refused_before_allocation(qm):
    big = np.zeros(2**20, dtype=complex)
    assert math.isnan(qm.compute_entanglement_entropy(big, [0]))


@pytest.mark.parametrize(
    "psi, keep, method, error, text",
    [
        (np.array([1.0, 0, 0, 0]), [0], "approx", NotImplementedError, "Method 'approx' not yet implemented"),
        (
            np.ones(8),
            [0, 1, 2],
            "exact",
            NotImplementedError,
            "Partial trace for large subsystems not yet optimized. Coming in v4.2.",
        ),
        (np.ones(4), [0, 0], "exact", ValueError, r"subsystem_qubits contains duplicates: \[0, 0\]"),
        (np.ones(4), [2], "exact", IndexError, "qubit 2 out of range for 2 qubits"),
        (np.ones(4), [-1], "exact", IndexError, "qubit -1 out of range"),
        (np.ones(1), [0], "exact", IndexError, "out of range for 0 qubits"),
        (np.ones(0), [0], "exact", OverflowError, "cannot convert float infinity to integer"),
        (np.ones(4), (0,), "exact", TypeError, "subsystem_qubits"),
    ],
)
def test_entropy_errors(qm, psi, keep, method, error, text):
    with pytest.raises(error, match=text):
        qm.compute_entanglement_entropy(psi, keep, method)


@pytest.mark.parametrize("n_qubits", [40, 3, -1, 2**70])
def test_direct_exact_call_checks_its_size(qm, n_qubits):
    with pytest.raises((ValueError, OverflowError)):
        qm._compute_entropy_exact(np.ones(4), [], n_qubits)
    with pytest.raises((ValueError, OverflowError)):
        qm._partial_trace(np.ones((4, 4)), [], n_qubits)


def test_partial_trace_and_insert_bit(qm):
    psi = np.random.default_rng(1).normal(size=8)
    rho = np.outer(psi, psi)
    reduced = qm._partial_trace(rho, keep_qubits=[1], total_qubits=3)
    # axes of the reshaped matrix: (q2, q1, q0) of the row, then of the column
    assert np.allclose(reduced, np.einsum("ajbakb->jk", rho.reshape(2, 2, 2, 2, 2, 2)), atol=1e-14)
    two = qm._partial_trace(rho, keep_qubits=[0, 2], total_qubits=3)
    assert np.allclose(two, np.einsum("ajbcjd->abcd", rho.reshape(2, 2, 2, 2, 2, 2)).reshape(4, 4), atol=1e-14)
    for args, result in [((5, 1, 1, 3), 11), ((3, 0, 0, 3), 6), ((3, 2, 1, 9), 7), ((2**70, 0, 1, 0), 2**71 + 1)]:
        assert qm._insert_bit(*args) == result
    with pytest.raises(ValueError, match="negative shift count"):
        qm._insert_bit(3, -1, 1, 3)


# ------------------------------------------------------------------ compute_all_quantum_metrics


def test_all_metrics(log):
    bell = np.array([S2, 0, 0, S2])
    result = compute_all_quantum_metrics(MethodDepth(), bell, [np.array([1.0]), np.array([3.0])])
    assert result == {
        "expressibility": 0.5,
        "circuit_depth": 5,
        "entangling_gates": 6,
        "n_qubits": 4,
        "entanglement_entropy": 1.0,
        "gradient_snr": 2 / (1 + 1e-8),
    }
    assert list(result) == [
        "expressibility",
        "circuit_depth",
        "entangling_gates",
        "n_qubits",
        "entanglement_entropy",
        "gradient_snr",
    ]
    assert lines(log, logging.INFO) == ["Initialized CircuitQualityMetrics"]


@pytest.mark.parametrize(
    "vector, history, entropy_value, snr, warnings",
    [
        (None, None, None, None, 0),
        (np.ones(64) / 8, [], pytest.approx(0.0, abs=1e-12), None, 0),
        (np.ones(128), [np.ones(2)], None, 0.0, 0),
        (np.ones(4) / 2 + 0j, None, pytest.approx(0.0, abs=1e-12), None, 0),
        (np.ones((4, 4)), None, None, None, 1),
    ],
)
def test_all_metrics_entropy_guard(log, vector, history, entropy_value, snr, warnings):
    result = compute_all_quantum_metrics({}, vector, history)
    assert (result["entanglement_entropy"], result["gradient_snr"]) == (entropy_value, snr)
    assert len(lines(log, logging.WARNING)) == warnings
    if warnings:
        assert lines(log, logging.WARNING)[0].startswith("Could not compute entanglement entropy: ")


def test_all_metrics_errors():
    with pytest.raises(OverflowError):
        compute_all_quantum_metrics({}, np.ones(0))
    with pytest.raises(TypeError, match="gradient_history"):
        compute_all_quantum_metrics({}, None, (np.ones(1),))
