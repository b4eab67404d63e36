"""Kernel base: the state engine behind every kernel, its cache, the matrix builder and the target alignment."""

import numpy as np
import pytest
from korvane.kernels.kernel_base import QuantumKernel, kernel_target_alignment

from korvane.core import GateType, Parameter, UnifiedCircuit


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
    ref = circuit(
        2,
        (GateType.H, [0]),
        (GateType.H, [1]),
        (GateType.CNOT, [0, 1]),
        (GateType.RZ, [1], 0.9),
        (GateType.CNOT, [0, 1]),
        (GateType.H, [0]),
        (GateType.H, [1]),
    )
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


def test_matrix_builds_each_state_once_and_caches_distinct_states():
    fm = Counting()
    k = QuantumKernel(fm, None)
    rng = np.random.default_rng(3)
    X, Y = rng.random((4, 3)), rng.random((3, 3))
    K = k.compute_matrix(X, Y)
    assert K.shape == (4, 3) and K.dtype == np.float64
    assert fm.calls == 4 + 3
    assert len(k._kernel_cache) == 4 + 3
    assert all(len(key) == 64 for key in k._kernel_cache)
    # cached and fresh values agree
    fresh = QuantumKernel(Counting(), None)
    fresh._kernel_cache = None  # no cache at all
    np.testing.assert_allclose(fresh.compute_matrix(X, Y), K, atol=1e-14)
    square = QuantumKernel(fm, None)
    square.compute_matrix(X)
    assert fm.calls == 7 + 4
    assert QuantumKernel(fm, None).compute_matrix([], Y).shape == (0, 3) and fm.calls == 11


def per_entry(k, X, Y):
    return np.array([[k.evaluate(x, y) for y in Y] for x in X])


@pytest.mark.parametrize("cache", [{}, None], ids=["cached", "uncached"])
@pytest.mark.parametrize("square", [True, False], ids=["square", "rectangular"])
def test_matrix_from_states_equals_the_per_entry_values(cache, square):
    rng = np.random.default_rng(8)
    X, Y = rng.random((9, 4)) * np.pi, rng.random((5, 4)) * np.pi
    k = QuantumKernel(Counting(4), None)
    k._kernel_cache = cache
    K = k.compute_matrix(X) if square else k.compute_matrix(X, Y)
    np.testing.assert_allclose(K, per_entry(k, X, X if square else Y), rtol=0, atol=1e-12)
    if square:
        np.testing.assert_array_equal(K, k.compute_matrix(X, X))


class EvaluateOverride(QuantumKernel):
    def evaluate(self, x1, x2):
        self.calls = getattr(self, "calls", 0) + 1
        return super().evaluate(x1, x2)


class OverlapOverride(QuantumKernel):
    def _compute_overlap(self, c1, c2):
        self.calls = getattr(self, "calls", 0) + 1
        return super()._compute_overlap(c1, c2)


def counted(k, name, original):
    """Replaces k.<name> on the instance by a counting wrapper of `original` (a callable taking k first)."""

    def wrapper(*args):
        k.calls = getattr(k, "calls", 0) + 1
        return original(k, *args)

    setattr(k, name, wrapper)
    return k


OVERRIDES = {
    "subclass evaluate": lambda fm: EvaluateOverride(fm, None),
    "subclass overlap": lambda fm: OverlapOverride(fm, None),
    "instance evaluate": lambda fm: counted(QuantumKernel(fm, None), "evaluate", QuantumKernel.evaluate),
    "instance overlap": lambda fm: counted(QuantumKernel(fm, None), "_compute_overlap", QuantumKernel._compute_overlap),
}


@pytest.mark.parametrize("make", OVERRIDES.values(), ids=OVERRIDES.keys())
def test_overridden_or_patched_methods_are_called_per_entry(make):
    rng = np.random.default_rng(9)
    X, Y = rng.random((4, 3)), rng.random((3, 3))
    fm = Counting()
    k = make(fm)
    K = k.compute_matrix(X, Y)
    assert k.calls == 4 * 3 and fm.calls == 2 * 4 * 3
    np.testing.assert_allclose(K, QuantumKernel(Counting(), None).compute_matrix(X, Y), rtol=0, atol=1e-12)


