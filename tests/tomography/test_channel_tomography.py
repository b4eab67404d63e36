"""korvane.tomography.channel_tomography: Pauli transfer and chi matrices against closed forms and Qiskit,
probe states, the process round trip, argument and unpacking rules."""

import inspect

import korvane.tomography.channel_tomography as ct
import numpy as np
import pytest
import qiskit.quantum_info as qi
from korvane.tomography.channel_tomography import ProcessTomography

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)
PAULIS = [I2, X, Y, Z]


def kraus_map(ks):
    return lambda rho: sum(k @ rho @ k.conj().T for k in ks)


def random_kraus(rng, n, count=3):
    d = 2**n
    g = rng.normal(size=(count * d, d)) + 1j * rng.normal(size=(count * d, d))
    v, _ = np.linalg.qr(g)  # an isometry: sum K^dagger K = I
    return [v[k * d : (k + 1) * d] for k in range(count)]


def pauli_string(index, n):
    out = np.eye(1)
    for q in range(n):
        out = np.kron(out, PAULIS[(index >> (2 * (n - 1 - q))) & 3])
    return out


def tomography_of(channel, n, states=None):
    t = ProcessTomography(n)
    for s in states if states is not None else ct.generate_input_states(n):
        t.add_input_output(s, channel(s))
    return t


# -------------------------------------------------------------------------------- channel table

G = 0.3
CHANNELS = {
    "identity": ([I2], np.eye(4)),
    "X": ([X], np.diag([1, 1, -1, -1])),
    "depolarising": (
        [np.sqrt(1 - 3 * G / 4) * I2] + [np.sqrt(G / 4) * p for p in (X, Y, Z)],
        np.diag([1, 1 - G, 1 - G, 1 - G]),
    ),
    "amplitude damping": (
        [np.array([[1, 0], [0, np.sqrt(1 - G)]]), np.array([[0, np.sqrt(G)], [0, 0]])],
        [[1, 0, 0, 0], [0, np.sqrt(1 - G), 0, 0], [0, 0, np.sqrt(1 - G), 0], [G, 0, 0, 1 - G]],
    ),
}


@pytest.mark.parametrize("kraus,expected", CHANNELS.values(), ids=CHANNELS.keys())
@pytest.mark.parametrize("probes", ["default", "generated"])
def test_channel_table(kraus, expected, probes):
    states = ProcessTomography(1).input_states if probes == "default" else ct.generate_input_states(1)
    t = tomography_of(kraus_map(kraus), 1, states)
    ptm = t.reconstruct_pauli_transfer_matrix()
    assert ptm.dtype == np.float64 and ptm.shape == (4, 4)
    np.testing.assert_allclose(ptm, expected, atol=1e-12)
    np.testing.assert_allclose(t.reconstruct_chi_matrix(), qi.Chi(qi.Kraus(kraus)).data / 2, atol=1e-12)


@pytest.mark.parametrize("n", [1, 2])
def test_random_channels_match_qiskit(n):
    rng = np.random.default_rng(11 + n)
    ks = random_kraus(rng, n)
    d = 2**n
    t = tomography_of(kraus_map(ks), n)
    assert len(t.input_output_pairs) == 6**n
    ptm, chi = t.reconstruct_pauli_transfer_matrix(), t.reconstruct_chi_matrix()
    assert chi.dtype == np.complex128 and chi.shape == (4**n, 4**n)
    # Qiskit's Pauli basis follows the Kronecker order of the matrices, as here; its chi carries a factor d.
    np.testing.assert_allclose(ptm, qi.PTM(qi.Kraus(ks)).data.real, atol=1e-10)
    np.testing.assert_allclose(chi, qi.Chi(qi.Kraus(ks)).data / d, atol=1e-10)
    assert np.trace(chi) == pytest.approx(1.0)
    # The chi matrix reproduces the map on a random state.
    g = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    rho = g @ g.conj().T
    rho /= np.trace(rho)
    rebuilt = sum(chi[m, k] * pauli_string(m, n) @ rho @ pauli_string(k, n) for m in range(4**n) for k in range(4**n))
    np.testing.assert_allclose(rebuilt, kraus_map(ks)(rho), atol=1e-10)
    # The module functions agree with the class.
    np.testing.assert_allclose(ct.pauli_transfer_matrix(t.input_output_pairs, n), ptm)
    np.testing.assert_allclose(ct.chi_matrix_reconstruction(t.input_output_pairs, n), chi)


