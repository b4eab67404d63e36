// native/linalg_jacobi_real.cpp: Eigen's Jacobi SVD of real matrices: small row-major ones, and the blocks of
// every divide-and-conquer decomposition.
#include "native/linalg_eigen.hpp"

template class Eigen::JacobiSVD<Eigen::MatrixXd>;
template class Eigen::JacobiSVD<native::linalg_views::real_matrix>;
