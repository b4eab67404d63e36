// korvane/runtime/imports.hpp: the Python callables and classes the runtime modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::runtime::imports {

inline const pyglue::lazy_import collections_deque{"collections", "deque"};

}  // namespace korvane::runtime::imports
