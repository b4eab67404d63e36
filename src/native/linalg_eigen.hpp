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

// Eigen's product kernels (matrix-vector, matrix-matrix panels and packing, triangular products) that more than
// one unit uses, instantiated once, in linalg_products.cpp, which defines NATIVE_LINALG_PRODUCTS to turn these
// declarations into the definitions. The kernels are out-of-line in Eigen, so the code that calls them is the
// same either way.
#ifdef NATIVE_LINALG_PRODUCTS
#define INSTANTIATE template struct
#else
#define INSTANTIATE extern template struct
#endif

// Packet2d is a vector type, whose attributes a template argument drops (as Eigen's own uses of it do).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
namespace Eigen::internal {
using native::cplx;
using cplx_rows = const_blas_data_mapper<cplx, Index, RowMajor>;
using cplx_cols = const_blas_data_mapper<cplx, Index, ColMajor>;
using real_rows = const_blas_data_mapper<double, Index, RowMajor>;
using real_cols = const_blas_data_mapper<double, Index, ColMajor>;

// general_matrix_vector_product<Index, lhs scalar, lhs mapper, lhs order, conjugate lhs, rhs scalar, rhs mapper,
// conjugate rhs, version>
INSTANTIATE general_matrix_vector_product<Index, cplx, cplx_rows, RowMajor, false, cplx, cplx_cols, true, 0>;
INSTANTIATE general_matrix_vector_product<Index, cplx, cplx_rows, RowMajor, false, cplx, cplx_rows, true, 1>;
INSTANTIATE general_matrix_vector_product<Index, cplx, cplx_cols, ColMajor, false, cplx, cplx_rows, false, 0>;
INSTANTIATE general_matrix_vector_product<Index, cplx, cplx_rows, RowMajor, false, cplx, cplx_cols, false, 0>;
INSTANTIATE general_matrix_vector_product<Index, cplx, cplx_rows, RowMajor, true, cplx, cplx_cols, false, 0>;
INSTANTIATE general_matrix_vector_product<Index, cplx, cplx_cols, ColMajor, true, cplx, cplx_rows, false, 0>;
INSTANTIATE general_matrix_vector_product<Index, cplx, cplx_cols, ColMajor, false, cplx, cplx_rows, true, 0>;
INSTANTIATE general_matrix_vector_product<Index, double, real_rows, RowMajor, false, double, real_cols, false, 0>;
INSTANTIATE general_matrix_vector_product<Index, double, real_cols, ColMajor, false, double, real_rows, false, 0>;
INSTANTIATE general_matrix_vector_product<Index, double, real_rows, RowMajor, false, double, real_rows, false, 1>;
INSTANTIATE general_matrix_vector_product<Index, double, real_cols, ColMajor, false, double, real_rows, false, 1>;

// gebp_kernel<lhs scalar, rhs scalar, Index, result mapper, mr, nr, conjugate lhs, conjugate rhs>
INSTANTIATE gebp_kernel<double, double, Index, blas_data_mapper<double, Index, ColMajor>, 4, 4, false, false>;
INSTANTIATE gebp_kernel<cplx, cplx, Index, blas_data_mapper<cplx, Index, ColMajor>, 1, 4, false, false>;
INSTANTIATE gebp_kernel<cplx, cplx, Index, blas_data_mapper<cplx, Index, ColMajor>, 1, 4, true, false>;
INSTANTIATE gebp_kernel<cplx, cplx, Index, blas_data_mapper<cplx, Index, ColMajor>, 1, 4, false, true>;

// gemm_pack_lhs<scalar, Index, mapper, pack1, pack2, packet, order, conjugate, panel mode>,
// gemm_pack_rhs<scalar, Index, mapper, nr, order, conjugate, panel mode>
INSTANTIATE gemm_pack_lhs<double, Index, real_cols, 4, 2, Packet2d, ColMajor, false, false>;
INSTANTIATE gemm_pack_lhs<double, Index, real_rows, 4, 2, Packet2d, RowMajor, false, false>;
INSTANTIATE gemm_pack_lhs<cplx, Index, cplx_cols, 1, 1, Packet1cd, ColMajor, false, false>;
INSTANTIATE gemm_pack_lhs<cplx, Index, cplx_rows, 1, 1, Packet1cd, RowMajor, false, false>;
INSTANTIATE gemm_pack_rhs<double, Index, real_cols, 4, ColMajor, false, false>;
INSTANTIATE gemm_pack_rhs<double, Index, real_cols, 4, ColMajor, false, true>;
INSTANTIATE gemm_pack_rhs<double, Index, real_rows, 4, RowMajor, false, false>;
INSTANTIATE gemm_pack_rhs<cplx, Index, cplx_cols, 4, ColMajor, false, false>;
INSTANTIATE gemm_pack_rhs<cplx, Index, cplx_rows, 4, RowMajor, false, false>;

// product_triangular_matrix_matrix<scalar, Index, mode, lhs is triangular, lhs order, conjugate lhs, rhs order,
// conjugate rhs, result order, result inner stride, version>
INSTANTIATE product_triangular_matrix_matrix<cplx, Index, 2, true, RowMajor, false, ColMajor, false, ColMajor, 1, 0>;
INSTANTIATE product_triangular_matrix_matrix<cplx, Index, 6, true, RowMajor, true, ColMajor, false, ColMajor, 1, 0>;
INSTANTIATE product_triangular_matrix_matrix<cplx, Index, 1, true, ColMajor, true, ColMajor, false, ColMajor, 1, 0>;
INSTANTIATE product_triangular_matrix_matrix<cplx, Index, 5, true, ColMajor, false, ColMajor, false, ColMajor, 1, 0>;
INSTANTIATE product_triangular_matrix_matrix<double, Index, 2, true, RowMajor, false, ColMajor, false, ColMajor, 1, 0>;
INSTANTIATE product_triangular_matrix_matrix<double, Index, 1, true, ColMajor, false, ColMajor, false, ColMajor, 1, 0>;
INSTANTIATE product_triangular_matrix_matrix<double, Index, 6, false, RowMajor, false, ColMajor, false, ColMajor, 1, 0>;
INSTANTIATE product_triangular_matrix_matrix<double, Index, 6, true, ColMajor, false, RowMajor, false, ColMajor, 1, 0>;

// triangular_matrix_vector_product<Index, mode, lhs scalar, conjugate lhs, rhs scalar, conjugate rhs, order, version>
INSTANTIATE triangular_matrix_vector_product<Index, 6, cplx, false, cplx, true, RowMajor, 0>;
INSTANTIATE triangular_matrix_vector_product<Index, 6, double, false, double, false, ColMajor, 0>;
INSTANTIATE triangular_matrix_vector_product<Index, 6, double, false, double, false, RowMajor, 0>;
}  // namespace Eigen::internal
#pragma GCC diagnostic pop

#undef INSTANTIATE

extern template class Eigen::JacobiSVD<Eigen::MatrixXcd>;
extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template class Eigen::JacobiSVD<native::linalg_views::real_matrix>;
extern template class Eigen::internal::UpperBidiagonalization<Eigen::MatrixXcd>;
extern template class Eigen::internal::UpperBidiagonalization<Eigen::MatrixXd>;
