// korvane/storage/imports.hpp: the Python callables and types the storage modules import, each resolved on
// first use and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::storage::imports {

inline const pyglue::lazy_import collections_abc_mapping{"collections.abc", "Mapping"};
inline const pyglue::lazy_import decimal_decimal{"decimal", "Decimal"};
inline const pyglue::lazy_import numpy_bool{"numpy", "bool_"};
inline const pyglue::lazy_import numpy_floating{"numpy", "floating"};
inline const pyglue::lazy_import numpy_integer{"numpy", "integer"};
inline const pyglue::lazy_import numpy_ndarray{"numpy", "ndarray"};

}  // namespace korvane::storage::imports
