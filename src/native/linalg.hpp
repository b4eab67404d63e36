// native/linalg.hpp: dense linear algebra (Eigen underneath): complex matrices for the quantum-state
// measures, real square matrices for calibration and mitigation.
//
// Matrices are flat row-major arrays of cplx. Hermitian solvers read the lower triangle only (entries
// a[i, j] with i >= j), as LAPACK's routines do with UPLO 'L'; the upper triangle is never looked at, so a
// matrix that is not Hermitian is treated as the Hermitian matrix its lower triangle describes.
// A solver that does not converge throws no_convergence.
#pragma once

#include "native/export.hpp"

#include "native/buffer.hpp"
#include "native/gates.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace native NATIVE_EXPORT {

/// An iterative solver stopped without converging.
struct no_convergence : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The eigenvalues of the n x n Hermitian matrix held in the lower triangle of `a`, ascending.
std::vector<double> hermitian_eigenvalues(std::span<const cplx> a, size_t n);

/// Eigenvalues (ascending) and orthonormal eigenvectors of a Hermitian matrix read as above.
struct hermitian_eigensystem {
    std::vector<double> values;
    aligned_array<cplx> vectors;  ///< n x n row-major; column k belongs to values[k]
};
hermitian_eigensystem hermitian_eigen(std::span<const cplx> a, size_t n);

/// V diag(f) V^dagger for the eigenvectors V of `e` and one weight per column.
aligned_array<cplx> rebuild(const hermitian_eigensystem& e, std::span<const double> weights);

/// All n eigenvalues of a general n x n matrix, in the solver's order.
std::vector<cplx> eigenvalues(std::span<const cplx> a, size_t n);

/// The singular values of a rows x cols matrix, descending.
std::vector<double> singular_values(std::span<const cplx> a, size_t rows, size_t cols);

/// The Moore-Penrose pseudo-inverse (cols x rows, row-major) of a rows x cols matrix, with singular
/// values at or below rcond * (largest singular value) treated as zero, and the number of singular values
/// kept, which is the rank at that relative tolerance.
struct pseudo_inverse {
    aligned_array<cplx> matrix;
    size_t rank = 0;
};
pseudo_inverse pinv(std::span<const cplx> a, size_t rows, size_t cols, double rcond);

/// The number of singular values above rcond * (largest singular value).
size_t rank(std::span<const cplx> a, size_t rows, size_t cols, double rcond);

/// c = a * b for a (rows x inner) and b (inner x cols), row-major.
aligned_array<cplx> multiply(std::span<const cplx> a, std::span<const cplx> b, size_t rows, size_t inner, size_t cols);

// ------------------------------------------------------------------ real square matrices
/// The inverse of the n x n row-major matrix `m` by LU with partial pivoting, or nothing when a pivot is
/// exactly zero (the matrix is singular, as LAPACK's getrf reports it).
std::optional<std::vector<double>> inverse(std::span<const double> m, size_t n);

/// The 2-norm condition number: largest singular value over the smallest (+inf when that is zero).
double condition_number(std::span<const double> m, size_t n);

/// The Moore-Penrose pseudo-inverse, singular values up to n * eps * the largest treated as zero.
std::vector<double> real_pseudo_inverse(std::span<const double> m, size_t n);

/// m x for the n x n row-major matrix m.
std::vector<double> multiply(std::span<const double> m, size_t n, std::span<const double> x);

/// The Kronecker product a (x) b of row-major square matrices of na and nb rows (a's index the more
/// significant).
std::vector<double> kron(std::span<const double> a, size_t na, std::span<const double> b, size_t nb);

/// A factorisation of a square matrix for minimum-norm least-squares solves: made once in O(n^3), each solve
/// is O(n^2).
class least_squares {
public:
    least_squares(std::span<const double> m, size_t n);
    ~least_squares();
    least_squares(least_squares&&) noexcept;
    least_squares& operator=(least_squares&&) noexcept;

    size_t size() const { return n_; }
    /// The x minimising |m x - b|, of minimum norm where m is rank-deficient.
    std::vector<double> solve(std::span<const double> b) const;

private:
    struct impl;
    size_t n_;
    std::unique_ptr<impl> impl_;
};

}  // namespace native
