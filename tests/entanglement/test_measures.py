"""korvane.entanglement.measures: partial trace and transpose, negativity, concurrence, entanglement of
formation, entropy and EntanglementMeasure, against Qiskit, NumPy and closed forms."""

import inspect
import math

import korvane.entanglement.measures as m
import numpy as np
import pytest
import qiskit.quantum_info as qi

PHI_PLUS = np.array([1, 0, 0, 1]) / np.sqrt(2)
BELL = np.outer(PHI_PLUS, PHI_PLUS)
SWAP = np.eye(4)[[0, 2, 1, 3]]


def random_pure(rng, d):
    v = rng.normal(size=d) + 1j * rng.normal(size=d)
    return v / np.linalg.norm(v)


def random_mixed(rng, d, rank=None):
    g = rng.normal(size=(d, rank or d)) + 1j * rng.normal(size=(d, rank or d))
    rho = g @ g.conj().T
    return rho / np.trace(rho)


def random_state(rng, n, kind):
    d = 2**n
    if kind == "pure":
        v = random_pure(rng, d)
        return np.outer(v, v.conj())
    return random_mixed(rng, d)


def werner(p):
    return p * BELL + (1 - p) * np.eye(4) / 4


# ---------------------------------------------------------------------------- outside references


@pytest.mark.parametrize("n", range(2, 9))
@pytest.mark.parametrize("kind", ["pure", "mixed"])
def test_partial_trace_matches_qiskit(n, kind):
    rng = np.random.default_rng(10 * n + (kind == "pure"))
    rho = random_state(rng, n, kind)
    n_a = n // 2
    n_b = n - n_a
    # Party A holds the high bits of the index, which are Qiskit's high qubits.
    kept_a = m.partial_trace(rho, 2**n_a, 2**n_b)
    kept_b = m.partial_trace(rho, 2**n_a, 2**n_b, keep=1)
    assert kept_a.dtype == np.complex128 and kept_a.shape == (2**n_a,) * 2
    np.testing.assert_allclose(kept_a, qi.partial_trace(qi.DensityMatrix(rho), range(n_b)).data, atol=1e-10)
    np.testing.assert_allclose(kept_b, qi.partial_trace(qi.DensityMatrix(rho), range(n_b, n)).data, atol=1e-10)


def numpy_partial_transpose(rho, da, db, subsystem):
    axes = (2, 1, 0, 3) if subsystem == 0 else (0, 3, 2, 1)
    return rho.reshape(da, db, da, db).transpose(axes).reshape(da * db, da * db)


@pytest.mark.parametrize("dims", [(2, 2), (2, 4), (4, 2), (3, 5), (16, 16)])
@pytest.mark.parametrize("subsystem", [0, 1])
def test_partial_transpose_matches_numpy(dims, subsystem):
    rng = np.random.default_rng(sum(dims) + subsystem)
    rho = random_mixed(rng, dims[0] * dims[1])
    got = m.partial_transpose(rho, *dims, subsystem)
    np.testing.assert_array_equal(got, numpy_partial_transpose(rho, *dims, subsystem))
    # Twice with the same selector gives the input back.
    np.testing.assert_array_equal(m.partial_transpose(got, *dims, subsystem), rho)


@pytest.mark.parametrize("order", ["C", "F"])
def test_large_partial_transpose_matches_numpy(order):
    # 16 MiB of output: written with streaming stores, split over workers.
    rng = np.random.default_rng(8)
    rho = rng.normal(size=(1024, 1024)) + 1j * rng.normal(size=(1024, 1024))
    rho = np.asfortranarray(rho) if order == "F" else rho
    for subsystem in (0, 1):
        got = m.partial_transpose(rho, 32, 32, subsystem)
        np.testing.assert_array_equal(got, numpy_partial_transpose(rho, 32, 32, subsystem))
    np.testing.assert_array_equal(
        m.partial_transpose(rho[:, :1000], 16, 62, 1)[:992, :992], numpy_partial_transpose(rho[:992, :992], 16, 62, 1)
    )