def test_pairs_that_do_not_determine_the_process_raise():
    message = "^Input-output pairs do not determine the process$"
    for pairs in ([], [(np.diag([1, 0]), np.diag([1, 0]))], [(s, s) for s in ct.generate_input_states(1)[:3]]):
        with pytest.raises(ValueError, match=message):
            ct.pauli_transfer_matrix(pairs, 1)
        with pytest.raises(ValueError, match=message):
            ct.chi_matrix_reconstruction(pairs, 1)
    with pytest.raises(ValueError, match=message):
        ProcessTomography(2).reconstruct_pauli_transfer_matrix()


def test_process_fidelity_uses_the_reconstructed_chi():
    t = tomography_of(lambda r: r, 1)
    target = np.zeros((4, 4))
    target[0, 0] = 1
    assert t.process_fidelity(target) == pytest.approx(1.0)
    assert t.process_fidelity(np.eye(4) / 4) == pytest.approx(0.25)
    assert t.process_fidelity(-np.eye(4)) == 0.0
    assert t.process_fidelity(8 * np.eye(4)) == 1.0
    x = tomography_of(kraus_map([X]), 1)
    assert x.process_fidelity(target) == pytest.approx(0.0, abs=1e-12)
    with pytest.raises(ValueError):
        t.process_fidelity(np.eye(3))

    class Fixed(ProcessTomography):
        def reconstruct_chi_matrix(self):
            return np.diag([0.5, 0.5, 0, 0])

        def reconstruct_pauli_transfer_matrix(self):
            return np.diag([1.0, 1.0, -1.0, -1.0])

    f = Fixed(1)
    assert f.process_fidelity(np.eye(4)) == 1.0 and f.process_fidelity(target) == 0.5
    # chi is built from the overridable transfer matrix: this is the X channel's.
    np.testing.assert_allclose(ProcessTomography.reconstruct_chi_matrix(f), np.diag([0, 1, 0, 0]), atol=1e-15)


# ----------------------------------------------------------------------------------- round trip


@pytest.mark.parametrize("n", [1, 2, 1.7])
def test_identity_process_round_trip(n):
    out = ct.reconstruct_process(lambda r: r, n)
    n = int(n)
    assert list(out) == ["chi_matrix", "ptm", "average_fidelity"]
    assert out["average_fidelity"] == pytest.approx(1.0)
    np.testing.assert_allclose(out["ptm"], np.eye(4**n), atol=1e-12)
    expected = np.zeros((4**n, 4**n))
    expected[0, 0] = 1
    np.testing.assert_allclose(out["chi_matrix"], expected, atol=1e-12)


def test_constant_process_is_called_once_per_probe_in_order():
    seen = []

    def process(state):
        seen.append(state)
        return np.array([[0.5, 0], [0, 0.5]])

    out = ct.reconstruct_process(process, 1, n_measurements=3)
    assert out["average_fidelity"] == pytest.approx(0.5)
    assert len(seen) == 6
    for got, expected in zip(seen, ct.generate_input_states(1)):
        np.testing.assert_array_equal(got, expected)
    # The fully depolarising channel.
    np.testing.assert_allclose(out["ptm"], np.diag([1, 0, 0, 0]), atol=1e-12)
    np.testing.assert_allclose(out["chi_matrix"], np.eye(4) / 4, atol=1e-12)


def test_a_failing_process_propagates():
    def process(state):
        raise RuntimeError("device lost")

    with pytest.raises(RuntimeError, match="device lost"):
        ct.reconstruct_process(process, 1)


def test_one_qubit_average_fidelity_is_the_average_gate_fidelity():
    rng = np.random.default_rng(3)
    ks = random_kraus(rng, 1)
    t = tomography_of(kraus_map(ks), 1)
    f_pro = np.trace(t.reconstruct_pauli_transfer_matrix()) / 4
    assert t.average_gate_fidelity() == pytest.approx((2 * f_pro + 1) / 3)
    assert t.average_gate_fidelity() == pytest.approx(qi.average_gate_fidelity(qi.Kraus(ks)))


# -------------------------------------------------------------------------------------- probe states

ONE_QUBIT = [
    ([[1, 0], [0, 0]], np.int64),
    ([[0, 0], [0, 1]], np.int64),
    ([[0.5, 0.5], [0.5, 0.5]], np.float64),
    ([[0.5, -0.5j], [0.5j, 0.5]], np.complex128),
    ([[0.5, -0.5], [-0.5, 0.5]], np.float64),
    ([[0.5, 0.5j], [-0.5j, 0.5]], np.complex128),
]


