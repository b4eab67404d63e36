"""Fidelity kernel and the state-comparison functions, against Qiskit states and known values."""

import numpy as np
import pytest
from korvane.embeddings.amplitude_embedding import AmplitudeEncoding, amplitude_encode
from korvane.embeddings.basis_embedding import BasisEncoding, basis_encode
from korvane.embeddings.encoding_circuits import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap
from korvane.kernels.overlap_kernel import (
    FidelityQuantumKernel,
    average_fidelity,
    compute_overlap_kernel,
    quantum_fisher_information,
    state_fidelity,
    swap_test_fidelity,
    trace_distance,
)

from korvane.core import GateType, Parameter, UnifiedCircuit

RNG = np.random.default_rng(11)
DATA = RNG.random((5, 3)) * np.pi

FEATURE_MAPS = {
    "zz": (ZZFeatureMap(3, reps=2).encode, DATA),
    "zz-linear": (ZZFeatureMap(3, reps=1, entanglement="linear").encode, DATA),
    "pauli": (PauliFeatureMap(3, ["Z", "XX", "YZ"], 2).encode, DATA),
    "iqp": (IQPFeatureMap(3, 2).encode, DATA),
    "amplitude": (AmplitudeEncoding().encode, RNG.normal(size=(5, 6)) + 1j * RNG.normal(size=(5, 6))),
    "amplitude-fn": (amplitude_encode, RNG.normal(size=(5, 4))),
    "basis": (BasisEncoding().encode, np.array([[1, 0, 1], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 0, 0]])),
    "basis-fn": (basis_encode, np.array([[0, 1], [1, 1], [0, 1], [1, 0], [0, 0]])),
}


def qiskit_matrix(fm, X, Y):
    from qiskit.quantum_info import Statevector

    sx = [Statevector(fm(x).to_qiskit()).data for x in X]
    sy = [Statevector(fm(y).to_qiskit()).data for y in Y]
    return np.abs(np.array([[np.vdot(a, b) for b in sy] for a in sx])) ** 2


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for gate_type, targets, *angle in gates:
        c.add_gate(gate_type, targets=list(targets), parameters={"angle": angle[0]} if angle else None)
    return c


@pytest.mark.parametrize("name", FEATURE_MAPS)
def test_fidelity_kernel_properties_and_qiskit_reference(name):
    fm, X = FEATURE_MAPS[name]
    K = compute_overlap_kernel(X, fm)
    np.testing.assert_allclose(np.diag(K), 1.0, atol=1e-12)
    np.testing.assert_allclose(K, K.T, atol=1e-14)
    assert np.linalg.eigvalsh(K).min() >= -1e-10
    np.testing.assert_array_equal(K, compute_overlap_kernel(X, fm, X))
    np.testing.assert_allclose(K, qiskit_matrix(fm, X, X), atol=1e-10)
    Y = X[:2]
    np.testing.assert_allclose(compute_overlap_kernel(X, fm, Y), qiskit_matrix(fm, X, Y), atol=1e-10)


def test_measurement_path_equals_statevector_path_and_is_read_at_each_call():
    fm = ZZFeatureMap(3).encode
    k = FidelityQuantumKernel(fm, use_measurement=1)
    assert k.use_measurement is True
    K1 = k.compute_matrix(DATA)
    k.use_measurement = False
    np.testing.assert_array_equal(K1, k.compute_matrix(DATA))
    c1, c2 = fm(DATA[0]), fm(DATA[1])
    assert k._estimate_fidelity_measurement(c1, c2, n_shots=3.7) == k._compute_fidelity_statevector(c1, c2)
    with pytest.raises(TypeError, match="Argument 'n_shots' has incorrect type"):
        k._estimate_fidelity_measurement(c1, c2, "10")


def test_svc_on_our_matrix_predicts_like_the_qiskit_matrix():
    from sklearn.svm import SVC

    fm = ZZFeatureMap(2, reps=2).encode
    rng = np.random.default_rng(5)
    X_train, X_test = rng.random((24, 2)) * np.pi, rng.random((10, 2)) * np.pi
    y = (np.sin(X_train[:, 0]) * np.cos(X_train[:, 1]) > 0.2).astype(int)
    ours = SVC(kernel="precomputed").fit(compute_overlap_kernel(X_train, fm), y)
    ref = SVC(kernel="precomputed").fit(qiskit_matrix(fm, X_train, X_train), y)
    np.testing.assert_array_equal(
        ours.predict(compute_overlap_kernel(X_test, fm, X_train)), ref.predict(qiskit_matrix(fm, X_test, X_train))
    )


class CountingMap:
    def __init__(self, fm):
        self.fm, self.calls = fm, 0

    def __call__(self, x):
        self.calls += 1
        return self.fm(x)


class Plain(FidelityQuantumKernel):
    pass


class StatevectorOverride(FidelityQuantumKernel):
    def _compute_fidelity_statevector(self, c1, c2):
        self.calls = getattr(self, "calls", 0) + 1
        return super()._compute_fidelity_statevector(c1, c2)


class MeasurementOverride(FidelityQuantumKernel):
    def _estimate_fidelity_measurement(self, c1, c2, n_shots=1000):
        self.calls = getattr(self, "calls", 0) + 1
        return super()._estimate_fidelity_measurement(c1, c2, n_shots)


def patched_evaluate(fm):
    k = FidelityQuantumKernel(fm)

    def evaluate(x1, x2):
        k.calls = getattr(k, "calls", 0) + 1
        return FidelityQuantumKernel.evaluate(k, x1, x2)

    k.evaluate = evaluate
    return k


