// korvane/optimization/imports.hpp: the Python callables and classes the optimization modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::optimization::imports {



}  // namespace korvane::optimization::imports