def test_one_qubit_probe_lists_and_element_types():
    default, generated = ProcessTomography(1).input_states, ct.generate_input_states(1)
    assert len(default) == 4 and len(generated) == 6
    for got, (values, dtype) in zip(generated, ONE_QUBIT):
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, values)
    for got, want in zip(default, generated):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("n", [2, 3])
def test_product_probes(n):
    generated, default = ct.generate_input_states(n), ProcessTomography(n).input_states
    assert len(generated) == 6**n and len(default) == 4**n
    one = ct.generate_input_states(1)
    for index in (0, 1, 7, 6**n - 1):
        digits = [(index // 6 ** (n - 1 - q)) % 6 for q in range(n)]
        expected = one[digits[0]]
        for k in digits[1:]:
            expected = np.kron(expected, one[k])
        assert generated[index].dtype == expected.dtype
        np.testing.assert_array_equal(generated[index], expected)
    np.testing.assert_array_equal(default[5], generated[7])  # digits (0, 1, ...) mean the same probes


def test_zero_qubits():
    t = ProcessTomography(0)
    assert t.dim == 1 and len(t.input_states) == 1
    np.testing.assert_array_equal(ct.generate_input_states(0)[0], [[1.0]])
    np.testing.assert_allclose(ct.reconstruct_process(lambda r: r, 0)["ptm"], [[1.0]])


def test_attributes_and_lists_held_by_reference():
    mine = [np.eye(2)]
    t = ProcessTomography(1, mine)
    assert (t.n_qubits, t.dim) == (1, 2) and t.input_states is mine and t.input_output_pairs == []
    assert len(ProcessTomography(1, []).input_states) == 4
    assert len(ProcessTomography(1, None).input_states) == 4
    assert ProcessTomography(1.7).n_qubits == 1
    a, b = np.eye(2), np.eye(2)
    t.add_input_output(a, b)
    t.add_input_output(a, b)
    assert t.input_output_pairs == [(a, b), (a, b)] and t.input_output_pairs[0][0] is a
    assert t.average_gate_fidelity() == 2.0  # the plain mean of tr(a b)
    b[:] = 0  # a later change of the caller's array shows
    assert t.average_gate_fidelity() == 0.0
    assert ProcessTomography(1).average_gate_fidelity() == 0.0


# ------------------------------------------------------------------------------------ argument rules


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: ProcessTomography("1"), "Argument 'n_qubits' has incorrect type (expected int, got str)"),
        (
            lambda: ProcessTomography(1, (np.eye(2),)),
            "Argument 'input_states' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: ct.chi_matrix_reconstruction(((1, 2),), 1),
            "Argument 'input_output_pairs' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: ct.pauli_transfer_matrix(None, 1),
            "Argument 'input_output_pairs' has incorrect type (expected list, got NoneType)",
        ),
        (
            lambda: ct.reconstruct_process(lambda r: r, 1, "100"),
            "Argument 'n_measurements' has incorrect type (expected int, got str)",
        ),
        (lambda: ct.pauli_transfer_matrix([5], 1), "cannot unpack non-iterable int object"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "element,message",
    [((1, 2, 3), "too many values to unpack (expected 2)"), ((1,), "not enough values to unpack (expected 2, got 1)")],
)
def test_unpacking_errors(element, message):
    for fn in (ct.pauli_transfer_matrix, ct.chi_matrix_reconstruction):
        with pytest.raises(ValueError) as e:
            fn([element], 1)
        assert str(e.value) == message
    t = ProcessTomography(1)
    t.input_output_pairs.append(element)
    with pytest.raises(ValueError) as e:
        t.average_gate_fidelity()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: ProcessTomography(-1),
        lambda: ct.generate_input_states(-1),
        lambda: ProcessTomography(-1, [1]).reconstruct_chi_matrix(),
        lambda: ProcessTomography(-2, [1]).reconstruct_pauli_transfer_matrix(),
    ],
)
def test_negative_qubit_counts_raise_type_error(call):
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        call()
    assert ProcessTomography(-1, [1]).dim == 0.5


@pytest.mark.parametrize("n", [20, 40, 10**20])
def test_oversize_requests_raise_before_any_work(n):
    with pytest.raises((ValueError, MemoryError)):
        ct.generate_input_states(n)
    with pytest.raises((ValueError, MemoryError)):
        ProcessTomography(n, [1]).reconstruct_chi_matrix()


def test_signatures():
    assert str(inspect.signature(ct.reconstruct_process)) == "(quantum_process, n_qubits, n_measurements=100)"
    assert str(inspect.signature(ProcessTomography.__init__)) == "(self, n_qubits, input_states=None)"
    from korvane.core import UnifiedCircuit

    assert ct.UnifiedCircuit is UnifiedCircuit
