"""QFT builders: gate-list goldens, counts, and unitaries against the DFT, Qiskit and Cirq."""

import math

import cirq
import numpy as np
import pytest
from korvane.templates.qft import _add_controlled_phase, inverse_qft, qft, qft_rotations
from qiskit.circuit.library import QFTGate
from qiskit.quantum_info import Operator

from korvane.core import UnifiedCircuit
from korvane.templates import qft as qft_module

from .conftest import equal_up_to_phase, gate_list

PI = np.pi


def cphase(c, t, theta):
    return [
        ("RZ", [c], theta * 0.5),
        ("RZ", [t], theta * 0.5),
        ("CNOT", [c, t], None),
        ("RZ", [t], -theta * 0.5),
        ("CNOT", [c, t], None),
    ]


def test_two_and_three_qubit_goldens():
    assert gate_list(qft(2)) == [("H", [0], None), *cphase(1, 0, PI / 2), ("H", [1], None), ("SWAP", [0, 1], None)]
    assert gate_list(inverse_qft(2)) == [
        ("SWAP", [0, 1], None),
        ("H", [1], None),
        *cphase(1, 0, -PI / 2),
        ("H", [0], None),
    ]
    assert gate_list(qft(3)) == [
        ("H", [0], None),
        *cphase(1, 0, PI / 2),
        *cphase(2, 0, PI / 4),
        ("H", [1], None),
        *cphase(2, 1, PI / 2),
        ("H", [2], None),
        ("SWAP", [0, 2], None),
    ]
    assert gate_list(inverse_qft(3)) == [
        ("SWAP", [0, 2], None),
        ("H", [2], None),
        *cphase(2, 1, -PI / 2),
        ("H", [1], None),
        *cphase(2, 0, -PI / 4),
        *cphase(1, 0, -PI / 2),
        ("H", [0], None),
    ]
    assert gate_list(qft(4))[-2:] == [("SWAP", [0, 3], None), ("SWAP", [1, 2], None)] and len(qft(4).gates) == 36
    assert gate_list(qft(1)) == [("H", [0], None)] and qft(0).gates == inverse_qft(0).gates == []
    rotations = qft_rotations(2, start_qubit=3)
    assert rotations.n_qubits == 5 and gate_list(rotations) == [
        ("H", [3], None),
        *cphase(4, 3, PI / 2),
        ("H", [4], None),
    ]


@pytest.mark.parametrize("n", range(0, 9))
@pytest.mark.parametrize("d", [None, -1, 0, 1, 2, 3, 7])
def test_gate_count(n, d):
    pairs = n * (n - 1) // 2 if d is None else sum(n - m for m in range(1, min(d, n - 1) + 1))
    for build in (qft, inverse_qft):
        assert len(build(n, d).gates) == n + 5 * pairs + n // 2
    if d is not None and d >= n - 1:
        assert gate_list(qft(n, d)) == gate_list(qft(n))


def test_conversions_and_errors():
    assert gate_list(qft(3.9)) == gate_list(qft(3)) and gate_list(qft(4, 1.5)) == gate_list(qft(4, 1))
    assert len(qft(4, approximation_degree=1).gates) == 21
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        qft("3")
    with pytest.raises(TypeError, match="Argument 'start_qubit'"):
        qft_rotations(2, None)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        qft_rotations(1024, approximation_degree=1023)
    c = UnifiedCircuit(n_qubits=2)
    _add_controlled_phase(c, 0, 1, 0)
    assert gate_list(c) == cphase(0, 1, 0.0)


@pytest.mark.parametrize("n", range(1, 7))
def test_unitary_is_the_dft_up_to_the_documented_phase(n, unitary):
    size = 2**n
    dft = np.exp(2j * PI * np.outer(range(size), range(size)) / size) / math.sqrt(size)
    u = unitary(qft(n))
    total = sum(PI / 2 ** (k - j) for j in range(n) for k in range(j + 1, n))
    np.testing.assert_allclose(u, np.exp(-1j * total / 4) * dft, atol=1e-10)
    assert equal_up_to_phase(u, Operator(QFTGate(n)).data)
    assert equal_up_to_phase(u, cirq.unitary(cirq.Circuit(cirq.qft(*cirq.LineQubit.range(n)))))
    if n == 2:
        assert np.isclose(u[0, 0] * math.sqrt(size), np.exp(-1j * PI / 8))
    if n == 3:
        assert np.isclose(u[0, 0] * math.sqrt(size), np.exp(-5j * PI / 16))


@pytest.mark.parametrize("d", [None, 0, 1, 2, 4])
def test_inverse_undoes_forward_for_every_degree(d, unitary):
    product = unitary(inverse_qft(5, d)) @ unitary(qft(5, d))
    assert equal_up_to_phase(product, np.eye(32))


def test_a_replaced_controlled_phase_is_called_with_keywords(monkeypatch):
    calls = []
    monkeypatch.setattr(qft_module, "_add_controlled_phase", lambda circuit, **kw: calls.append(kw))
    assert gate_list(qft(2)) == [("H", [0], None), ("H", [1], None), ("SWAP", [0, 1], None)]
    assert calls == [{"control": 1, "target": 0, "angle": PI / 2}]
