"""MolecularHamiltonian, the reduced Jordan-Wigner mapping, the molecule presets, and the complete transformation
against Fock-space matrices."""

import numpy as np
import pytest
from korvane.chemistry.hamiltonian import (
    MolecularHamiltonian,
    create_beh2_hamiltonian,
    create_h2_hamiltonian,
    create_lih_hamiltonian,
    fermion_to_qubit_operator,
    jordan_wigner_transform,
    jordan_wigner_transform_full,
)
from korvane.chemistry.operators import FermionOperator, QubitOperator

from builders.fock import fock_matrix
from korvane.chemistry import hamiltonian as ham


def hamiltonian(n, one=None, two=None, nuclear=0.0):
    h = np.zeros((n, n), dtype=complex if one and any(isinstance(v, complex) for v in one.values()) else float)
    g = np.zeros((n,) * 4)
    for index, value in (one or {}).items():
        h[index] = value
    for index, value in (two or {}).items():
        g[index] = value
    return MolecularHamiltonian(h, g, nuclear)


def test_attributes_are_held_by_reference():
    h, g = np.zeros((3, 3)), np.zeros((3, 3, 3, 3))
    m = MolecularHamiltonian(h, g, 1)
    assert m.one_body is h and m.two_body is g and m.nuclear_repulsion == 1.0
    assert type(m.nuclear_repulsion) is float and m.n_orbitals == m.n_qubits == 3
    h[0, 1] = 2.0  # later edits show in later conversions
    assert m.to_fermion_operator().terms == {(): 1.0, ((0, 1), (1, 0)): 2.0}
    with pytest.raises(TypeError, match="nuclear_repulsion"):
        MolecularHamiltonian(h, g, "1")
    with pytest.raises(AttributeError):
        MolecularHamiltonian([[0.0]], g)


@pytest.mark.parametrize(
    "nuclear, one, expected",
    [
        (0.0, {}, {}),
        (1e-12, {}, {}),
        (-0.5, {}, {(): -0.5}),
        (0.0, {(0, 1): 1e-12, (1, 0): 2e-12}, {((1, 1), (0, 0)): 2e-12}),
        (0.0, {(0, 0): 1e-12j + 1e-12}, {((0, 1), (0, 0)): 1e-12j + 1e-12}),  # magnitude, not parts
    ],
)
def test_fermion_thresholds(nuclear, one, expected):
    assert hamiltonian(2, one, nuclear=nuclear).to_fermion_operator().terms == expected


def test_the_two_body_key_names_the_annihilators_l_then_k():
    terms = hamiltonian(2, two={(0, 1, 0, 1): 1.0}).to_fermion_operator().terms
    assert terms == {((0, 1), (1, 1), (1, 0), (0, 0)): 0.5}


def test_h2_maps_seven_terms_to_five_in_order():
    m = create_h2_hamiltonian()
    fermion = m.to_fermion_operator()
    assert len(fermion.terms) == 7
    qubit = m.to_qubit_operator()
    assert list(qubit.terms.items()) == [
        ((), 0.7151),
        (((0, "I"),), -0.625),
        (((0, "Z"),), 0.625),
        (((1, "I"),), -0.625),
        (((1, "Z"),), 0.625),
    ]
    # The reduced mapping keeps no two-body term: the spectrum is the one-body part's.
    assert np.linalg.eigvalsh(qubit.to_matrix(2))[0] == pytest.approx(0.7151 - 2.5)


def test_lih_qubit_terms():
    terms = create_lih_hamiltonian().to_qubit_operator().terms
    expected = {(): 0.9}
    for a, b in [(0, 1), (2, 3)]:
        expected.update({((a, "I"),): -1.25, ((a, "Z"),): 1.25, ((b, "I"),): -1.15, ((b, "Z"),): 1.15})
        for i, j in [(a, b), (b, a)]:
            expected.update({((i, "X"), (j, "X")): -0.025, ((i, "Y"), (j, "Y")): -0.025})
    assert terms.keys() == expected.keys()
    for key, value in expected.items():
        assert terms[key] == pytest.approx(value, abs=1e-15)


@pytest.mark.parametrize(
    "build, fermion_terms, qubit_terms",
    [(create_h2_hamiltonian, 7, 5), (create_lih_hamiltonian, 25, 17), (create_beh2_hamiltonian, 43, 13)],
)
def test_preset_term_counts(build, fermion_terms, qubit_terms):
    m = build()
    assert len(m.to_fermion_operator().terms) == fermion_terms and len(m.to_qubit_operator().terms) == qubit_terms


