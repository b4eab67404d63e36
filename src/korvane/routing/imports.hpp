// korvane/routing/imports.hpp: the Python callables and classes the routing modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::routing::imports {

inline const pyglue::lazy_import builtins_sorted{"builtins", "sorted"};
inline const pyglue::lazy_import collections_defaultdict{"collections", "defaultdict"};
inline const pyglue::lazy_import collections_deque{"collections", "deque"};
inline const pyglue::lazy_import functools_partial{"functools", "partial"};
inline const pyglue::lazy_import operator_attrgetter{"operator", "attrgetter"};

}  // namespace korvane::routing::imports
