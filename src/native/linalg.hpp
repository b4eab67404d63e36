// native/linalg.hpp: dense linear algebra on complex matrices (Eigen underneath).
//
// Matrices are flat row-major arrays of cplx. Hermitian solvers read the lower triangle only (entries
// a[i, j] with i >= j), as LAPACK's routines do with UPLO 'L'; the upper triangle is never looked at, so a
// matrix that is not Hermitian is treated as the Hermitian matrix its lower triangle describes.
// A solver that does not converge throws no_convergence.
#pragma once

#include "native/buffer.hpp"
#include "native/gates.hpp"

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

namespace native {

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
aligned_array<cplx> multiply(std::span<const cplx> a, std::span<const cplx> b, size_t rows, size_t inner,
                             size_t cols);

}  // namespace native
