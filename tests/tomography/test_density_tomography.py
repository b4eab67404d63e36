"""korvane.tomography.density_tomography: reconstructions from exact and sampled data, the one-qubit table,
basis words, argument rules."""

import inspect
import itertools

import korvane.tomography.density_tomography as dt
import numpy as np
import pytest
import qiskit.quantum_info as qi
from korvane.tomography.density_tomography import StateTomoGraphy

I2 = np.eye(2)
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
S_DAG = np.diag([1, -1j])
# The rotation before a Z measurement that measures each letter; Y is measured as H S^dagger.
ROTATION = {"Z": I2, "X": H, "Y": H @ S_DAG}


def kron_all(ms):
    out = np.eye(1)
    for m in ms:
        out = np.kron(out, m)
    return out


def random_state(rng, n, rank):
    d = 2**n
    g = rng.normal(size=(d, rank)) + 1j * rng.normal(size=(d, rank))
    rho = g @ g.conj().T
    return rho / np.trace(rho).real


def exact_probabilities(rho, word):
    u = kron_all(ROTATION[c] for c in word)
    return np.real(np.diag(u @ rho @ u.conj().T)).copy()


def all_words(n):
    return ["".join(w) for w in itertools.product("ZXY", repeat=n)]


def full_data(rho, n):
    return {w: exact_probabilities(rho, w) for w in all_words(n)}


# ------------------------------------------------------------------------------------ reconstructions


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("rank", [1, 2, None], ids=["pure", "rank2", "full"])
def test_exact_data_reconstructs_the_state_by_both_methods(n, rank):
    rng = np.random.default_rng(100 * n + (rank or 0))
    rho = random_state(rng, n, rank or 2**n)
    data = full_data(rho, n)
    for method in ("linear", "mle"):
        got = dt.reconstruct_state(data, n, method)
        assert got.dtype == np.complex128 and got.shape == (2**n, 2**n)
        np.testing.assert_allclose(got, rho, atol=1e-12)


def test_zz_data_alone_gives_the_diagonal_state():
    p = np.array([0.1, 0.2, 0.3, 0.4])
    got = dt.linear_inversion({"ZZ": p}, 2)
    np.testing.assert_allclose(got, np.diag(p), atol=1e-15)
    # Words of the wrong length or letters are kept but never read.
    t = StateTomoGraphy(2)
    for key, value in {"ZZ": p, "Z": [1, 0], "ZZZ": [1] * 8, "zz": [0, 1, 0, 0], "ZI": [0, 1, 0, 0]}.items():
        t.add_measurement(key, value)
    np.testing.assert_allclose(t.reconstruct(), np.diag(p), atol=1e-15)


def test_words_measuring_one_string_are_averaged():
    # Outcome 00 of ZZ and 10 of ZX: <Z0> is +1 from ZZ and -1 from ZX, so 0; the rest from one word each
    # (<Z1> = <ZZ> = <X1> = 1, <ZX> = -1).
    got = dt.linear_inversion({"ZZ": [1, 0, 0, 0], "ZX": [0, 0, 1, 0]}, 2)
    z, x = np.diag([1, -1]), np.array([[0, 1], [1, 0]])
    expected = (np.eye(4) + np.kron(I2, z) + np.kron(z, z) + np.kron(I2, x) - np.kron(z, x)) / 4
    np.testing.assert_allclose(got, expected, atol=1e-15)


def test_mle_projects_a_non_physical_estimate():
    # Z = (1, 0) with X = (1, 0): the estimate 1/2 [[2, 1], [1, 0]] has a negative eigenvalue.
    data = {"Z": [1, 0], "X": [1, 0]}
    raw = dt.linear_inversion(data, 1)
    np.testing.assert_allclose(np.linalg.eigvalsh(raw), [(1 - np.sqrt(2)) / 2, (1 + np.sqrt(2)) / 2])
    rho = dt.maximum_likelihood_estimation(data, 1)
    np.testing.assert_allclose(np.linalg.eigvalsh(rho), [0, 1], atol=1e-12)
    # The nearest unit-trace positive matrix keeps the estimate's eigenvectors.
    w, v = np.linalg.eigh(raw)
    np.testing.assert_allclose(rho, np.outer(v[:, 1], v[:, 1].conj()), atol=1e-12)


@pytest.mark.parametrize("n", [1, 2, 3])
def test_without_data_both_methods_give_the_maximally_mixed_state(n):
    for method in ("linear", "mle"):
        got = StateTomoGraphy(n).reconstruct(method)
        assert got.dtype == np.complex128
        np.testing.assert_allclose(got, np.eye(2**n) / 2**n, atol=1e-14)


class MleTomography(StateTomoGraphy):
    """fidelity reconstructs through the instance, so this scores the "mle" state."""

    def reconstruct(self, method="mle"):
        return super().reconstruct(method)


