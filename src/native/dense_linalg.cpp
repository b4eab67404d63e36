// native/dense_linalg.cpp: inverse, condition number, pseudo-inverse and least squares on Eigen.
#include "native/dense_linalg.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace native {

namespace {

using matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The map refers to the caller's storage without copying it, so the span must outlive the result.
// The size check comes first because Eigen would otherwise read n * n values whatever the span
// holds.
Eigen::Map<const matrix> view(std::span<const double> m, size_t n) {
    if (m.size() != n * n) throw std::invalid_argument("matrix size does not match its dimension");
    return {m.data(), Eigen::Index(n), Eigen::Index(n)};
}

// Copying the storage straight through gives row-major output only because `matrix` is declared
// RowMajor.
std::vector<double> flat(const matrix& m) { return std::vector<double>(m.data(), m.data() + m.size()); }

}  // namespace

std::optional<std::vector<double>> inverse(std::span<const double> m, size_t n) {
    const Eigen::PartialPivLU<matrix> lu(view(m, n));
    const auto diagonal = lu.matrixLU().diagonal();
    // The diagonal of the packed LU holds U's pivots, since L's unit diagonal is not stored. Only
    // an exact zero counts as singular; a tiny pivot still yields an inverse, possibly with huge
    // entries.
    for (Eigen::Index i = 0; i < diagonal.size(); ++i)
        if (diagonal[i] == 0.0) return std::nullopt;
    return flat(lu.inverse());
}

double condition_number(std::span<const double> m, size_t n) {
    // An empty matrix has no singular values, so the indexing below would be out of range.
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::BDCSVD<matrix> svd(view(m, n));
    const auto& s = svd.singularValues();
    // Eigen sorts singular values in decreasing order, so the last is the smallest and s[0] the
    // largest.
    const double low = s[s.size() - 1];
    return low == 0.0 ? std::numeric_limits<double>::infinity() : s[0] / low;
}

std::vector<double> pseudo_inverse(std::span<const double> m, size_t n) {
    if (n == 0) return {};
    const Eigen::BDCSVD<matrix> svd(view(m, n), Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& s = svd.singularValues();
    // The cutoff scales with the matrix: n = 4 and s[0] = 2 give about 1.8e-15. For a zero matrix
    // it is 0, and the strict comparison below then keeps 1 / 0 from arising.
    const double cutoff = double(n) * std::numeric_limits<double>::epsilon() * s[0];
    Eigen::VectorXd inv_s(s.size());
    for (Eigen::Index i = 0; i < s.size(); ++i) inv_s[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
    const matrix p = svd.matrixV() * inv_s.asDiagonal() * svd.matrixU().transpose();
    return flat(p);
}

std::vector<double> multiply(std::span<const double> m, size_t n, std::span<const double> x) {
    if (x.size() != n) throw std::invalid_argument("vector size does not match the matrix");
    if (!n) return {};
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    const Eigen::VectorXd y = view(m, n) * v;
    return std::vector<double>(y.data(), y.data() + y.size());
}

std::vector<double> kron(std::span<const double> a, size_t na, std::span<const double> b, size_t nb) {
    if (a.size() != na * na || b.size() != nb * nb) throw std::invalid_argument("matrix size does not match");
    const size_t n = na * nb;
    std::vector<double> out(n * n);
    for (size_t r = 0; r < na; ++r)
        for (size_t i = 0; i < nb; ++i) {
            // Row r * nb + i of the product pairs row r of a with row i of b. With na = nb = 2, r
            // = 1, i = 0, c = 1 and j = 1, entry (2, 3) is a[3] * b[1].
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
    Eigen::CompleteOrthogonalDecomposition<matrix> cod;
};

least_squares::least_squares(std::span<const double> m, size_t n) : n_(n), impl_(std::make_unique<impl>()) {
    if (n) {
        // The threshold must be set before compute, which fixes the rank while factorising. For n
        // = 0 nothing is factorised, and solve returns before using it.
        impl_->cod.setThreshold(double(n) * std::numeric_limits<double>::epsilon());
        impl_->cod.compute(view(m, n));
    }
}

// Defaulted here, not in the header, because unique_ptr needs the complete impl to delete it.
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
