// native/linalg_real_lu.cpp: inverses of real square matrices (Eigen's PartialPivLU).
#include "native/linalg_eigen.hpp"

namespace native {

using namespace linalg_views;

std::optional<std::vector<double>> inverse(std::span<const double> m, size_t n) {
    const Eigen::PartialPivLU<real_matrix> lu(real_view(m, n));
    const auto diagonal = lu.matrixLU().diagonal();
    for (Eigen::Index i = 0; i < diagonal.size(); ++i)
        if (diagonal[i] == 0.0) return std::nullopt;
    return flat(lu.inverse());
}

}  // namespace native