# (kernel factory, its entries come from evaluate per entry)
KERNELS = {
    "own": (lambda fm: FidelityQuantumKernel(fm), False),
    "own, measurement path": (lambda fm: FidelityQuantumKernel(fm, use_measurement=True), False),
    "subclass without overrides": (Plain, False),
    "statevector override": (StatevectorOverride, True),
    "measurement override": (lambda fm: MeasurementOverride(fm, use_measurement=True), True),
    "patched evaluate": (patched_evaluate, True),
}


@pytest.mark.parametrize("make, per_entry", KERNELS.values(), ids=KERNELS.keys())
def test_matrix_from_states_unless_a_method_is_replaced(make, per_entry):
    X, Y = DATA, RNG.random((4, 3)) * np.pi
    fm = CountingMap(ZZFeatureMap(3, reps=2).encode)
    k = make(fm)
    K = k.compute_matrix(X, Y)
    if per_entry:
        assert k.calls == len(X) * len(Y) and fm.calls == 2 * len(X) * len(Y)
    else:
        assert fm.calls == len(X) + len(Y)
    entries = [[FidelityQuantumKernel.evaluate(k, x, y) for y in Y] for x in X]
    np.testing.assert_allclose(K, entries, rtol=0, atol=1e-12)
    np.testing.assert_allclose(K, qiskit_matrix(fm.fm, X, Y), rtol=0, atol=1e-10)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (np.array([1, 1, 1]) / np.sqrt(3), np.array([1, 1, 1]) / np.sqrt(3), 1.0),
        (np.array([1, 0]), np.array([0, 1]), 0.0),
        (np.array([1, 1j]) / np.sqrt(2), np.exp(0.7j) * np.array([1, 1j]) / np.sqrt(2), 1.0),
        (np.array([[1, 0], [0, 0]]), np.array([1, 0, 0, 0]), 1.0),
    ],
)
def test_state_fidelity_table(a, b, expected):
    assert state_fidelity(a, b) == pytest.approx(expected, abs=1e-12)


def test_state_fidelity_mismatched_sizes():
    with pytest.raises(ValueError):
        state_fidelity(np.ones(2), np.ones(3))


def test_trace_distance_rounding_and_unnormalised():
    v = np.array([1, 1, 1]) / np.sqrt(3)
    assert abs(np.vdot(v, v)) ** 2 > 1.0  # the rounding this guards against
    assert trace_distance(v, v) == 0.0
    assert trace_distance(np.array([1, 0]), np.array([0, 1])) == 1.0
    with pytest.warns(RuntimeWarning):
        assert np.isnan(trace_distance(np.array([2, 0]), np.array([1, 0])))


def test_average_fidelity():
    fm = ZZFeatureMap(3).encode
    assert average_fidelity(DATA[:0], fm) == 1.0
    assert average_fidelity(DATA[:1], fm) == 1.0
    K = compute_overlap_kernel(DATA[:2], fm)
    assert average_fidelity(DATA[:2], fm) == pytest.approx(K[0, 1])

    def failing(x):
        raise RuntimeError("map failed")

    with pytest.raises(RuntimeError, match="map failed"):
        average_fidelity(DATA[:1], failing)


@pytest.mark.parametrize(
    "gates, idx, delta, expected",
    [
        ([(GateType.RY, [0], 0.3)], 0, 0.01, 0.9999916666947328),
        ([(GateType.RY, [0], 0.3)], 0, 1e-4, 1.0),
        ([(GateType.RZ, [0], 0.3)], 0, 0.01, 0.0),
        ([(GateType.H, [0]), (GateType.RZ, [0], 0.3)], 0, 0.01, 0.99999),
        ([(GateType.H, [0]), (GateType.RX, [0], 0.2), (GateType.RZ, [0], 1.0)], 0, 0.01, 0.0),
    ],
)
def test_quantum_fisher_information_values(gates, idx, delta, expected):
    c = circuit(1, *gates)
    before = c.to_json()
    assert quantum_fisher_information(c, idx, delta) == pytest.approx(expected, abs=1e-5)
    assert c.to_json() == before


def test_quantum_fisher_information_refusals():
    c = circuit(1, (GateType.H, [0]), (GateType.RY, [0], 0.3))
    for idx in (1, -1):
        with pytest.raises(ValueError, match=f"parameter_idx {idx} is out of range .* 1 angle parameters"):
            quantum_fisher_information(c, idx)
    with pytest.raises(ValueError, match="delta must not be 0"):
        quantum_fisher_information(c, 0, 0)
    sym = UnifiedCircuit(n_qubits=1)
    sym.add_gate(GateType.RY, targets=[0], parameters={"angle": Parameter("theta")})
    with pytest.raises(ValueError, match="symbolic angle"):
        quantum_fisher_information(sym, 0)
    with pytest.raises(TypeError, match="Argument 'parameter_idx'"):
        quantum_fisher_information(c, "0")


def test_swap_test_seeded_and_within_three_sigma():
    a = circuit(1, (GateType.RY, [0], 0.4))
    np.random.seed(1)
    assert swap_test_fidelity(a, a) == 1.0
    half = circuit(1, (GateType.RY, [0], np.pi / 2))
    zero = circuit(1)
    n = 10**4
    np.random.seed(2)
    value = swap_test_fidelity(half, zero, n)
    p0 = 0.75
    assert abs(value - 0.5) < 3 * 2 * np.sqrt(p0 * (1 - p0) / n)
    np.random.seed(2)
    assert swap_test_fidelity(half, zero, n) == value
    np.random.seed(2)
    assert value == min(1, max(0, 2 * np.random.binomial(n, p0) / n - 1))
    with pytest.raises(ValueError, match="n_shots must be positive"):
        swap_test_fidelity(a, a, 0)
