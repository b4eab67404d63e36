// native/linalg_bidiagonal_complex.cpp: Eigen's reduction of complex matrices to bidiagonal form.
#include "native/linalg_eigen.hpp"

template class Eigen::internal::UpperBidiagonalization<Eigen::MatrixXcd>;
