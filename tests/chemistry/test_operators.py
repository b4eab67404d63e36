"""FermionOperator and QubitOperator: arithmetic, matrices against Qiskit and Kronecker products, commutators and
normal ordering against Fock-space matrices built from Jordan-Wigner ladder matrices."""

import dataclasses
import itertools
import math

import numpy as np
import pytest
from korvane.chemistry.operators import FermionOperator, QubitOperator, anticommutator, commutator, normal_ordered
from qiskit.quantum_info import SparsePauliOp

from builders.fock import fock_matrix

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}


def q(*pairs, c=1.0):
    return QubitOperator({tuple(pairs): c})


def kron_matrix(op, n):
    """The operator's matrix by explicit Kronecker products, qubit 0 the leftmost factor."""
    m = np.zeros((2**n, 2**n), dtype=complex)
    for key, c in op.terms.items():
        labels = ["I"] * n
        for qubit, label in key:
            labels[qubit] = label
        t = np.eye(1)
        for label in labels:
            t = np.kron(t, PAULI[label])
        m += c * t
    return m


def random_pauli_sum(rng, n, terms, with_identities=False):
    letters = "IXYZ" if with_identities else "XYZ"
    out = {}
    for _ in range(terms):
        size = rng.integers(0, n + 2 if with_identities else n + 1)
        qubits = rng.integers(0, n, size=size) if with_identities else rng.permutation(n)[:size]
        key = tuple((int(qb), str(rng.choice(list(letters)))) for qb in qubits)
        out[key] = complex(rng.normal(), rng.normal())
    return QubitOperator(out)


# -- records ---------------------------------------------------------------------------------------------------


def test_records_are_dataclasses_holding_their_dictionary():
    d = {((0, "X"),): 1}
    op = QubitOperator(d)
    assert op.terms is d and QubitOperator(terms=d).terms is d
    assert [f.name for f in dataclasses.fields(QubitOperator)] == ["terms"]
    a, b = FermionOperator(), FermionOperator()
    assert a == b and a.terms is not b.terms
    assert FermionOperator({}) != QubitOperator({})
    assert repr(FermionOperator()) == "FermionOperator(terms={})"
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


# -- sums and scaled copies ------------------------------------------------------------------------------------

X0, Z1 = ((0, "X"),), ((1, "Z"),)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ({}, {}, {}),
        ({X0: 1.0}, {X0: -1.0}, {}),  # exact cancellation removes the key
        ({X0: 1e-12, Z1: -1e-12j}, {}, {}),  # |c| = 1e-12 is dropped ...
        ({X0: 1.1e-12}, {}, {X0: 1.1e-12}),  # ... slightly above stays
        ({X0: math.nan, Z1: 2}, {}, {Z1: 2}),  # NaN fails the comparison
        ({X0: 1e-13, Z1: 1}, {}, {Z1: 1}),  # a's own negligible entries go too
        ({Z1: 1, X0: 2}, {(): 3, X0: 1}, {Z1: 1, X0: 3, (): 3}),  # a's order, then b's new keys
    ],
)
def test_addition(a, b, expected):
    left, right = QubitOperator(dict(a)), QubitOperator(dict(b))
    total = left + right
    assert total.terms == expected and list(total.terms) == list(expected)
    assert total is not left and left.terms == a and right.terms == b


def test_addition_keeps_the_left_class_and_python_numbers():
    total = FermionOperator({(): 1}) + QubitOperator({X0: 2})
    assert type(total) is FermionOperator and total.terms == {(): 1, X0: 2}
    assert type((QubitOperator({X0: 1}) + QubitOperator({X0: 2})).terms[X0]) is int
    with pytest.raises(AttributeError):
        QubitOperator() + 1


def test_multiplication():
    a = QubitOperator({X0: 3, Z1: 1.5})
    assert (a * 0).terms == {X0: 0, Z1: 0.0} and ((a * 0) + QubitOperator()).terms == {}
    assert 2 * a == a * 2 == QubitOperator({X0: 6, Z1: 3.0}) and type((a * 2).terms[X0]) is int
    assert a * True == a and (a * 1j).terms[X0] == 3j and (a * np.float64(2)).terms[Z1] == 3.0
    for other in (a, FermionOperator(), "x", np.int64(2), None):
        with pytest.raises(NotImplementedError, match="^Operator multiplication not implemented$"):
            a * other
    with pytest.raises(NotImplementedError):
        "x" * a