def test_class_patch_is_called_per_entry(monkeypatch):
    calls = []
    original = QuantumKernel.evaluate
    monkeypatch.setattr(QuantumKernel, "evaluate", lambda self, a, b: calls.append(1) or original(self, a, b))
    QuantumKernel(Counting(), None).compute_matrix(np.zeros((3, 3)), np.ones((2, 3)))
    assert len(calls) == 6


@pytest.mark.parametrize("square", [True, False], ids=["square", "rectangular"])
def test_states_past_one_block_fill_every_entry(square):
    # 2^20 amplitudes a state: 16 column states a block, so 17 columns take two blocks. RX on qubit 0 alone
    # gives K[i, j] = cos^2((x_i - y_j) / 2).
    y = np.linspace(0, 3, 17)
    x = y if square else np.array([0.3, 2.9, 1.7])

    def fm(t):
        return circuit(20, (GateType.RX, [0], float(t)))

    k = QuantumKernel(fm, None)
    k._kernel_cache = None
    K = k.compute_matrix(x) if square else k.compute_matrix(x, y)
    expected = np.cos((x[:, None] - y[None, :]) / 2) ** 2
    np.testing.assert_allclose(K, expected, rtol=0, atol=1e-12)


def test_cache_is_bounded(monkeypatch):
    k = QuantumKernel(None, None)
    big = [circuit(20, (GateType.RX, [0], 0.1 * i)) for i in range(20)]
    for c in big:
        k._compute_overlap(c, c)
    assert len(k._kernel_cache) == 16  # 2^24 amplitudes in all at 2^20 each
    k._kernel_cache = {str(i): None for i in range(65536)}  # small states: the entry cap holds
    k._compute_overlap(circuit(1), circuit(1))
    assert len(k._kernel_cache) == 65536 and "0" not in k._kernel_cache


@pytest.mark.parametrize(
    "rows, columns, counts",
    [
        ([2, 2], [3], "2 and 3"),
        ([2, 3], [2], "3 and 2"),
        ([2, 3], None, "2 and 3"),
    ],
    ids=["column", "row", "square"],
)
def test_matrix_names_mismatched_counts_as_its_entries_do(rows, columns, counts):
    k = QuantumKernel(lambda n: circuit(int(n)), None)
    with pytest.raises(ValueError, match=f"different qubit counts: {counts}$"):
        k.compute_matrix(np.array(rows), None if columns is None else np.array(columns))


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


def test_ctrl_c_stops_a_matrix_between_rows_and_the_kernel_works_afterwards():
    """Each matrix runs twice whole (the second timed), then again with SIGINT sent a fifth of the way in:
    KeyboardInterrupt must come well before the matrix would have ended, and a last run gives the first run's
    matrix."""
    from builders.isolated import run_isolated

    outcome = run_isolated(
        """
        import functools, time
        import numpy as np
        from builders.interrupts import seconds_to_stop
        from korvane.embeddings.encoding_circuits import ZZFeatureMap
        from korvane.kernels.overlap_kernel import FidelityQuantumKernel

        rng = np.random.default_rng(0)
        states = FidelityQuantumKernel(ZZFeatureMap(12, reps=2).encode)
        entries = FidelityQuantumKernel(ZZFeatureMap(8, reps=2).encode)
        entries.evaluate = functools.partial(FidelityQuantumKernel.evaluate, entries)  # native, per entry
        cases = {"states": lambda X=rng.random((400, 12)), Y=rng.random((10, 12)): states.compute_matrix(X, Y),
                 "entries": lambda X=rng.random((40, 8)): entries.compute_matrix(X)}
        for name, run in cases.items():
            first = run()
            start = time.perf_counter()
            run()
            whole = time.perf_counter() - start
            print(name, whole, seconds_to_stop(run, whole / 5), bool(np.array_equal(run(), first)))
    """,
        timeout=120,
        memory=2 << 30,
    )
    assert outcome.returncode == 0, outcome.describe()
    for line in outcome.stdout.splitlines():
        name, whole, stopped, same = line.split()
        assert stopped != "None" and float(stopped) < min(1.0, float(whole) / 2), line
        assert same == "True", line
