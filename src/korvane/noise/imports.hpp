// korvane/noise/imports.hpp: the Python callables and classes the noise modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::noise::imports {

inline const pyglue::lazy_import copy_copy{"copy", "copy"};

}  // namespace korvane::noise::imports
