"""QuantumDataEncoder and QuantumFeatureMap: gate lists built by hand from their descriptions, and the states of
their circuits against Qiskit."""

import logging
import math

import korvane._testing.native_engine as ne
import numpy as np
import pytest
import qiskit
import qiskit.quantum_info as qi
from korvane.backends.backend_protocol import QuantumCircuit
from korvane.ml.classical_encoder import QuantumDataEncoder, QuantumFeatureMap

from korvane.ml import classical_encoder as ce

LOGGER = "korvane.ml.classical_encoder"
PI = math.pi


def gate_list(circuit):
    return [
        (g.gate_type.value, list(g.qubits), None if g.parameters is None else g.parameters["angle"])
        for g in circuit.gates
    ]


def ry(q, a):
    return ("ry", [q], a)


def rz(q, a):
    return ("rz", [q], a)


def h(q):
    return ("h", [q], None)


def cx(c, t):
    return ("cnot", [c, t], None)


def qiskit_state(n, gates):
    """The state of a gate list on Qiskit, qubit 0 the most significant bit."""
    qc = qiskit.QuantumCircuit(n)
    for kind, qubits, angle in gates:
        {
            "h": lambda: qc.h(*qubits),
            "x": lambda: qc.x(*qubits),
            "cnot": lambda: qc.cx(*qubits),
            "ry": lambda: qc.ry(angle, *qubits),
            "rz": lambda: qc.rz(angle, *qubits),
        }[kind]()
    return qi.Statevector(qc).reverse_qargs().data


def assert_circuit(circuit, n, gates):
    assert isinstance(circuit, QuantumCircuit) and circuit.n_qubits == n
    assert gate_list(circuit) == gates
    assert all(g.gate_type.value != "measure" for g in circuit.gates)
    if n:
        np.testing.assert_allclose(ne.simulate_backend(circuit), qiskit_state(n, gates), atol=1e-12)


def theta(a):
    return 2 * math.asin(min(abs(a), 1.0))  # the C library asin, as the encoder calls it


# -- amplitude encoding ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, normalize, n, gates",
    [
        ([1, 1, 1, 1], True, 2, [ry(0, theta(0.5)), ry(1, theta(0.5)), cx(0, 1)]),  # pi / 3
        ([3, 4], True, 1, [ry(0, theta(0.6))]),
        ([5.0], True, 0, []),
        ([0.6, 0.8, 0.0], False, 2, [ry(0, theta(0.6)), ry(1, theta(0.8)), cx(0, 1)]),
        (
            [0.1, 0.2, 0.3, 0.4, 0.5],
            False,
            3,
            [ry(0, theta(0.1)), ry(1, theta(0.2)), ry(2, theta(0.3)), cx(0, 1), cx(1, 2)],
        ),
        ([2.0, 0.0], False, 1, [ry(0, PI)]),
        ([-0.6, 0.6], False, 1, [ry(0, theta(0.6))]),
        ([1e-10, 0.5], False, 1, []),
        ([1.1e-10, 0.5], False, 1, [ry(0, theta(1.1e-10))]),
        ([0.0, 0.3, 0.0, 0.0], False, 2, [ry(1, theta(0.3)), cx(0, 1)]),
    ],
)
def test_amplitude_encoding(data, normalize, n, gates):
    assert_circuit(QuantumDataEncoder().amplitude_encode(np.array(data, dtype=float), normalize), n, gates)


def test_amplitude_circuit_is_a_simplified_preparation():
    doc = QuantumDataEncoder._build_amplitude_circuit.__doc__
    assert doc.startswith("A simplified state preparation, NOT an amplitude encoding")
    # The state it prepares is not the normalized vector.
    state = ne.simulate_backend(QuantumDataEncoder().encode(np.array([1.0, 1.0, 1.0, 1.0])))
    assert not np.allclose(np.abs(state), 0.5)


