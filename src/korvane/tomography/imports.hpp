// korvane/tomography/imports.hpp: the Python callables and classes the tomography modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::tomography::imports {

inline const pyglue::lazy_import np_array{"numpy", "array"};
inline const pyglue::lazy_import np_eye{"numpy", "eye"};
inline const pyglue::lazy_import np_matmul{"numpy", "matmul"};
inline const pyglue::lazy_import np_real{"numpy", "real"};
inline const pyglue::lazy_import np_trace{"numpy", "trace"};

}  // namespace korvane::tomography::imports
