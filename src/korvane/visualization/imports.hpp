// korvane/visualization/imports.hpp: the Python callables and classes the visualization modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::visualization::imports {

inline const pyglue::lazy_import np_abs{"numpy", "abs"};
inline const pyglue::lazy_import np_asarray{"numpy", "asarray"};
inline const pyglue::lazy_import np_trace{"numpy", "trace"};
inline const pyglue::lazy_import np_vdot{"numpy", "vdot"};
inline const pyglue::lazy_import linalg_norm{"numpy.linalg", "norm"};

}  // namespace korvane::visualization::imports