def test_amplitude_zero_and_empty_vectors(caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    assert_circuit(QuantumDataEncoder().amplitude_encode(np.zeros(4)), 2, [cx(0, 1)])
    with pytest.raises(OverflowError):
        QuantumDataEncoder().amplitude_encode(np.array([]))
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["Cannot normalize zero vector"] * 2


def test_amplitude_fill_reaches_the_overridable_builder():
    seen = []

    class Recording(QuantumDataEncoder):
        def _build_amplitude_circuit(self, amplitudes, n_qubits):
            seen.append((list(amplitudes), n_qubits))
            return super()._build_amplitude_circuit(amplitudes, n_qubits)

    Recording().encode(np.array([3.0, 0.0, 4.0]))
    assert seen == [([0.6, 0.0, 0.8, 0.0], 2)]
    with pytest.raises(TypeError, match="^Argument 'n_qubits' has incorrect type"):
        QuantumDataEncoder()._build_amplitude_circuit([0.5], "1")


# -- angle and basis encoding ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, n_qubits, n, gates",
    [
        ([0.2, 0.7], 4, 4, [ry(0, 0.2 * PI), ry(1, 0.7 * PI), cx(0, 1), cx(1, 2), cx(2, 3)]),
        ([0.2, 0.7, 0.1, 0.9], 2, 2, [ry(0, 0.2 * PI), ry(1, 0.7 * PI), cx(0, 1)]),
        ([0.2, 0.7, 0.1], None, 3, [ry(0, 0.2 * PI), ry(1, 0.7 * PI), ry(2, 0.1 * PI), cx(0, 1), cx(1, 2)]),
        ([0.2], 0, 0, []),
        ([0.4, 0.5], 1, 1, [ry(0, 0.4 * PI)]),
        ([0.4, 0.5], 2.9, 2, [ry(0, 0.4 * PI), ry(1, 0.5 * PI), cx(0, 1)]),
    ],
)
def test_angle_encoding(data, n_qubits, n, gates):
    assert_circuit(QuantumDataEncoder("angle").angle_encode(np.array(data), n_qubits), n, gates)


@pytest.mark.parametrize(
    "data, threshold, n, flipped",
    [
        ([0.2, 0.7, 0.5], 0.5, 3, [1]),
        ([0.9, 0.6, 0.51], 0.5, 3, [0, 1, 2]),
        ([], 0.5, 0, []),
        ([1, 2, 3], np.float32(1.5), 3, [1, 2]),
        ([1, 2, 3], 2, 3, [2]),
    ],
)
def test_basis_encoding(data, threshold, n, flipped):
    assert_circuit(
        QuantumDataEncoder("basis").basis_encode(np.array(data), threshold), n, [("x", [q], None) for q in flipped]
    )


def test_encode_dispatch_and_batches():
    x = np.array([0.3, 0.6, 0.9, 0.1])
    e = QuantumDataEncoder("amplitude")
    assert e.encode(x, 7) == e.amplitude_encode(x)
    e.encoding_type = "basis"
    assert e.encode(x, 7) == e.basis_encode(x)
    e.encoding_type = "angle"
    assert e.encode(x, 2) == e.angle_encode(x, 2)
    e.encoding_type = "Angle"
    with pytest.raises(ValueError, match="^Unknown encoding type: Angle$"):
        e.encode(x)
    e.encoding_type = "angle"
    batch = e.encode_batch(np.arange(12.0).reshape(3, 4) / 12)
    assert [c.n_qubits for c in batch] == [4, 4, 4] and e.encode_batch(np.zeros((0, 4))) == []
    assert [c.n_qubits for c in e.encode_batch([[0.1], [0.2]], 3)] == [3, 3]
    e.encoding_type = "amplitude"
    with pytest.raises(OverflowError):
        e.encode_batch([np.ones(2), np.array([])])


