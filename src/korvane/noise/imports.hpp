// korvane/noise/imports.hpp: the Python callables and classes the noise modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::noise::imports {



}  // namespace korvane::noise::imports
