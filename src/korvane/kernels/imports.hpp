// korvane/kernels/imports.hpp: the Python callables and classes the kernels modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::kernels::imports {

// Gives the C++ kernel code shared handles to NumPy functions, each described by a module and an
// attribute name and called like an ordinary function. The kernel matrix code, for example,
// multiplies its state blocks through np_matmul. Being inline, the definitions can be included
// from several source files.
inline const pyglue::lazy_import np_any{"numpy", "any"};
inline const pyglue::lazy_import np_asarray{"numpy", "asarray"};
inline const pyglue::lazy_import np_ascontiguousarray{"numpy", "ascontiguousarray"};
inline const pyglue::lazy_import np_float64{"numpy", "float64"};
inline const pyglue::lazy_import np_less{"numpy", "less"};
inline const pyglue::lazy_import np_matmul{"numpy", "matmul"};
inline const pyglue::lazy_import np_sqrt{"numpy", "sqrt"};
inline const pyglue::lazy_import np_sum{"numpy", "sum"};
inline const pyglue::lazy_import np_vdot{"numpy", "vdot"};
inline const pyglue::lazy_import np_zeros{"numpy", "zeros"};
inline const pyglue::lazy_import linalg_norm{"numpy.linalg", "norm"};
inline const pyglue::lazy_import np_random_binomial{"numpy.random", "binomial"};

}  // namespace korvane::kernels::imports
