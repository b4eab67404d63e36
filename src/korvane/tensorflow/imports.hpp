// korvane/tensorflow/imports.hpp: the Python callables and types the tensorflow modules import, each resolved on
// first use and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::tensorflow::imports {

inline const pyglue::lazy_import threading_current_thread{"threading", "current_thread"};
inline const pyglue::lazy_import threading_main_thread{"threading", "main_thread"};

}  // namespace korvane::tensorflow::imports
