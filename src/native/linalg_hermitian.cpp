// native/linalg_hermitian.cpp: Hermitian eigensystems (Eigen's SelfAdjointEigenSolver on complex matrices).
#include "native/linalg_eigen.hpp"

namespace native {

namespace {

using namespace linalg_views;

/// The Hermitian matrix of the lower triangle of `a`, column-major as Eigen's solvers want it.
Eigen::MatrixXcd lower_hermitian(std::span<const cplx> a, size_t n) {
    const auto side = Eigen::Index(n);
    Eigen::MatrixXcd m(side, side);
    // Only the lower triangle is written; the strict upper part of m stays uninitialised. That
    // suffices for SelfAdjointEigenSolver, which reads the lower triangle only, but m must not be
    // used as a full matrix.
    m.triangularView<Eigen::Lower>() = as_matrix(a, n, n).triangularView<Eigen::Lower>();
    return m;
}

// Assigning through the row-major view reorders the column-major source, so entry (r, c) lands at
// r * cols + c. A plain memory copy would transpose the eigenvectors.
aligned_array<cplx> copy_out(const Eigen::Ref<const Eigen::MatrixXcd>& m) {
    aligned_array<cplx> out(size_t(m.rows()) * size_t(m.cols()));
    view(out.data(), m.rows(), m.cols()) = m;
    return out;
}

}  // namespace

std::vector<double> hermitian_eigenvalues(std::span<const cplx> a, size_t n) {
    if (n == 0) return {};
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> es(lower_hermitian(a, n), Eigen::EigenvaluesOnly);
    if (es.info() != Eigen::Success) throw no_convergence("Eigenvalues did not converge");
    const auto& v = es.eigenvalues();
    return std::vector<double>(v.data(), v.data() + v.size());
}

// For n = 0 both members stay empty, which rebuild() turns into an empty matrix.
hermitian_eigensystem hermitian_eigen(std::span<const cplx> a, size_t n) {
    hermitian_eigensystem out;
    if (n == 0) return out;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> es(lower_hermitian(a, n), Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success) throw no_convergence("Eigenvalues did not converge");
    const auto& v = es.eigenvalues();
    out.values.assign(v.data(), v.data() + v.size());
    // Eigen sorts the eigenvalues and the eigenvector columns together, so column k still matches
    // values[k].
    out.vectors = copy_out(es.eigenvectors());
    return out;
}

}  // namespace native
