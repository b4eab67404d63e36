// korvane/chemistry/imports.hpp: the Python callables the chemistry modules import, each resolved on first use
// and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::chemistry::imports {

inline const pyglue::lazy_import np_zeros{"numpy", "zeros"};

}  // namespace korvane::chemistry::imports
