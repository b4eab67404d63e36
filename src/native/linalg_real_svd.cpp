// native/linalg_real_svd.cpp: condition numbers and pseudo-inverses of real square matrices (Eigen's BDCSVD).
#include "native/linalg_eigen.hpp"

#include <limits>

namespace native {

using namespace linalg_views;

double condition_number(std::span<const double> m, size_t n) {
    // An empty matrix has no singular values, so the s.size() - 1 index below would be -1.
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::BDCSVD<real_matrix> svd(real_view(m, n));
    const auto& s = svd.singularValues();
    // Eigen sorts singular values in decreasing order, so the last is the smallest and s[0] the
    // largest.
    const double low = s[s.size() - 1];
    return low == 0.0 ? std::numeric_limits<double>::infinity() : s[0] / low;
}

std::vector<double> real_pseudo_inverse(std::span<const double> m, size_t n) {
    if (n == 0) return {};
    const Eigen::BDCSVD<real_matrix> svd(real_view(m, n), Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& s = svd.singularValues();
    // Relative to the largest value: n = 2 and s = {4, 1e-16} give about 1.8e-15, hence inv_s =
    // {0.25, 0}.
    const double cutoff = double(n) * std::numeric_limits<double>::epsilon() * s[0];
    Eigen::VectorXd inv_s(s.size());
    for (Eigen::Index i = 0; i < s.size(); ++i) inv_s[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
    const real_matrix p = svd.matrixV() * inv_s.asDiagonal() * svd.matrixU().transpose();
    return flat(p);
}

}  // namespace native
