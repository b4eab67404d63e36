// korvane/entanglement/imports.hpp: the Python callables and classes the entanglement modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::entanglement::imports {

inline const pyglue::lazy_import np_array{"numpy", "array"};
inline const pyglue::lazy_import np_conj{"numpy", "conj"};
inline const pyglue::lazy_import np_empty_like{"numpy", "empty_like"};
inline const pyglue::lazy_import np_outer{"numpy", "outer"};
inline const pyglue::lazy_import np_real{"numpy", "real"};
inline const pyglue::lazy_import np_trace{"numpy", "trace"};
inline const pyglue::lazy_import np_zeros_like{"numpy", "zeros_like"};

}  // namespace korvane::entanglement::imports
