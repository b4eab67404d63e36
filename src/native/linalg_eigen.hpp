// native/linalg_eigen.hpp: Eigen views of row-major spans, shared by the linear-algebra units.
//
// Each of Eigen's decompositions is instantiated in one unit of its own (linalg_*.cpp), so no unit compiles
// more than one of them; this header, internal to the engine, holds the views they share. The parts of the
// singular value decompositions (the Jacobi solver of small matrices and blocks, the bidiagonal reduction) are
// declared here and instantiated once each, in linalg_jacobi_*.cpp and linalg_bidiagonal_*.cpp.
#pragma once

#include "native/linalg.hpp"

#include <Eigen/Dense>

#include <stdexcept>

namespace native::linalg_views {

using matrix = Eigen::Matrix<cplx, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using const_view = Eigen::Map<const matrix>;
using view = Eigen::Map<matrix>;
using real_matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

inline const_view as_matrix(std::span<const cplx> a, size_t rows, size_t cols) {
    return const_view(a.data(), Eigen::Index(rows), Eigen::Index(cols));
}

inline Eigen::Map<const real_matrix> real_view(std::span<const double> m, size_t n) {
    if (m.size() != n * n) throw std::invalid_argument("matrix size does not match its dimension");
    return {m.data(), Eigen::Index(n), Eigen::Index(n)};
}

inline std::vector<double> flat(const real_matrix& m) { return std::vector<double>(m.data(), m.data() + m.size()); }

}  // namespace native::linalg_views

extern template class Eigen::JacobiSVD<Eigen::MatrixXcd>;
extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template class Eigen::JacobiSVD<native::linalg_views::real_matrix>;
extern template class Eigen::internal::UpperBidiagonalization<Eigen::MatrixXcd>;
extern template class Eigen::internal::UpperBidiagonalization<Eigen::MatrixXd>;
