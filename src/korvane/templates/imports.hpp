// korvane/templates/imports.hpp: the Python callables and classes the templates modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::templates::imports {



}  // namespace korvane::templates::imports
