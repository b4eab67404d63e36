// korvane/analysis/imports.hpp: the Python callables and classes the analysis modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::analysis::imports {

inline const pyglue::lazy_import linalg_eigvalsh{"numpy.linalg", "eigvalsh"};

}  // namespace korvane::analysis::imports