# -- matrices --------------------------------------------------------------------------------------------------


def test_matrix_goldens():
    np.testing.assert_array_equal(QubitOperator({(): 2.5}).to_matrix(0), [[2.5]])
    np.testing.assert_array_equal(QubitOperator().to_matrix(2), np.zeros((4, 4)))
    x0 = q((0, "X")).to_matrix(2)
    assert x0.dtype == np.complex128 and {tuple(i) for i in np.argwhere(x0)} == {(0, 2), (1, 3), (2, 0), (3, 1)}
    np.testing.assert_array_equal(np.diag(q((1, "Z")).to_matrix(2)), [1, -1, 1, -1])
    xy = q((0, "X"), (1, "Y")).to_matrix(2)
    assert xy[0, 3] == xy[2, 1] == -1j and xy[1, 2] == xy[3, 0] == 1j
    np.testing.assert_array_equal(q((0, "X"), (0, "Z")).to_matrix(1), PAULI["Z"])  # the last pair wins
    np.testing.assert_array_equal(q((-1, "Z")).to_matrix(2), q((1, "Z")).to_matrix(2))
    np.testing.assert_array_equal(QubitOperator({(): 1, ((0, "I"),): 1}).to_matrix(1), 2 * np.eye(2))


@pytest.mark.parametrize(
    "terms, n, error, message",
    [
        ({((0, "X"),): 1}, 0, IndexError, "list assignment index out of range"),
        ({((2, "X"),): 1}, 2, IndexError, "list assignment index out of range"),
        ({((-3, "X"),): 1}, 2, IndexError, "list assignment index out of range"),
        ({((0, "W"),): 1}, 1, KeyError, "'W'"),
        ({((0,),): 1}, 1, ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ({((0, "X", 1),): 1}, 1, ValueError, r"too many values to unpack \(expected 2\)"),
        ({((0.5, "X"),): 1}, 1, TypeError, "list indices must be integers or slices, not float"),
        ({}, -1, TypeError, "'float' object cannot be interpreted as an integer"),
        ({}, "2", TypeError, r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"),
    ],
)
def test_matrix_errors(terms, n, error, message):
    with pytest.raises(error, match=message):
        QubitOperator(terms).to_matrix(n)


def test_matrix_size_is_refused_by_numpy_before_any_term_is_read():
    with pytest.raises((ValueError, MemoryError)):
        QubitOperator({((0, "W"),): 1}).to_matrix(40)
    assert QubitOperator().to_matrix(2.9).shape == (4, 4)


def test_matrix_entries_are_term_order_sums():
    # Many terms on few X masks, coefficients over twelve decades: each entry is its terms' sum in dictionary
    # order, bit for bit, as Kronecker products added one by one give it.
    rng = np.random.default_rng(3)
    n, terms = 5, {}
    for _ in range(300):
        x_part = [(q, str(rng.choice(list("XY")))) for q in (0, 3) if rng.random() < 0.5]
        z_part = [(int(q), "Z") for q in rng.choice([1, 2, 4], int(rng.integers(4)), replace=False)]
        key = tuple(x_part + z_part)
        terms[key] = terms.get(key, 0) + complex(*rng.normal(size=2)) * 10.0 ** rng.integers(-6, 6)
    op = QubitOperator(terms)
    np.testing.assert_array_equal(op.to_matrix(n), kron_matrix(op, n))


@pytest.mark.parametrize("seed", range(6))
def test_matrix_matches_qiskit_and_kronecker_products(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 7))
    op = random_pauli_sum(rng, n, 12)
    labels, coeffs = [], []
    for key, c in op.terms.items():
        letters = ["I"] * n
        for qubit, label in key:
            letters[qubit] = label
        labels.append("".join(letters))  # character k is qubit k: both put qubit 0 in the leftmost factor
        coeffs.append(c)
    m = op.to_matrix(n)
    np.testing.assert_allclose(m, SparsePauliOp(labels, coeffs).to_matrix(), atol=1e-12)
    np.testing.assert_array_equal(m, kron_matrix(op, n))


# -- commutators -----------------------------------------------------------------------------------------------


def test_commutator_goldens():
    assert commutator(q((0, "X")), q((0, "Z"))).terms == {((0, "Y"),): -2j}
    assert commutator(q((0, "X")), q((1, "Z"))).terms == {}
    assert anticommutator(q((0, "X")), q((0, "X"))).terms == {(): 2.0}
    assert type(commutator(QubitOperator(), QubitOperator())) is QubitOperator
    for a, b in [(q((0, "X")), FermionOperator()), (FermionOperator(), 1), (None, None)]:
        with pytest.raises(TypeError, match="two FermionOperators or two QubitOperators"):
            commutator(a, b)


@pytest.mark.parametrize("seed", range(8))
def test_pauli_brackets_match_matrix_products(seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(1, 4))
    a, b = random_pauli_sum(rng, n, 4, with_identities=True), random_pauli_sum(rng, n, 4, with_identities=True)
    ma, mb = a.to_matrix(n), b.to_matrix(n)
    np.testing.assert_allclose(commutator(a, b).to_matrix(n), ma @ mb - mb @ ma, atol=1e-12)
    np.testing.assert_allclose(anticommutator(a, b).to_matrix(n), ma @ mb + mb @ ma, atol=1e-12)
    for key in commutator(a, b).terms:
        assert [qb for qb, _ in key] == sorted({qb for qb, _ in key}) and all(l != "I" for _, l in key)


# -- normal ordering -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "word, expected",
    [
        (((0, 0), (0, 1)), {(): 1, ((0, 1), (0, 0)): -1}),
        (((0, 0), (1, 0)), {((1, 0), (0, 0)): -1}),
        (((0, 1), (1, 1)), {((1, 1), (0, 1)): -1}),
        (((0, 1), (0, 1)), {}),
        (((1, 1), (0, 0)), {((1, 1), (0, 0)): 1}),
    ],
)
def test_normal_order_goldens(word, expected):
    op = FermionOperator({word: 1})
    result = normal_ordered(op)
    assert result.terms == expected and result is not op and op.terms == {word: 1}
    assert list(result.terms) == list(expected)


