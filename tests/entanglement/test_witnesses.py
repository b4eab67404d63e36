"""korvane.entanglement.witnesses: CHSH, the Bell witness, PPT and CCNR against closed forms and a NumPy
transcription, EntanglementWitness, and the call-time lookups."""

import inspect
import math

import korvane.entanglement.measures as measures
import korvane.entanglement.witnesses as w
import numpy as np
import pytest

PHI_PLUS = np.array([1, 0, 0, 1]) / np.sqrt(2)
BELL = np.outer(PHI_PLUS, PHI_PLUS)
ZERO = np.diag([1.0, 0, 0, 0])


def werner(p):
    return p * BELL + (1 - p) * np.eye(4) / 4


def random_mixed(rng, d):
    g = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    rho = g @ g.conj().T
    return rho / np.trace(rho)


def realignment_norm(rho, da, db):
    """The trace norm of the realigned matrix, transcribed with NumPy."""
    r = rho.reshape(da, db, da, db).transpose(0, 2, 1, 3).reshape(da * da, db * db)
    return np.linalg.svd(r, compute_uv=False).sum()


# ------------------------------------------------------------------------------------------ CHSH

R2 = 1 / math.sqrt(2)


@pytest.mark.parametrize(
    "values,s,violated",
    [
        ({}, 0.0, False),
        ({"AB": R2, "AB_prime": -R2, "A_primeB": R2, "A_primeB_prime": R2}, 2 * math.sqrt(2), True),
        ({"AB": -0.5, "AB_prime": -0.5, "A_primeB": -0.5, "A_primeB_prime": -0.5}, 1.0, False),
        ({"AB": 1.0, "AB_prime": 0.5, "A_primeB": 1.0, "A_primeB_prime": 0.5}, 2.0, False),
        ({"AB": 1, "AB_prime": -1, "A_primeB": 1, "A_primeB_prime": 1}, 4, True),
        ({"AB": 0.9, "ignored": 7}, 0.9, False),
    ],
)
def test_chsh(values, s, violated):
    got_s, got_violated = w.bell_inequality_test(values)
    assert got_s == pytest.approx(s) and got_violated is violated


@pytest.mark.parametrize("name", ["CH74", "chsh", ""])
def test_unknown_inequality_is_refused_before_reading_measurements(name):
    with pytest.raises(ValueError, match=f"^Unknown inequality type: {name}$"):
        w.bell_inequality_test({"AB": "not a number"}, name)


def test_chsh_argument_types():
    with pytest.raises(TypeError, match=r"Argument 'measurements' has incorrect type \(expected dict, got list\)"):
        w.bell_inequality_test([])
    with pytest.raises(TypeError, match=r"Argument 'inequality' has incorrect type \(expected str, got NoneType\)"):
        w.bell_inequality_test({}, None)
    with pytest.raises(TypeError):
        w.bell_inequality_test({"AB": "x"})


# ------------------------------------------------------------------------------------ criteria


def test_bell_state():
    assert w.ppt_criterion(BELL) == pytest.approx(-0.5)
    assert w.ccnr_criterion(BELL) is False
    assert w.witness_operator(BELL, "Bell") == pytest.approx(-0.5)
    assert w.witness_operator(BELL) == pytest.approx(-0.5)
    witness = w.EntanglementWitness(BELL)
    assert witness.is_entangled() is True
    assert witness.separability_test() == (False, "PPT criterion violated")
    out = witness.apply_all_tests()
    assert list(out) == ["ppt_criterion", "ccnr_criterion", "bell_witness"]
    assert out["ppt_criterion"]["min_eigenvalue"] == pytest.approx(-0.5)
    assert out["ccnr_criterion"] == {"is_separable": False, "is_entangled": True}
    assert out["bell_witness"]["value"] == pytest.approx(-0.5) and out["bell_witness"]["is_entangled"]


