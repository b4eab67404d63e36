// korvane/storage/imports.hpp: the Python callables and types the storage modules import, each resolved on
// first use and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::storage::imports {

inline const pyglue::lazy_import collections_abc_mapping{"collections.abc", "Mapping"};

}  // namespace korvane::storage::imports