@pytest.mark.parametrize("dtype", [np.float64, np.complex128, np.float32, np.complex64, np.int64, np.int32, object])
@pytest.mark.parametrize("layout", ["C", "F", "view"])
def test_partial_transpose_keeps_type_and_honours_strides(dtype, layout):
    rng = np.random.default_rng(5)
    base = (rng.normal(size=(20, 20)) * 10).astype(dtype)
    rho = {"C": base[:10, :10].copy(), "F": np.asfortranarray(base[:10, :10]), "view": base[::2, ::2]}[layout]
    for dims in ((2, 5), (5, 2)):
        for subsystem in (0, 1):
            got = m.partial_transpose(rho, *dims, subsystem)
            assert got.dtype == rho.dtype and got.shape == rho.shape
            np.testing.assert_array_equal(got, numpy_partial_transpose(np.asarray(rho), *dims, subsystem))
            trace = m.partial_trace(rho, *dims, subsystem)
            assert trace.dtype == np.complex128
            np.testing.assert_allclose(trace, m.partial_trace(np.asarray(rho, dtype=complex).copy(), *dims, subsystem))


@pytest.mark.parametrize("n", [2, 3, 4, 6])
@pytest.mark.parametrize("kind", ["pure", "mixed"])
def test_negativity_matches_qiskit(n, kind):
    rng = np.random.default_rng(20 * n + (kind == "pure"))
    rho = random_state(rng, n, kind)
    n_a = int(math.isqrt(2**n)).bit_length() - 1  # the split rule's dim_a = 2**n_a
    expected = qi.negativity(qi.DensityMatrix(rho), list(range(n - n_a, n)))
    assert m.negativity(rho) == pytest.approx(expected, abs=1e-10)
    assert m.negativity(rho, 1) == pytest.approx(expected, abs=1e-10)
    assert type(m.negativity(rho)) is float


@pytest.mark.parametrize("seed", range(6))
def test_two_qubit_measures_match_qiskit(seed):
    rng = np.random.default_rng(seed)
    rho = random_mixed(rng, 4)
    assert m.concurrence(rho) == pytest.approx(qi.concurrence(qi.DensityMatrix(rho)), abs=1e-10)
    assert m.entanglement_of_formation(rho) == pytest.approx(
        qi.entanglement_of_formation(qi.DensityMatrix(rho)), abs=1e-10
    )
    # A pure state's R has three zero eigenvalues; the general eigensolver leaves them at about 1e-17, whose
    # square roots (about 3e-9) bound the agreement, as for Qiskit's own density-matrix path.
    psi = random_pure(rng, 4)
    pure = np.outer(psi, psi.conj())
    assert m.concurrence(pure) == pytest.approx(qi.concurrence(qi.Statevector(psi)), abs=1e-7)
    assert m.entanglement_of_formation(pure) == pytest.approx(
        qi.entanglement_of_formation(qi.Statevector(psi)), abs=1e-7
    )


@pytest.mark.parametrize("n", [2, 3, 4, 6, 8])
@pytest.mark.parametrize("kind", ["pure", "mixed"])
def test_entropy_matches_qiskit(n, kind):
    rng = np.random.default_rng(30 * n + (kind == "pure"))
    rho = random_state(rng, n, kind)
    n_a = int(math.isqrt(2**n)).bit_length() - 1
    reduced = qi.partial_trace(qi.DensityMatrix(rho), range(n - n_a))
    assert m.entropy_of_entanglement(rho) == pytest.approx(qi.entropy(reduced), abs=1e-10)


# ------------------------------------------------------------------------------------ closed forms


@pytest.mark.parametrize("p", [0.0, 0.2, 1 / 3, 0.5, 0.8, 1.0])
def test_werner_family(p):
    rho = werner(p)
    assert m.negativity(rho) == pytest.approx(max(0.0, (3 * p - 1) / 4), abs=1e-12)
    assert m.concurrence(rho) == pytest.approx(max(0.0, (3 * p - 1) / 2), abs=1e-7)