def test_product_and_mixed_states():
    assert w.ppt_criterion(ZERO) == pytest.approx(0.0, abs=1e-15)
    assert w.ccnr_criterion(ZERO) is True  # sum exactly 1.0: the bound is inclusive
    assert 0 <= w.witness_operator(ZERO, "Bell") < 1e-15  # W's rounding residue at [0, 0]
    assert w.EntanglementWitness(ZERO).separability_test() == (True, "All criteria satisfied")
    mixed = np.eye(4) / 4
    assert w.ppt_criterion(mixed) == pytest.approx(0.25)
    assert realignment_norm(mixed, 2, 2) == pytest.approx(0.5) and w.ccnr_criterion(mixed)
    assert w.witness_operator(mixed, "Bell") == pytest.approx(0.25)


@pytest.mark.parametrize("p", [0.0, 0.2, 1 / 3, 0.34, 0.7, 1.0])
def test_werner_family(p):
    rho = werner(p)
    expected = (1 - 3 * p) / 4
    assert w.ppt_criterion(rho) == pytest.approx(expected, abs=1e-12)
    assert w.witness_operator(rho, "Bell") == pytest.approx(expected, abs=1e-12)
    assert w.EntanglementWitness(rho).is_entangled() is (expected < -1e-6)


def test_tolerance_is_strict(monkeypatch):
    monkeypatch.setattr(w, "ppt_criterion", lambda state, subsystem=0: -5e-7)
    witness = w.EntanglementWitness(BELL)
    assert witness.is_entangled() is False
    assert witness.apply_all_tests()["ppt_criterion"] == {"min_eigenvalue": -5e-7, "is_entangled": False}
    monkeypatch.setattr(w, "ppt_criterion", lambda state, subsystem=0: -1.000001e-6)
    assert witness.is_entangled() is True


@pytest.mark.parametrize("da,db", [(2, 2), (2, 3), (2, 4), (3, 3)])
def test_ccnr_realignment_against_numpy(da, db):
    # States scaled to put the trace norm just above and just below 1 show that every element of the
    # realigned (da^2 x db^2) matrix is in its place.
    rng = np.random.default_rng(da * 10 + db)
    for rho in (random_mixed(rng, da * db), np.kron(random_mixed(rng, da), random_mixed(rng, db))):
        norm = realignment_norm(rho, da, db)
        assert w.ccnr_criterion(rho / norm * (1 - 1e-9)) is True
        assert w.ccnr_criterion(rho / norm * (1 + 1e-9)) is False
    pure_product = np.zeros((da * db, da * db))
    pure_product[0, 0] = 1
    assert w.ccnr_criterion(pure_product) is True


def test_ccnr_reads_the_leading_square_block_of_a_wide_matrix():
    wide = np.hstack([ZERO, np.full((4, 3), 9.0)])
    assert w.ccnr_criterion(wide) is True
    with pytest.raises(IndexError):
        w.ccnr_criterion(ZERO[:, :3])  # fewer columns than rows


def test_ppt_selector():
    rng = np.random.default_rng(4)
    rho = random_mixed(rng, 6)
    assert w.ppt_criterion(rho, 1) == pytest.approx(w.ppt_criterion(rho, 0), abs=1e-12)
    assert w.ppt_criterion(rho, True) == pytest.approx(w.ppt_criterion(rho), abs=1e-12)
    with pytest.raises(TypeError, match="Argument 'subsystem' has incorrect type"):
        w.ppt_criterion(rho, "1")


@pytest.mark.parametrize("name", ["decomposable", "bell", "ppt"])
def test_unknown_witness_type(name):
    with pytest.raises(ValueError, match=f"^Unknown witness type: {name}$"):
        w.witness_operator(BELL, name)
    with pytest.raises(TypeError, match="Argument 'witness_type' has incorrect type"):
        w.witness_operator(BELL, None)


def test_bell_witness_needs_two_qubits():
    with pytest.raises(ValueError, match="^Bell witness requires two-qubit state$"):
        w.witness_operator(np.eye(8) / 8, "Bell")
    eight = w.EntanglementWitness(np.eye(8) / 8).apply_all_tests()
    assert list(eight) == ["ppt_criterion", "ccnr_criterion"]


