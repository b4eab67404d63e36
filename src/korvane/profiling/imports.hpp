// korvane/profiling/imports.hpp: the Python callables and classes the profiling modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::profiling::imports {



}  // namespace korvane::profiling::imports
