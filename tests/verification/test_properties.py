"""korvane.verification.properties: unitary properties and gate lowering, against Cirq's unitaries."""

import cirq
import korvane.verification.properties as properties
import numpy as np
import pytest

from builders.core_circuits import build, cirq_unitary
from korvane.core import UnifiedCircuit


@pytest.mark.parametrize(
    "circuit",
    [
        build(1, ("H", [0])),
        build(1, ("S", [0])),
        build(1, ("X", [0]), ("Z", [0])),
        build(2, ("CNOT", [0, 1])),
        build(1, ("RX", [0], 0.3)),
        build(2, ("SWAP", [0, 1]), ("CZ", [1, 0])),
        build(1, ("RY", [0], np.pi)),
        UnifiedCircuit(0),
        UnifiedCircuit(2),
    ],
    ids=["H", "S", "XZ", "CNOT", "RX", "SWAP.CZ", "RY(pi)", "empty0", "empty2"],
)
def test_properties_agree_with_numpy_on_cirq(circuit):
    u = cirq_unitary(circuit) if circuit.gates else np.eye(2**circuit.n_qubits)
    report = properties.PropertyVerifier(1e-10).check_all_properties(circuit)
    assert list(report) == ["is_unitary", "is_hermitian", "is_involution", "n_qubits", "n_gates"]
    eye = np.eye(len(u))
    assert report == {
        "is_unitary": True,
        "is_hermitian": bool(np.allclose(u, u.conj().T, atol=1e-10, rtol=0)),
        "is_involution": bool(np.allclose(u @ u, eye, atol=1e-10, rtol=0)),
        "n_qubits": circuit.n_qubits,
        "n_gates": len(circuit.gates),
    }
    assert all(type(report[k]) is bool for k in ("is_unitary", "is_hermitian", "is_involution"))


def test_property_tolerance_is_read_at_each_check():
    rx = build(1, ("RX", [0], 1e-6))  # U U - I is about 1e-6
    v = properties.PropertyVerifier()
    assert v.tolerance == 1e-10 and not v.check_all_properties(rx)["is_involution"]
    v.tolerance = 1e-3
    assert v.check_all_properties(rx)["is_involution"]
    with pytest.raises(TypeError):
        properties.PropertyVerifier("tight")


def test_gate_lowering_finds_the_global_phase():
    # RZ(pi) = diag(-i, i) = e^{-i pi/2} Z.
    verdict, details = properties.verify_gate_lowering(np.diag([1, -1]), build(1, ("RZ", [0], np.pi)), 1e-10)
    assert type(verdict) is np.bool_ and verdict
    assert list(details) == ["distance", "global_phase", "n_qubits", "n_gates"]
    assert details["global_phase"] == pytest.approx(-np.pi / 2)
    assert details["distance"] == pytest.approx(0.0, abs=1e-12) and (details["n_qubits"], details["n_gates"]) == (1, 1)
    target = cirq.unitary(cirq.ISWAP)
    circuit = build(2, ("S", [0]), ("S", [1]), ("H", [0]), ("CNOT", [0, 1]), ("CNOT", [1, 0]), ("H", [1]))
    verdict, details = properties.verify_gate_lowering(target, circuit)
    assert verdict and cirq.allclose_up_to_global_phase(target, cirq_unitary(circuit))


@pytest.mark.parametrize(
    "target, expected",
    [
        (np.eye(4), (False, {"reason": "Dimension mismatch"})),
        (np.ones(2), (False, {"reason": "Dimension mismatch"})),
        (np.diag([1, 2]), ValueError),  # not unitary
        ([["a", "b"], ["c", "d"]], TypeError),
    ],
)
def test_gate_lowering_refusals(target, expected):
    x = build(1, ("X", [0]))
    if isinstance(expected, type):
        with pytest.raises(expected):
            properties.verify_gate_lowering(target, x, 1e-10)
    else:
        assert properties.verify_gate_lowering(target, x, 1e-10) == expected


def test_gate_lowering_of_a_too_large_circuit_raises_memory_error():
    with pytest.raises(MemoryError):
        properties.verify_gate_lowering(np.eye(2), UnifiedCircuit(15))