def test_sampled_data_give_a_physical_state_approaching_the_truth():
    rng = np.random.default_rng(7)
    truth = random_state(rng, 2, 3)
    infidelities = []
    for shots in (10**2, 10**4, 10**6):
        t = MleTomography(2)
        for w in all_words(2):
            p = exact_probabilities(truth, w)
            t.add_measurement(w, rng.multinomial(shots, p / p.sum()) / shots)
        rho = t.reconstruct()
        eig = np.linalg.eigvalsh(rho)
        assert eig.min() >= -1e-12 and abs(np.trace(rho) - 1) < 1e-12
        np.testing.assert_allclose(rho, rho.conj().T, atol=1e-14)
        f = t.fidelity(truth)
        # The "mle" state is singular: the square root of a rounding-level eigenvalue of S truth S is about
        # 1e-8, which bounds the agreement.
        assert f == pytest.approx(qi.state_fidelity(qi.DensityMatrix(rho), qi.DensityMatrix(truth)), abs=1e-7)
        infidelities.append(1 - f)
    assert infidelities[0] > infidelities[1] > infidelities[2] and infidelities[2] < 1e-3


# -------------------------------------------------------------------------------- one-qubit table

HALF = 0.5
CASES = {
    "no data": ({}, [[HALF, 0], [0, HALF]]),
    "Z up": ({"Z": [1, 0]}, [[1, 0], [0, 0]]),
    "Z down": ({"Z": np.array([0, 1])}, [[0, 0], [0, 1]]),
    "X": ({"X": [1, 0]}, [[HALF, HALF], [HALF, HALF]]),
    "Y": ({"Y": [1.0, 0.0]}, [[HALF, -0.5j], [0.5j, HALF]]),
    "Z and X, not physical": ({"Z": [1, 0], "X": [1, 0]}, [[1, HALF], [HALF, 0]]),
    "unnormalised": ({"Z": (0.9, 0.3)}, [[0.8, 0], [0, 0.2]]),
    "extra elements ignored": ({"Z": [1, 0, 5, 7]}, [[1, 0], [0, 0]]),
}


@pytest.mark.parametrize("data,expected", CASES.values(), ids=CASES.keys())
def test_one_qubit_linear_inversion(data, expected):
    t = StateTomoGraphy(1)
    for k, v in data.items():
        t.add_measurement(k, v)
    got = t.reconstruct()
    assert got.dtype == np.complex128
    np.testing.assert_allclose(got, expected, atol=1e-15)
    assert np.trace(got) == pytest.approx(1)


@pytest.mark.parametrize("target,expected", [([[1, 0], [0, 0]], 1.0), ([[0, 0], [0, 1]], 0.0)])
def test_one_qubit_fidelity(target, expected):
    t = StateTomoGraphy(1)
    t.add_measurement("Z", [1, 0])
    assert t.fidelity(np.array(target)) == pytest.approx(expected, abs=1e-7)
    assert 0.0 <= t.fidelity(np.array(target)) <= 1.0


def test_fidelity_of_the_maximally_mixed_state_and_shape_errors():
    t = StateTomoGraphy(1)
    assert t.fidelity(np.eye(2) / 2) == pytest.approx(1.0)
    with pytest.raises(ValueError):
        t.fidelity(np.eye(4))


def test_matrix_sqrt_reads_the_lower_triangle():
    t = StateTomoGraphy(1)
    a = np.array([[4.0, 99.0], [0.0, 9.0]])  # lower triangle: diag(4, 9)
    np.testing.assert_allclose(t._matrix_sqrt(a), np.diag([2, 3]), atol=1e-14)
    a = np.array([[1, 0], [0, -1.0]])  # negative eigenvalues are clipped
    np.testing.assert_allclose(t._matrix_sqrt(a), np.diag([1, 0]), atol=1e-14)
    with pytest.raises(np.linalg.LinAlgError):
        t._matrix_sqrt(np.ones((2, 3)))


@pytest.mark.parametrize("bad", [[1], np.array([0.5]), []])
def test_short_probability_vectors_are_refused_when_added(bad):
    with pytest.raises(
        ValueError,
        match=rf"^probabilities for basis 'Z' must hold 2 outcome probabilities "
        rf"\(2\*\*1\), got {len(bad)}$",
    ):
        dt.linear_inversion({"Z": bad}, 1)
    with pytest.raises(
        ValueError,
        match=r"^probabilities for basis 'ZZ' must hold 4 outcome probabilities "
        r"\(2\*\*2\), got 3$",
    ):
        dt.linear_inversion({"ZZ": [0.5, 0.5, 0]}, 2)


def test_probabilities_that_are_not_numbers_raise_type_error():
    with pytest.raises(TypeError):
        dt.linear_inversion({"Z": ["a", "b"]}, 1)


# ------------------------------------------------------------------------------------ basis words


