"""Kernel base: the state engine behind every kernel, its cache, the matrix builder and the target alignment."""
import numpy as np
import pytest

from korvane.core import GateType, Parameter, UnifiedCircuit
from korvane.kernels.kernel_base import QuantumKernel, kernel_target_alignment


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for gate_type, targets, *angle in gates:
        c.add_gate(gate_type, targets=list(targets), parameters={"angle": angle[0]} if angle else None)
    return c


class Counting:
    """A feature map that counts its calls: RY(x_i) on qubit i, then a CNOT chain."""

    def __init__(self, n=3):
        self.n, self.calls = n, 0

    def __call__(self, x):
        self.calls += 1
        c = UnifiedCircuit(n_qubits=self.n)
        for q in range(self.n):
            c.add_gate(GateType.RY, targets=[q], parameters={"angle": float(x[q])})
        for q in range(self.n - 1):
            c.add_gate(GateType.CNOT, targets=[q, q + 1])
        return c


def cirq_state(c):
    import cirq

    return cirq.Simulator(dtype=np.complex128).simulate(c.to_cirq()).final_state_vector


GATE_CASES = [
    [(GateType.H, [0]), (GateType.CNOT, [0, 1])],
    [(GateType.HADAMARD, [1]), (GateType.PAULI_X, [0]), (GateType.PAULI_Y, [1]), (GateType.PAULI_Z, [0])],
    [(GateType.RX, [0], 0.7), (GateType.RY, [1], -1.2), (GateType.RZ, [0], 2.1), (GateType.CZ, [0, 1])],
    [(GateType.H, [0]), (GateType.S, [0]), (GateType.T, [1]), (GateType.SWAP, [0, 1]), (GateType.Y, [1])],
]


@pytest.mark.parametrize("gates", GATE_CASES)
def test_overlap_matches_cirq_states(gates):
    c1 = circuit(2, *gates)
    c2 = circuit(2, (GateType.RY, [0], 0.4), (GateType.RX, [1], 1.1))
    expected = np.vdot(cirq_state(c1), cirq_state(c2))
    k = QuantumKernel(None, None)
    assert k._compute_overlap(c1, c2) == pytest.approx(expected, abs=1e-6)
    assert k._compute_overlap(c1, c1) == pytest.approx(1.0, abs=1e-12)


def test_qubit_zero_is_most_significant():
    k = QuantumKernel(None, None)
    flipped = circuit(2, (GateType.X, [0]))
    # |10> is basis index 2: compare with the state prepared by X on qubit 0 through the cache entry.
    k._compute_overlap(flipped, flipped)
    (state,) = k._kernel_cache.values()
    assert np.flatnonzero(np.abs(state) > 0.5).tolist() == [2]


def test_ms_and_native_gates_follow_the_project_conventions():
    k = QuantumKernel(None, None)
    ms = circuit(2, (GateType.MS, [0, 1], 0.9))
    ref = circuit(2, (GateType.H, [0]), (GateType.H, [1]), (GateType.CNOT, [0, 1]), (GateType.RZ, [1], 0.9),
                  (GateType.CNOT, [0, 1]), (GateType.H, [0]), (GateType.H, [1]))
    assert abs(k._compute_overlap(ms, ref)) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize(
    "c1, c2, match",
    [
        (circuit(2), circuit(3), "different qubit counts: 2 and 3"),
        (circuit(27), circuit(27), "27 qubits; kernels simulate at most 26"),
    ],
)
def test_overlap_refuses_mismatched_and_oversized_circuits(c1, c2, match):
    with pytest.raises(ValueError, match=match):
        QuantumKernel(None, None)._compute_overlap(c1, c2)


def test_unbound_angle_is_refused():
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.RX, targets=[0], parameters={"angle": Parameter("theta")})
    with pytest.raises(ValueError, match="theta"):
        QuantumKernel(None, None)._compute_overlap(c, circuit(1))


def test_constructor_keeps_preset_attributes():
    class Sub(QuantumKernel):
        def __init__(self):
            self.parameters = "kept"
            self._kernel_cache = {"a": 1}
            super().__init__(print, 3.9)

    k = Sub()
    assert (k.parameters, k._kernel_cache, k.feature_map, k.n_qubits) == ("kept", {"a": 1}, print, 3)
    k.feature_map = len
    assert k.feature_map is len
    plain = QuantumKernel(print, None)
    assert plain._kernel_cache == {} and plain.n_qubits is None and not hasattr(plain, "parameters")


def test_matrix_calls_evaluate_per_entry_and_caches_distinct_states():
    fm = Counting()
    k = QuantumKernel(fm, None)
    rng = np.random.default_rng(3)
    X, Y = rng.random((4, 3)), rng.random((3, 3))
    K = k.compute_matrix(X, Y)
    assert K.shape == (4, 3) and K.dtype == np.float64
    assert fm.calls == 2 * 4 * 3
    assert len(k._kernel_cache) == 4 + 3
    assert all(len(key) == 64 for key in k._kernel_cache)
    # cached and fresh values agree
    fresh = QuantumKernel(Counting(), None)
    fresh._kernel_cache = None  # no cache at all
    np.testing.assert_allclose(fresh.compute_matrix(X, Y), K, atol=1e-14)


def test_evaluate_override_is_used_by_compute_matrix():
    class Sum(QuantumKernel):
        def evaluate(self, a, b):
            return float(a + b)

    K = Sum(None, None).compute_matrix([1, 2], [10, 20, 30])
    np.testing.assert_array_equal(K, [[11, 21, 31], [12, 22, 32]])
    np.testing.assert_array_equal(Sum(None, None).compute_matrix([1, 2]), [[2, 3], [3, 4]])


def test_cache_is_bounded(monkeypatch):
    k = QuantumKernel(None, None)
    big = [circuit(20, (GateType.RX, [0], 0.1 * i)) for i in range(20)]
    for c in big:
        k._compute_overlap(c, c)
    assert len(k._kernel_cache) == 16  # 2^24 amplitudes in all at 2^20 each


@pytest.mark.parametrize(
    "K, y, expected",
    [
        (np.where(np.equal.outer([0, 0, 1, 1], [0, 0, 1, 1]), 1.0, -1.0), [0, 0, 1, 1], 1.0),
        (np.eye(4), [0, 0, 1, 1], 0.5),
        (np.ones((4, 4)), [0, 0, 1, 1], 0.0),
        (np.zeros((3, 3)), [0, 1, 1], 0.0),
        (np.ones((3, 3)), ["a", "a", "a"], 1.0),
    ],
)
def test_kernel_target_alignment_table(K, y, expected):
    assert kernel_target_alignment(K, np.array(y)) == pytest.approx(expected, abs=1e-12)


def test_kernel_target_alignment_equals_pennylane_on_signed_labels():
    import pennylane as qml

    rng = np.random.default_rng(7)
    X = rng.random((6, 2))
    y = np.array([1, -1, 1, 1, -1, -1])
    K = np.exp(-np.sum((X[:, None] - X[None]) ** 2, axis=-1))
    expected = qml.kernels.target_alignment(
        list(X), y, lambda a, b: float(np.exp(-np.sum((a - b) ** 2))), rescale_class_labels=False
    )
    assert kernel_target_alignment(K, y) == pytest.approx(expected, rel=1e-12)