@pytest.mark.parametrize("seed", range(5))
def test_random_pure_two_qubit_states(seed):
    a, b, c, d = psi = random_pure(np.random.default_rng(seed), 4)
    assert m.concurrence(np.outer(psi, psi.conj())) == pytest.approx(2 * abs(a * d - b * c), abs=1e-7)
    schmidt = np.linalg.svd(psi.reshape(2, 2), compute_uv=False) ** 2
    expected = -sum(x * np.log2(x) for x in schmidt if x > 1e-10)
    assert m.entropy_of_entanglement(psi) == pytest.approx(expected, abs=1e-10)
    assert m.EntanglementMeasure(psi).compute_all_measures()["entropy_of_entanglement"] == pytest.approx(expected)


def test_bell_state():
    for subsystem in (0, 1):
        pt = m.partial_transpose(BELL, 2, 2, subsystem)
        np.testing.assert_allclose(pt, SWAP / 2, atol=1e-16)
        np.testing.assert_allclose(np.linalg.eigvalsh(pt), [-0.5, 0.5, 0.5, 0.5])
    assert m.negativity(BELL) == pytest.approx(0.5)
    assert m.concurrence(BELL) == pytest.approx(1.0)
    assert m.entanglement_of_formation(BELL) == pytest.approx(1.0)
    assert m.entropy_of_entanglement(PHI_PLUS) == pytest.approx(1.0)
    measure = m.EntanglementMeasure(PHI_PLUS)
    assert measure.dim == 4 and measure.is_entangled()
    out = measure.compute_all_measures()
    assert list(out) == ["concurrence", "entanglement_of_formation", "negativity", "entropy_of_entanglement"]
    assert all(type(v) is float for v in out.values())


def test_product_and_mixed_states():
    zero = np.diag([1.0, 0, 0, 0])
    assert m.concurrence(zero) == 0.0 and m.entanglement_of_formation(zero) == 0.0
    assert m.negativity(zero) == 0.0 and m.negativity(np.eye(4) / 4) == 0.0
    assert m.negativity(2 * zero) == 0.5  # not normalised
    assert m.entropy_of_entanglement(np.array([1.0, 0, 0, 0])) == 0.0
    assert m.entropy_of_entanglement(np.array([2.0, 0, 0, 0])) == -8.0
    assert m.EntanglementMeasure(np.eye(4) / 4).compute_all_measures() == {
        "concurrence": 0.0,
        "entanglement_of_formation": 0.0,
        "negativity": 0.0,
        "entropy_of_entanglement": None,
    }
    a, b = np.diag([0.3, 0.7]), np.array([[0.5, 0.2], [0.2, 0.5]])
    np.testing.assert_allclose(m.partial_trace(np.kron(a, b), 2, 2), a)
    np.testing.assert_allclose(m.partial_trace(np.kron(a, b), 2, 2, keep=1), b)
    for side in (2, 3):  # split 1 x d
        assert m.negativity(np.eye(side) / side) == pytest.approx(0.0, abs=1e-15)
        assert m.entropy_of_entanglement(np.eye(side) / side) == pytest.approx(0.0, abs=1e-15)


def test_entanglement_of_formation_edges():
    assert m.entanglement_of_formation(werner(1 / 3 + 2e-8 / 3)) == 0.0  # C = 1e-8 gives x == 1 exactly
    rho = werner(0.9)
    c = m.concurrence(rho)
    x = (1 + math.sqrt(1 - c * c)) / 2
    assert m.entanglement_of_formation(rho) == pytest.approx(-x * math.log2(x) - (1 - x) * math.log2(1 - x), rel=1e-14)


# ------------------------------------------------------------------------------------------ tables