@pytest.mark.parametrize(
    "n,size,first,last",
    [
        (0, 1, "", ""),
        (1, 3, "Z", "Y"),
        (2, 9, "ZZ", "YY"),
        (3, 27, "ZZZ", "YYY"),
        (4, 27, "ZZZZ", "ZYYY"),
        (10, 27, "Z" * 10, "Z" * 7 + "YYY"),
    ],
)
def test_generate_measurement_bases(n, size, first, last):
    words = dt.generate_measurement_bases(n)
    assert len(words) == size and words[0] == first and words[-1] == last
    if n <= 3:
        assert words == all_words(n)
    else:
        assert words == ["Z" * (n - 3) + w for w in all_words(3)]


def test_default_bases_and_the_basis_list():
    assert StateTomoGraphy(1).measurement_bases == ["Z", "X", "Y"]
    assert StateTomoGraphy(2).measurement_bases == ["Z", "X", "Y"] * 2
    assert StateTomoGraphy(0).measurement_bases == []
    mine = ["XX"]
    assert StateTomoGraphy(2, mine).measurement_bases is mine
    assert StateTomoGraphy(2, []).measurement_bases == ["Z", "X", "Y"] * 2


def test_construction_and_measurements_are_held_as_given():
    t = StateTomoGraphy(2.7)
    assert t.n_qubits == 2 and type(t.n_qubits) is int and t.measurements == {}
    assert StateTomoGraphy(True).n_qubits == 1
    p = np.array([1.0, 0.0])
    t = StateTomoGraphy(1)
    t.add_measurement("Z", p)
    assert t.measurements["Z"] is p
    p[:] = [0.0, 1.0]  # later changes are read by later reconstructions
    np.testing.assert_allclose(t.reconstruct(), [[0, 0], [0, 1]])
    t.add_measurement("Z", [1, 0])
    np.testing.assert_allclose(t.reconstruct(), [[1, 0], [0, 0]])


def test_overrides_are_reached_through_the_instance():
    class Fixed(StateTomoGraphy):
        def _default_bases(self):
            return ["mine"]

        def _linear_inversion(self):
            return np.array([[2.0, 0], [0, -1.0]])

    t = Fixed(1)
    assert t.measurement_bases == ["mine"]
    np.testing.assert_allclose(t.reconstruct(), [[2, 0], [0, -1]])
    np.testing.assert_allclose(t.reconstruct("mle"), [[1, 0], [0, 0]], atol=1e-14)


# ------------------------------------------------------------------------------------ argument rules


def test_method_names_are_exact():
    t = StateTomoGraphy(1)
    with pytest.raises(ValueError, match="^Unknown method: MLE$"):
        t.reconstruct("MLE")
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        t.reconstruct(None)
    # The module functions add every entry before the method is checked.
    with pytest.raises(ValueError, match="^Unknown method: Linear$"):
        dt.reconstruct_state({"Z": [1, 0]}, 1, "Linear")


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: StateTomoGraphy("2"), "Argument 'n_qubits' has incorrect type (expected int, got str)"),
        (
            lambda: StateTomoGraphy(1, ("Z",)),
            "Argument 'measurement_bases' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: StateTomoGraphy(1).add_measurement(3, [1, 0]),
            "Argument 'basis' has incorrect type (expected str, got int)",
        ),
        (lambda: dt.linear_inversion({1: [1, 0]}, 1), "Argument 'basis' has incorrect type (expected str, got int)"),
        (lambda: dt.reconstruct_state([], 1), "Argument 'measurements' has incorrect type (expected dict, got list)"),
        (
            lambda: dt.generate_measurement_bases(None),
            "Argument 'n_qubits' has incorrect type (expected int, got NoneType)",
        ),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: StateTomoGraphy(-1),
        lambda: StateTomoGraphy(-1, ["Z"]).reconstruct(),
        lambda: StateTomoGraphy(-1, ["Z"]).reconstruct("mle"),
        lambda: dt.generate_measurement_bases(-2),
        lambda: dt.linear_inversion({}, -1),
    ],
)
def test_negative_qubit_counts_raise_type_error(call):
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        call()


@pytest.mark.parametrize("n", [40, 63, 10**30])
def test_oversize_reconstructions_raise_before_any_work(n):
    t = StateTomoGraphy(n, ["Z"])
    with pytest.raises((ValueError, MemoryError)):
        t.reconstruct()


def test_signatures_and_load_time_names():
    assert str(inspect.signature(StateTomoGraphy.__init__)) == "(self, n_qubits, measurement_bases=None)"
    assert str(inspect.signature(dt.reconstruct_state)) == "(measurements, n_qubits, method='linear')"
    assert dt.minimize.__module__.startswith("scipy.optimize")
    from korvane.core import GateType, UnifiedCircuit

    assert dt.UnifiedCircuit is UnifiedCircuit and dt.GateType is GateType