def test_normal_order_refuses_qubit_operators():
    with pytest.raises(TypeError, match="normal_ordered needs a FermionOperator, got QubitOperator"):
        normal_ordered(QubitOperator())


class ClassLookupFails:
    """isinstance() against a class it is no instance of reads __class__, which raises here."""

    @property
    def __class__(self):
        raise LookupError("class lookup")


@pytest.mark.parametrize(
    "call",
    [
        lambda x: normal_ordered(x),
        lambda x: commutator(x, QubitOperator()),
        lambda x: anticommutator(QubitOperator(), x),
    ],
)
def test_a_failing_instance_check_raises_its_error(call):
    with pytest.raises(LookupError, match="class lookup"):
        call(ClassLookupFails())


@pytest.mark.parametrize("seed", range(10))
def test_normal_order_keeps_the_fock_matrix(seed):
    rng = np.random.default_rng(200 + seed)
    modes = int(rng.integers(1, 4))
    terms = {}
    for _ in range(3):
        word = tuple((int(rng.integers(modes)), int(rng.integers(2))) for _ in range(rng.integers(1, 5)))
        terms[word] = complex(rng.normal(), rng.normal())
    op = FermionOperator(terms)
    ordered = normal_ordered(op)
    np.testing.assert_allclose(fock_matrix(ordered, modes), fock_matrix(op, modes), atol=1e-12)
    for key in ordered.terms:
        creators = [m for m, act in key if act == 1]
        annihilators = [m for m, act in key if act == 0]
        assert [act for _, act in key] == sorted((act for _, act in key), reverse=True)
        assert creators == sorted(creators, reverse=True) and annihilators == sorted(annihilators, reverse=True)


def test_fermionic_anticommutators_are_canonical():
    modes = 3
    for i, j in itertools.product(range(modes), repeat=2):
        bracket = anticommutator(FermionOperator({((i, 0),): 1}), FermionOperator({((j, 1),): 1}))
        np.testing.assert_allclose(fock_matrix(bracket, modes), np.eye(8) * (i == j), atol=1e-12)
        assert bracket.terms == {((i, 0), (j, 1)): 1, ((j, 1), (i, 0)): 1}  # the words, not yet reduced
