// native/linalg.cpp: Eigen's solvers over row-major spans: complex matrices, then real square ones.
#include "native/linalg.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <stdexcept>
#include <limits>
#include <cmath>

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

// ------------------------------------------------------------------ real square matrices
namespace {

using real_matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

Eigen::Map<const real_matrix> real_view(std::span<const double> m, size_t n) {
    if (m.size() != n * n) throw std::invalid_argument("matrix size does not match its dimension");
    return {m.data(), Eigen::Index(n), Eigen::Index(n)};
}

std::vector<double> flat(const real_matrix& m) { return std::vector<double>(m.data(), m.data() + m.size()); }

}  // namespace

std::optional<std::vector<double>> inverse(std::span<const double> m, size_t n) {
    const Eigen::PartialPivLU<real_matrix> lu(real_view(m, n));
    const auto diagonal = lu.matrixLU().diagonal();
    for (Eigen::Index i = 0; i < diagonal.size(); ++i)
        if (diagonal[i] == 0.0) return std::nullopt;
    return flat(lu.inverse());
}

double condition_number(std::span<const double> m, size_t n) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::BDCSVD<real_matrix> svd(real_view(m, n));
    const auto& s = svd.singularValues();
    const double low = s[s.size() - 1];
    return low == 0.0 ? std::numeric_limits<double>::infinity() : s[0] / low;
}

std::vector<double> real_pseudo_inverse(std::span<const double> m, size_t n) {
    if (n == 0) return {};
    const Eigen::BDCSVD<real_matrix> svd(real_view(m, n), Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& s = svd.singularValues();
    const double cutoff = double(n) * std::numeric_limits<double>::epsilon() * s[0];
    Eigen::VectorXd inv_s(s.size());
    for (Eigen::Index i = 0; i < s.size(); ++i) inv_s[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
    const real_matrix p = svd.matrixV() * inv_s.asDiagonal() * svd.matrixU().transpose();
    return flat(p);
}

std::vector<double> multiply(std::span<const double> m, size_t n, std::span<const double> x) {
    if (x.size() != n) throw std::invalid_argument("vector size does not match the matrix");
    if (!n) return {};
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    const Eigen::VectorXd y = real_view(m, n) * v;
    return std::vector<double>(y.data(), y.data() + y.size());
}

std::vector<double> kron(std::span<const double> a, size_t na, std::span<const double> b, size_t nb) {
    if (a.size() != na * na || b.size() != nb * nb) throw std::invalid_argument("matrix size does not match");
    const size_t n = na * nb;
    std::vector<double> out(n * n);
    for (size_t r = 0; r < na; ++r)
        for (size_t i = 0; i < nb; ++i) {
            double* row = out.data() + (r * nb + i) * n;
            for (size_t c = 0; c < na; ++c) {
                const double s = a[r * na + c];
                const double* from = b.data() + i * nb;
                for (size_t j = 0; j < nb; ++j) row[c * nb + j] = s * from[j];
            }
        }
    return out;
}

struct least_squares::impl {
    Eigen::CompleteOrthogonalDecomposition<real_matrix> cod;
};

least_squares::least_squares(std::span<const double> m, size_t n) : n_(n), impl_(std::make_unique<impl>()) {
    if (n) {
        impl_->cod.setThreshold(double(n) * std::numeric_limits<double>::epsilon());
        impl_->cod.compute(real_view(m, n));
    }
}

least_squares::~least_squares() = default;
least_squares::least_squares(least_squares&&) noexcept = default;
least_squares& least_squares::operator=(least_squares&&) noexcept = default;

std::vector<double> least_squares::solve(std::span<const double> b) const {
    if (b.size() != n_) throw std::invalid_argument("right-hand side size does not match the matrix");
    if (!n_) return {};
    const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), Eigen::Index(n_));
    const Eigen::VectorXd x = impl_->cod.solve(rhs);
    return std::vector<double>(x.data(), x.data() + x.size());
}

}  // namespace native
