// native/linalg_bidiagonal_real.cpp: Eigen's reduction of real matrices to bidiagonal form.
#include "native/linalg_eigen.hpp"

template class Eigen::internal::UpperBidiagonalization<Eigen::MatrixXd>;
