// native/linalg_eigenvalues.cpp: eigenvalues of general complex matrices (Eigen's ComplexEigenSolver).
#include "native/linalg_eigen.hpp"

namespace native {

std::vector<cplx> eigenvalues(std::span<const cplx> a, size_t n) {
    if (n == 0) return {};
    // Unlike the Hermitian solvers this reads the full matrix, copied to column-major first;
    // `false` skips the eigenvectors.
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> es(Eigen::MatrixXcd(linalg_views::as_matrix(a, n, n)), false);
    if (es.info() != Eigen::Success) throw no_convergence("Eigenvalues did not converge");
    const auto& v = es.eigenvalues();
    // Copied out because v refers to storage inside es.
    return std::vector<cplx>(v.data(), v.data() + v.size());
}

}  // namespace native
