// korvane/algorithms/imports.hpp: the Python callables and classes the algorithms modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::algorithms::imports {

inline const pyglue::lazy_import builtins_max{"builtins", "max"};
inline const pyglue::lazy_import np_complex128{"numpy", "complex128"};
inline const pyglue::lazy_import np_zeros{"numpy", "zeros"};

}  // namespace korvane::algorithms::imports
