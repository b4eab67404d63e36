// native/linalg_products.cpp: Eigen's product kernels that the linear-algebra units share (see linalg_eigen.hpp).
#define NATIVE_LINALG_PRODUCTS
#include "native/linalg_eigen.hpp"
