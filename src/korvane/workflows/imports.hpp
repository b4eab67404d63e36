// korvane/workflows/imports.hpp: the Python callables and types the workflows modules import, each resolved on
// first use and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::workflows::imports {

inline const pyglue::lazy_import linalg_norm{"numpy.linalg", "norm"};
inline const pyglue::lazy_import np_array{"numpy", "array"};
inline const pyglue::lazy_import np_float64{"numpy", "float64"};
inline const pyglue::lazy_import np_max{"numpy", "max"};
inline const pyglue::lazy_import np_mean{"numpy", "mean"};
inline const pyglue::lazy_import np_min{"numpy", "min"};
inline const pyglue::lazy_import np_ndarray{"numpy", "ndarray"};
inline const pyglue::lazy_import np_random_randn{"numpy.random", "randn"};
inline const pyglue::lazy_import np_sqrt{"numpy", "sqrt"};
inline const pyglue::lazy_import np_std{"numpy", "std"};
inline const pyglue::lazy_import np_sum{"numpy", "sum"};
inline const pyglue::lazy_import np_zeros_like{"numpy", "zeros_like"};

}  // namespace korvane::workflows::imports