@pytest.mark.parametrize(
    "fermion, expected",
    [
        ({((2, 1), (2, 0)): 2.0}, {((2, "I"),): 1.0, ((2, "Z"),): -1.0}),
        (
            {((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1},
            {
                ((0, "X"), (1, "X")): 0.25,
                ((0, "Y"), (1, "Y")): 0.25,
                ((1, "X"), (0, "X")): 0.25,
                ((1, "Y"), (0, "Y")): 0.25,
            },
        ),
        ({((0, 0), (1, 1)): 1, ((3, 1),): 1, ((0, 1), (1, 1), (1, 0), (0, 0)): 1}, {}),
        (
            {(): 3, ((0, 1), (0, 0)): 1, ((0, 1), (0, 0), (0, 1), (0, 0)): 5},
            {(): 3, ((0, "I"),): 0.5, ((0, "Z"),): -0.5},
        ),
        ({}, {}),
    ],
)
def test_mapping_goldens(fermion, expected):
    op = FermionOperator(fermion)
    result = jordan_wigner_transform(op)
    assert type(result) is QubitOperator and result.terms == expected and list(result.terms) == list(expected)
    assert jordan_wigner_transform(op, 7) == result == fermion_to_qubit_operator(op)


def test_number_and_adjacent_hopping_terms_match_their_matrices():
    z = np.diag([1.0, -1.0])
    number = jordan_wigner_transform(FermionOperator({((0, 1), (0, 0)): 1})).to_matrix(1)
    np.testing.assert_allclose(number, (np.eye(2) - z) / 2)
    lower = np.array([[0, 1], [0, 0]])
    a0, a1 = np.kron(lower, np.eye(2)), np.kron(z, lower)  # Jordan-Wigner ladders on two modes
    hopping = FermionOperator({((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1})
    np.testing.assert_allclose(jordan_wigner_transform(hopping).to_matrix(2), a0.T @ a1 + a1.T @ a0, atol=1e-15)


def test_method_errors():
    op = FermionOperator()
    with pytest.raises(ValueError, match="^Unknown transformation method: bravyi_kitaev$"):
        fermion_to_qubit_operator(op, "bravyi_kitaev")
    for call in (lambda: fermion_to_qubit_operator(op, None), lambda: create_h2_hamiltonian().to_qubit_operator(1)):
        with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
            call()
    with pytest.raises(TypeError, match="n_qubits"):
        jordan_wigner_transform(op, "2")


def test_to_qubit_operator_uses_overrides_and_builds_before_refusing_a_method():
    calls = []

    class Custom(MolecularHamiltonian):
        def to_fermion_operator(self):
            calls.append(1)
            return FermionOperator({(): 4.0})

    m = Custom(np.zeros((1, 1)), np.zeros((1, 1, 1, 1)))
    assert m.to_qubit_operator().terms == {(): 4.0}
    with pytest.raises(ValueError, match="Unknown transformation method"):
        m.to_qubit_operator("parity")
    assert calls == [1, 1]


def test_conversions_look_the_mapping_up_at_call_time(monkeypatch):
    monkeypatch.setattr(ham, "jordan_wigner_transform", lambda op: "patched")
    assert create_h2_hamiltonian().to_qubit_operator() == "patched"


def test_preset_values_at_one_and_two_times_the_default():
    h2 = create_h2_hamiltonian()
    np.testing.assert_array_equal(h2.one_body, np.diag([-1.25, -1.25]))
    assert h2.two_body[0, 0, 0, 0] == 0.6757 and h2.two_body[0, 1, 1, 0] == 0.6645 and h2.nuclear_repulsion == 0.7151
    assert h2.one_body.dtype == h2.two_body.dtype == np.float64 and h2.two_body.shape == (2, 2, 2, 2)
    h2 = create_h2_hamiltonian(1.48)
    assert h2.one_body[0, 0] == -2.5 and h2.two_body[1, 0, 0, 1] == 0.6645 / 2 and h2.nuclear_repulsion == 0.7151 / 2
    lih = create_lih_hamiltonian(3.08)
    assert (lih.one_body[0, 0], lih.one_body[1, 1], lih.one_body[0, 1], lih.one_body[0, 2]) == (-5.0, -4.6, -0.1, 0)
    assert (lih.two_body[0, 0, 0, 0], lih.two_body[0, 3, 3, 0], lih.nuclear_repulsion) == (0.4, 0.25, 0.45)
    beh2 = create_beh2_hamiltonian(2.66)
    assert (beh2.one_body[0, 0], beh2.one_body[1, 1], beh2.two_body[0, 0, 0, 0]) == (-6.0, -5.6, 0.5)
    assert (beh2.two_body[0, 5, 5, 0], beh2.nuclear_repulsion) == (0.3, 0.75)
    assert create_h2_hamiltonian(1).n_qubits == 2 and create_beh2_hamiltonian().n_orbitals == 6
    assert create_h2_hamiltonian(0).nuclear_repulsion == np.inf
    with pytest.raises(TypeError, match="bond_length"):
        create_lih_hamiltonian("1.5")


# -- the complete transformation ---------------------------------------------------------------------------------


def random_fermion_operator(rng, modes):
    """Words of 0 to 6 ladder factors (any order, repeats allowed) with complex coefficients."""
    terms = {}
    for _ in range(int(rng.integers(1, 7))):
        word = tuple((int(rng.integers(modes)), int(rng.integers(2))) for _ in range(rng.integers(0, 7)))
        terms[word] = complex(rng.normal(), rng.normal())
    return FermionOperator(terms)


@pytest.mark.parametrize("seed", range(12))
def test_full_transform_matches_the_fock_matrix(seed):
    rng = np.random.default_rng(500 + seed)
    modes = 1 + seed % 6
    op = random_fermion_operator(rng, modes)
    qubit = jordan_wigner_transform_full(op)
    np.testing.assert_allclose(qubit.to_matrix(modes), fock_matrix(op, modes), atol=1e-12)
    for key, c in qubit.terms.items():
        assert [qb for qb, _ in key] == sorted({qb for qb, _ in key}) and all(label != "I" for _, label in key)
        assert abs(c) > 1e-12 and type(c) is complex


@pytest.mark.parametrize(
    "terms, expected",
    [
        ({((0, 1), (0, 0)): 1}, {(): 0.5, ((0, "Z"),): -0.5}),
        # Hopping past mode 1 carries its Z, and one direction alone keeps the imaginary cross terms ...
        (
            {((0, 1), (2, 0)): 1},
            {
                ((0, "X"), (1, "Z"), (2, "X")): 0.25,
                ((0, "X"), (1, "Z"), (2, "Y")): 0.25j,
                ((0, "Y"), (1, "Z"), (2, "X")): -0.25j,
                ((0, "Y"), (1, "Z"), (2, "Y")): 0.25,
            },
        ),
        # ... which cancel against the partner term and are left out.
        (
            {((0, 1), (2, 0)): 1, ((2, 1), (0, 0)): 1},
            {((0, "X"), (1, "Z"), (2, "X")): 0.5, ((0, "Y"), (1, "Z"), (2, "Y")): 0.5},
        ),
        ({((1, 1), (1, 1)): 2.0, (): 3}, {(): 3}),  # a+ a+ on one mode vanishes
        ({}, {}),
        # Strings are kept while their coefficient exceeds 1e-12.
        ({((0, 1), (0, 0)): 1e-8}, {(): 5e-9, ((0, "Z"),): -5e-9}),
        ({((0, 1), (0, 0)): 2.2e-12}, {(): 1.1e-12, ((0, "Z"),): -1.1e-12}),
        ({((0, 1), (0, 0)): 2e-12}, {}),
    ],
)
def test_full_transform_goldens(terms, expected):
    result = jordan_wigner_transform_full(FermionOperator(terms)).terms
    assert result.keys() == expected.keys()
    for key, c in expected.items():
        assert result[key] == pytest.approx(c, abs=1e-15)


@pytest.mark.parametrize(
    "key, message",
    [
        (((0, 2),), "an action is 1 .creation. or 0 .annihilation., not 2"),
        (((-1, 0),), "a mode is 0 or more, not -1"),
    ],
)
def test_full_transform_refuses_bad_factors(key, message):
    with pytest.raises(ValueError, match=message):
        jordan_wigner_transform_full(FermionOperator({key: 1.0}))


@pytest.mark.parametrize(
    "build, modes, ground",
    [
        (create_h2_hamiltonian, 2, -2.4494),
        (create_lih_hamiltonian, 4, -11.7),
        (create_beh2_hamiltonian, 6, -24.7),
    ],
)
def test_presets_complete_hamiltonians_are_their_fermion_operators(build, modes, ground):
    molecule = build()
    fermion = molecule.to_fermion_operator()
    complete = jordan_wigner_transform_full(fermion).to_matrix(modes)
    exact = fock_matrix(fermion, modes)
    np.testing.assert_allclose(complete, exact, atol=1e-12)
    energy = np.linalg.eigvalsh(complete)[0]
    assert energy == pytest.approx(np.linalg.eigvalsh(exact)[0], abs=1e-10)
    assert energy == pytest.approx(ground, abs=0.05)
    assert np.linalg.eigvalsh(molecule.to_qubit_operator().to_matrix(modes))[0] > energy + 0.5  # the reduced one