# ------------------------------------------------------------------------ states the criteria refuse


@pytest.mark.parametrize("side", [5, 7])
def test_unsplittable_sides(side):
    rho = np.eye(side) / side
    for fn in (w.ppt_criterion, w.ccnr_criterion):
        with pytest.raises(ValueError, match="^Cannot determine subsystem dimensions$"):
            fn(rho)
    witness = w.EntanglementWitness(rho)
    assert witness.is_entangled() is False
    error = {"error": "Cannot determine subsystem dimensions"}
    assert witness.apply_all_tests() == {"ppt_criterion": error, "ccnr_criterion": error}
    # No criterion ran, so no verdict is given.
    with pytest.raises(ValueError, match="^Cannot determine subsystem dimensions$"):
        witness.separability_test()


def test_state_vector():
    witness = w.EntanglementWitness(PHI_PLUS)
    assert witness.dim == 4 and witness.is_entangled() is False
    out = witness.apply_all_tests()
    assert list(out) == ["ppt_criterion", "ccnr_criterion", "bell_witness"]
    assert all(list(v) == ["error"] for v in out.values())
    with pytest.raises(IndexError):
        witness.separability_test()


def test_empty_matrix():
    with pytest.raises(ZeroDivisionError, match="^integer division or modulo by zero$"):
        w.ppt_criterion(np.zeros((0, 0)))


def test_state_is_held_by_reference():
    rho = ZERO.copy()
    witness = w.EntanglementWitness(rho)
    assert witness.state is rho and witness.dim == 4
    rho[:] = BELL
    assert witness.is_entangled()


# ------------------------------------------------------------------------------------------ lookups


def test_partial_transpose_is_bound_at_import(monkeypatch):
    assert w.partial_transpose is measures.partial_transpose
    calls = []
    monkeypatch.setattr(measures, "partial_transpose", lambda *a: calls.append("measures") or np.eye(4))
    assert w.ppt_criterion(BELL) == pytest.approx(-0.5)  # still the function bound at import
    assert calls == []
    assert measures.negativity(BELL) == pytest.approx(1.5)  # measures reads its own dict at call time
    assert calls == ["measures"]
    monkeypatch.setattr(w, "partial_transpose", lambda *a: np.diag([-2.0, 1, 1, 1]))
    assert w.ppt_criterion(BELL) == -2.0
    assert w.witness_operator(BELL) == -2.0


def test_an_interrupt_is_not_caught(monkeypatch):
    def interrupted(state, subsystem=0):
        raise KeyboardInterrupt

    monkeypatch.setattr(w, "ppt_criterion", interrupted)
    for method in ("is_entangled", "apply_all_tests", "separability_test"):
        with pytest.raises(KeyboardInterrupt):
            getattr(w.EntanglementWitness(BELL), method)()


def test_module_surface():
    assert w.__doc__ == "Entanglement witnesses and detection methods."
    assert w.np is np
    assert str(inspect.signature(w.bell_inequality_test)) == (
        "(measurements: 'Dict[str, float]', inequality: 'str' = 'CHSH') -> 'Tuple[float, bool]'"
    )
    assert str(inspect.signature(w.ppt_criterion)) == "(state: 'np.ndarray', subsystem: 'int' = 0) -> 'float'"
    assert str(inspect.signature(w.EntanglementWitness.apply_all_tests)) == "(self) -> 'Dict[str, any]'"
    assert str(inspect.signature(w.EntanglementWitness.separability_test)) == "(self) -> 'Tuple[bool, str]'"
    assert w.EntanglementWitness.__doc__ == "Class for detecting entanglement using various witness methods."
    assert w.ccnr_criterion.__doc__.splitlines()[0] == (
        "Apply the CCNR (Computable Cross Norm or Realignment) criterion."
    )
