// korvane/compiler/imports.hpp: the Python callables and classes the compiler modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::compiler::imports {



}  // namespace korvane::compiler::imports
