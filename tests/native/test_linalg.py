"""The native dense linear algebra against NumPy: Hermitian and general eigenvalues, SVD, pseudo-inverse,
rank and products, on empty, real, complex and rank-deficient matrices."""

import korvane._testing.native_engine as ne
import numpy as np
import pytest


def random_complex(rng, rows, cols):
    return rng.normal(size=(rows, cols)) + 1j * rng.normal(size=(rows, cols))


@pytest.mark.parametrize("n", [1, 2, 5, 16, 40])
def test_hermitian_eigen_reads_the_lower_triangle(n):
    rng = np.random.default_rng(n)
    a = random_complex(rng, n, n)  # not Hermitian: only the lower triangle counts, as for NumPy's UPLO 'L'
    values, vectors = ne.eigh(a)
    np.testing.assert_allclose(values, np.linalg.eigvalsh(a), atol=1e-12)
    h = np.tril(a, -1) + np.tril(a, -1).conj().T + np.diag(a.diagonal().real)  # the diagonal's real part
    np.testing.assert_allclose(vectors @ np.diag(values) @ vectors.conj().T, h, atol=1e-12)
    np.testing.assert_allclose(vectors.conj().T @ vectors, np.eye(n), atol=1e-12)
    w = rng.normal(size=n)
    np.testing.assert_allclose(ne.rebuild(a, w), vectors @ np.diag(w) @ vectors.conj().T, atol=1e-12)


@pytest.mark.parametrize("n", [1, 4, 9])
def test_general_eigenvalues(n):
    a = random_complex(np.random.default_rng(10 + n), n, n)
    np.testing.assert_allclose(np.sort_complex(ne.eigvals(a)), np.sort_complex(np.linalg.eigvals(a)), atol=1e-12)


@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (9, 4), (30, 30)])
def test_singular_values_and_pseudo_inverse(shape):
    rng = np.random.default_rng(sum(shape))
    a = random_complex(rng, *shape)
    np.testing.assert_allclose(ne.singular_values(a), np.linalg.svd(a, compute_uv=False), atol=1e-12)
    p, rank = ne.pinv(a, 1e-10)
    assert rank == min(shape)
    np.testing.assert_allclose(p, np.linalg.pinv(a), atol=1e-10)


def test_rank_deficient_matrices():
    rng = np.random.default_rng(3)
    a = random_complex(rng, 8, 3) @ random_complex(rng, 3, 6)  # rank 3
    p, rank = ne.pinv(a, 1e-10)
    assert rank == np.linalg.matrix_rank(a) == 3
    np.testing.assert_allclose(p, np.linalg.pinv(a, rcond=1e-10), atol=1e-10)
    p, rank = ne.pinv(np.zeros((4, 2)), 1e-10)
    assert rank == 0 and p.shape == (2, 4) and not p.any()


def test_empty_matrices_and_products():
    assert ne.eigh(np.zeros((0, 0)))[0].size == 0
    assert ne.eigvals(np.zeros((0, 0))).size == 0
    assert ne.singular_values(np.zeros((0, 3))).size == 0
    p, rank = ne.pinv(np.zeros((0, 3)), 1e-10)
    assert rank == 0 and p.shape == (3, 0)
    rng = np.random.default_rng(4)
    a, b = random_complex(rng, 3, 4), random_complex(rng, 4, 2)
    np.testing.assert_allclose(ne.multiply(a, b), a @ b, atol=1e-13)
    np.testing.assert_array_equal(ne.multiply(np.zeros((2, 0)), np.zeros((0, 3))), np.zeros((2, 3)))
