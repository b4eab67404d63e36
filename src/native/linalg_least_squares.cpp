// native/linalg_least_squares.cpp: minimum-norm least squares (Eigen's CompleteOrthogonalDecomposition).
#include "native/linalg_eigen.hpp"

#include <limits>

namespace native {

struct least_squares::impl {
    Eigen::CompleteOrthogonalDecomposition<linalg_views::real_matrix> cod;
};

least_squares::least_squares(std::span<const double> m, size_t n) : n_(n), impl_(std::make_unique<impl>()) {
    if (n) {
        // The threshold is relative to the largest pivot and must be set before compute(), which
        // uses it to decide the rank; for n = 4 it is about 8.9e-16.
        impl_->cod.setThreshold(double(n) * std::numeric_limits<double>::epsilon());
        impl_->cod.compute(linalg_views::real_view(m, n));
    }
}

// Defaulted here, where impl is complete, because unique_ptr needs the full type to delete it.
least_squares::~least_squares() = default;
least_squares::least_squares(least_squares&&) noexcept = default;
least_squares& least_squares::operator=(least_squares&&) noexcept = default;

std::vector<double> least_squares::solve(std::span<const double> b) const {
    if (b.size() != n_) throw std::invalid_argument("right-hand side size does not match the matrix");
    // For n = 0 the constructor never ran compute(), so the decomposition must not be used.
    if (!n_) return {};
    const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), Eigen::Index(n_));
    const Eigen::VectorXd x = impl_->cod.solve(rhs);
    return std::vector<double>(x.data(), x.data() + x.size());
}

}  // namespace native
