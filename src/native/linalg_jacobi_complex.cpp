// native/linalg_jacobi_complex.cpp: Eigen's Jacobi SVD of complex matrices.
#include "native/linalg_eigen.hpp"

template class Eigen::JacobiSVD<Eigen::MatrixXcd>;