def test_encoders_are_reached_through_the_instance():
    class Doubled(QuantumDataEncoder):
        def angle_encode(self, data, n_qubits=None):
            return super().angle_encode(np.asarray(data) * 2, n_qubits)

    assert gate_list(Doubled("angle").encode(np.array([0.25]))) == [ry(0, 0.5 * PI)]


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: QuantumDataEncoder(None), "encoding_type"),
        (lambda: QuantumDataEncoder(type("S", (str,), {})("angle")), "encoding_type"),
        (lambda: QuantumDataEncoder("angle").angle_encode([0.1], "2"), "n_qubits"),
        (lambda: QuantumDataEncoder("angle").encode([0.1], "2"), "n_qubits"),
        (lambda: QuantumDataEncoder("basis").basis_encode(np.ones(2), "0.5"), "threshold"),
        (lambda: QuantumFeatureMap("3"), "n_qubits"),
        (lambda: QuantumFeatureMap(3, None), "feature_map_type"),
        (lambda: QuantumFeatureMap(3).zz_feature_map([0.1], "2"), "reps"),
        (lambda: QuantumFeatureMap(3).pauli_feature_map([0.1], None), "paulis"),
    ],
)
def test_argument_types_are_refused_at_the_call(call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        call()


# -- feature maps ------------------------------------------------------------------------------------------


def zz_rep(n, x):
    """One repetition of the ZZ map as its description lists it."""
    L = len(x)
    gates = [h(q) for q in range(n)] + [rz(i, x[i]) for i in range(min(n, L))]
    for i in range(n - 1):
        gates += [cx(i, i + 1), rz(i + 1, x[i] * x[i + 1] if i + 1 < L else 0.0), cx(i, i + 1)]
    return gates


@pytest.mark.parametrize(
    "n, x, reps, gates",
    [
        (2, [0.3, -1.2], 2, [h(0), h(1), rz(0, 0.3), rz(1, -1.2), cx(0, 1), rz(1, 0.3 * -1.2), cx(0, 1)] * 2),
        (3, [0.3, -1.2, 0.8], 2, zz_rep(3, [0.3, -1.2, 0.8]) * 2),
        (1, [0.7], 2, [h(0), rz(0, 0.7)] * 2),
        (3, [0.5], 1, [h(0), h(1), h(2), rz(0, 0.5), cx(0, 1), rz(1, 0.0), cx(0, 1), cx(1, 2), rz(2, 0.0), cx(1, 2)]),
        (2, [0.3, 0.4, 9.0, 9.0], 1, zz_rep(2, [0.3, 0.4])),
        (2, [0.3, 0.4], 0, []),
        (2, [0.3, 0.4], -1, []),
        (0, [0.3], 3, []),
    ],
)
def test_zz_feature_map(n, x, reps, gates):
    assert len(zz_rep(3, [1, 2, 3])) == 12
    assert_circuit(QuantumFeatureMap(n).zz_feature_map(np.array(x), reps), n, gates)


def test_pauli_feature_map_and_dispatch():
    x = np.array([0.3, -0.9])
    fm = QuantumFeatureMap(2)
    assert_circuit(fm.pauli_feature_map(x, "Z"), 2, [h(0), h(1), rz(0, 0.3), rz(1, -0.9)])
    assert fm.pauli_feature_map(x, "zz") == fm.pauli_feature_map(x, "") == fm.pauli_feature_map(x, "Z")
    assert fm.pauli_feature_map(x) == fm.zz_feature_map(x) == fm.map_features(x)
    fm.feature_map_type = "PauliFeatureMap"
    assert fm.map_features(x) == fm.zz_feature_map(x)
    fm.feature_map_type = "ZZ"
    assert_circuit(fm.map_features(x), 2, [ry(0, 0.3 * PI), ry(1, -0.9 * PI), cx(0, 1)])
    fm.n_qubits = 3  # attributes are read afresh
    assert fm.map_features(x).n_qubits == 3


def test_feature_maps_are_reached_through_the_instance(monkeypatch):
    class Once(QuantumFeatureMap):
        def zz_feature_map(self, data, reps=2):
            return super().zz_feature_map(data, 1)

    assert len(Once(2).map_features(np.array([0.1, 0.2])).gates) == 7
    # The fallback encoder is the module's QuantumDataEncoder at call time.
    made = []

    class Encoder(QuantumDataEncoder):
        def __init__(self, kind):
            made.append(kind)
            super().__init__(kind)

    monkeypatch.setattr(ce, "QuantumDataEncoder", Encoder)
    QuantumFeatureMap(2, "other").map_features(np.array([0.1]))
    assert made == ["angle"]


def test_module_surface():
    assert ce.logger.name == LOGGER and hasattr(ce, "CircuitBuilder") and hasattr(ce, "QuantumCircuit")
    assert (QuantumFeatureMap(4).n_qubits, QuantumFeatureMap(4).feature_map_type) == (4, "ZZFeatureMap")
    assert QuantumDataEncoder().encoding_type == "amplitude"
