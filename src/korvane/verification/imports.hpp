// korvane/verification/imports.hpp: the Python callables and classes the verification modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::verification::imports {

// Each constant pairs a module name with an attribute name and, being inline, is one object shared
// by all sources that include this header; properties.cpp calls several of them like functions.
inline const pyglue::lazy_import np_abs{"numpy", "abs"};
inline const pyglue::lazy_import np_allclose{"numpy", "allclose"};
inline const pyglue::lazy_import np_angle{"numpy", "angle"};
inline const pyglue::lazy_import np_asarray{"numpy", "asarray"};
inline const pyglue::lazy_import np_bool_{"numpy", "bool_"};
inline const pyglue::lazy_import np_eye{"numpy", "eye"};
inline const pyglue::lazy_import np_float64{"numpy", "float64"};
// vdot flattens both matrices and conjugates its first argument, so np_vdot(target, u) equals
// tr(T^dagger U); swapping the arguments would flip the sign of the reported global_phase.
inline const pyglue::lazy_import np_vdot{"numpy", "vdot"};
inline const pyglue::lazy_import linalg_det{"numpy.linalg", "det"};
inline const pyglue::lazy_import linalg_norm{"numpy.linalg", "norm"};

}  // namespace korvane::verification::imports