@pytest.mark.parametrize("keep,party", [(0, "A"), (2, "B"), (-1, "B"), (True, "B"), (0.9, "A"), (1.7, "B")])
def test_selector(keep, party):
    rho = np.kron(np.diag([0.25, 0.75]), np.diag([0.1, 0.3, 0.6]))
    expected = np.diag([0.25, 0.75]) if party == "A" else np.diag([0.1, 0.3, 0.6])
    np.testing.assert_allclose(m.partial_trace(rho, 2, 3, keep), expected)
    np.testing.assert_allclose(m.partial_transpose(BELL, 2, 2, keep), SWAP / 2, atol=1e-15)


def test_selector_and_dimension_types():
    for call, name in [
        (lambda: m.partial_trace(BELL, 2, 2, "1"), "keep"),
        (lambda: m.partial_transpose(BELL, "2", 2), "dim_a"),
        (lambda: m.negativity(BELL, None), "subsystem"),
    ]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call()


@pytest.mark.parametrize(
    "d,split",
    [(4, (2, 2)), (6, (2, 3)), (8, (2, 4)), (9, (3, 3)), (12, (3, 4)), (15, (3, 5)), (16, (4, 4)), (64, (8, 8))],
)
def test_split_rule_accepts(d, split, monkeypatch):
    seen = []
    real = m.partial_transpose
    monkeypatch.setattr(m, "partial_transpose", lambda *a: seen.append(a[1:]) or real(*a))
    assert m.negativity(np.eye(d) / d) == pytest.approx(0.0, abs=1e-12)
    assert seen == [(*split, 0)]


@pytest.mark.parametrize("d", [5, 7, 10, 11, 32, 128])
def test_split_rule_refuses(d):
    rho = np.eye(d) / d
    with pytest.raises(ValueError, match="^Cannot determine subsystem dimensions$"):
        m.negativity(rho)
    # The entropy applies the same split rather than dropping rows and columns.
    with pytest.raises(ValueError, match="^Cannot determine subsystem dimensions$"):
        m.entropy_of_entanglement(rho)
    measure = m.EntanglementMeasure(rho)
    assert measure.compute_all_measures() == {"negativity": None, "entropy_of_entanglement": None}
    assert measure.is_entangled() is False


def test_degenerate_inputs():
    with pytest.raises(ZeroDivisionError, match="^integer division or modulo by zero$"):
        m.negativity(np.zeros((0, 0)))
    with pytest.raises(ZeroDivisionError):
        m.entropy_of_entanglement(np.zeros((0, 0)))
    with pytest.raises(IndexError):
        m.negativity(PHI_PLUS)  # a vector: (row, column) access fails
    with pytest.raises(IndexError):
        m.partial_trace(PHI_PLUS, 2, 2)
    for fn in (m.partial_trace, m.partial_transpose):
        with pytest.raises(IndexError):
            fn(np.eye(4), 3, 2)
    with pytest.raises(IndexError):
        m.partial_transpose(np.eye(4), 2**62, 2**62)  # the product overflows
    with pytest.raises(ValueError):
        m.partial_trace(np.eye(4), 2**62, 2**62)  # its result is refused by NumPy first
    with pytest.raises(ValueError, match="negative dimensions"):
        m.partial_trace(np.eye(4), -2, 2)
    np.testing.assert_array_equal(m.partial_transpose(np.eye(4), -2, 2), np.zeros((4, 4)))
    assert m.partial_trace(PHI_PLUS, 2, 0).shape == (2, 2)  # no element is read


def test_smaller_block_reads_only_the_leading_part():
    rho = np.arange(25.0).reshape(5, 5)
    pt = m.partial_transpose(rho, 2, 2)
    np.testing.assert_array_equal(pt[:4, :4], numpy_partial_transpose(rho[:4, :4].copy(), 2, 2, 0))
    assert not pt[4].any() and not pt[:, 4].any()
    np.testing.assert_allclose(m.partial_trace(rho, 2, 2), m.partial_trace(rho[:4, :4].copy(), 2, 2))
    assert m.EntanglementMeasure(rho).is_entangled() is False


