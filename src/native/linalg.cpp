// native/linalg.cpp: Eigen's solvers over row-major complex spans.
#include "native/linalg.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>

namespace native {

namespace {

using matrix = Eigen::Matrix<cplx, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using const_view = Eigen::Map<const matrix>;
using view = Eigen::Map<matrix>;

const_view as_matrix(std::span<const cplx> a, size_t rows, size_t cols) {
    return const_view(a.data(), Eigen::Index(rows), Eigen::Index(cols));
}

/// The Hermitian matrix of the lower triangle of `a`, column-major as Eigen's solvers want it.
Eigen::MatrixXcd lower_hermitian(std::span<const cplx> a, size_t n) {
    const auto side = Eigen::Index(n);
    Eigen::MatrixXcd m(side, side);
    m.triangularView<Eigen::Lower>() = as_matrix(a, n, n).triangularView<Eigen::Lower>();
    return m;
}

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

hermitian_eigensystem hermitian_eigen(std::span<const cplx> a, size_t n) {
    hermitian_eigensystem out;
    if (n == 0) return out;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> es(lower_hermitian(a, n), Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success) throw no_convergence("Eigenvalues did not converge");
    const auto& v = es.eigenvalues();
    out.values.assign(v.data(), v.data() + v.size());
    out.vectors = copy_out(es.eigenvectors());
    return out;
}

aligned_array<cplx> rebuild(const hermitian_eigensystem& e, std::span<const double> weights) {
    const size_t n = e.values.size();
    aligned_array<cplx> out(n * n);
    if (n == 0) return out;
    const_view v = as_matrix(e.vectors.span(), n, n);
    const Eigen::Map<const Eigen::VectorXd> w(weights.data(), Eigen::Index(n));
    view(out.data(), Eigen::Index(n), Eigen::Index(n)) = v * w.cast<cplx>().asDiagonal() * v.adjoint();
    return out;
}

std::vector<cplx> eigenvalues(std::span<const cplx> a, size_t n) {
    if (n == 0) return {};
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> es(Eigen::MatrixXcd(as_matrix(a, n, n)), false);
    if (es.info() != Eigen::Success) throw no_convergence("Eigenvalues did not converge");
    const auto& v = es.eigenvalues();
    return std::vector<cplx>(v.data(), v.data() + v.size());
}

std::vector<double> singular_values(std::span<const cplx> a, size_t rows, size_t cols) {
    if (rows == 0 || cols == 0) return {};
    Eigen::BDCSVD<Eigen::MatrixXcd> svd(Eigen::MatrixXcd(as_matrix(a, rows, cols)));
    if (svd.info() != Eigen::Success) throw no_convergence("SVD did not converge");
    const auto& s = svd.singularValues();
    return std::vector<double>(s.data(), s.data() + s.size());
}

pseudo_inverse pinv(std::span<const cplx> a, size_t rows, size_t cols, double rcond) {
    pseudo_inverse out;
    out.matrix = aligned_array<cplx>(cols * rows);
    std::fill(out.matrix.data(), out.matrix.data() + cols * rows, cplx(0.0));
    if (rows == 0 || cols == 0) return out;
    Eigen::BDCSVD<Eigen::MatrixXcd> svd(Eigen::MatrixXcd(as_matrix(a, rows, cols)),
                                        Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) throw no_convergence("SVD did not converge");
    const auto& s = svd.singularValues();
    const double cutoff = rcond * s(0);
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(s.size());
    for (Eigen::Index k = 0; k < s.size(); ++k)
        if (s(k) > cutoff) inverse(k) = 1.0 / s(k), ++out.rank;
    view(out.matrix.data(), Eigen::Index(cols), Eigen::Index(rows)) =
        svd.matrixV() * inverse.cast<cplx>().asDiagonal() * svd.matrixU().adjoint();
    return out;
}

size_t rank(std::span<const cplx> a, size_t rows, size_t cols, double rcond) {
    const std::vector<double> s = singular_values(a, rows, cols);
    if (s.empty()) return 0;
    return size_t(std::count_if(s.begin(), s.end(), [&](double v) { return v > rcond * s.front(); }));
}

aligned_array<cplx> multiply(std::span<const cplx> a, std::span<const cplx> b, size_t rows, size_t inner,
                             size_t cols) {
    aligned_array<cplx> out(rows * cols);
    view c(out.data(), Eigen::Index(rows), Eigen::Index(cols));
    if (inner == 0)
        c.setZero();
    else
        c.noalias() = as_matrix(a, rows, inner) * as_matrix(b, inner, cols);
    return out;
}

}  // namespace native