def test_concurrence_needs_a_4x4_matrix():
    message = "^Concurrence requires a 4x4 two-qubit density matrix$"
    for bad in (PHI_PLUS, np.eye(2), np.eye(8), np.eye(4)[None]):
        for fn in (m.concurrence, m.entanglement_of_formation):
            with pytest.raises(ValueError, match=message):
                fn(bad)
    assert m.concurrence(BELL.tolist() and np.asarray(BELL, dtype=np.float32)) == pytest.approx(1.0, abs=1e-6)
    eight = m.EntanglementMeasure(np.eye(8) / 8).compute_all_measures()
    assert list(eight) == ["negativity", "entropy_of_entanglement"]


# ----------------------------------------------------------------------------- EntanglementMeasure


def test_state_is_held_by_reference_for_matrices_only():
    rho = np.diag([1.0, 0, 0, 0])
    measure = m.EntanglementMeasure(rho)
    assert measure.state is rho and measure.dim == 4
    rho[:] = BELL
    assert measure.is_entangled()
    psi = np.array([1.0, 0, 0, 0])
    vector_measure = m.EntanglementMeasure(psi)
    psi[:] = PHI_PLUS
    assert not vector_measure.is_entangled()
    assert vector_measure.state.dtype == np.float64


def test_is_entangled_threshold(monkeypatch):
    measure = m.EntanglementMeasure(werner(0.6))
    neg = m.negativity(werner(0.6))
    assert measure.is_entangled(neg - 1e-12) and not measure.is_entangled(neg)  # strict
    assert measure.is_entangled(threshold=0)
    with pytest.raises(TypeError, match="Argument 'threshold' has incorrect type"):
        measure.is_entangled("0.1")
    # Negativity is looked up in the module at call time; an ordinary error gives False.
    monkeypatch.setattr(m, "negativity", lambda state: 1 / 0)
    assert measure.is_entangled() is False
    out = measure.compute_all_measures()
    assert out["negativity"] is None and out["concurrence"] == pytest.approx(0.4)

    def interrupted(state):
        raise KeyboardInterrupt

    monkeypatch.setattr(m, "negativity", interrupted)
    with pytest.raises(KeyboardInterrupt):
        measure.is_entangled()


def test_two_qubit_group_fails_together(monkeypatch):
    monkeypatch.setattr(m, "entanglement_of_formation", lambda state: [][0])
    out = m.EntanglementMeasure(BELL).compute_all_measures()
    assert out["concurrence"] is None and out["entanglement_of_formation"] is None
    assert out["negativity"] == pytest.approx(0.5)


def test_module_surface():
    assert m.__doc__ == "Entanglement measures for quantum states."
    from scipy.linalg import logm, sqrtm

    assert m.np is np and m.sqrtm is sqrtm and m.logm is logm
    assert str(inspect.signature(m.partial_transpose)) == (
        "(state: 'np.ndarray', dim_a: 'int', dim_b: 'int', subsystem: 'int' = 0) -> 'np.ndarray'"
    )
    assert str(inspect.signature(m.negativity)) == "(state: 'np.ndarray', subsystem: 'int' = 0) -> 'float'"
    assert str(inspect.signature(m.EntanglementMeasure.is_entangled)) == "(self, threshold: 'float' = 1e-06) -> 'bool'"
    summaries = {
        m.partial_trace: "Compute partial trace over one subsystem.",
        m.partial_transpose: "Compute partial transpose of a bipartite state.",
        m.negativity: "Calculate the negativity of a bipartite quantum state.",
        m.concurrence: "Calculate the concurrence of a two-qubit state.",
        m.entanglement_of_formation: "Calculate the entanglement of formation for a two-qubit state.",
        m.entropy_of_entanglement: "Calculate the entropy of entanglement for a pure bipartite state.",
        m.EntanglementMeasure.compute_all_measures: "Compute all applicable entanglement measures.",
    }
    for fn, summary in summaries.items():
        assert fn.__doc__.splitlines()[0] == summary
    assert m.EntanglementMeasure.__doc__ == "Class for computing various entanglement measures."
