// korvane/layers/imports.hpp: the Python callables and types the layers modules import, each resolved on
// first use and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::layers::imports {

inline const pyglue::lazy_import asyncio_get_event_loop{"asyncio", "get_event_loop"};
inline const pyglue::lazy_import asyncio_new_event_loop{"asyncio", "new_event_loop"};
inline const pyglue::lazy_import asyncio_private_get_running_loop{"asyncio", "_get_running_loop"};
inline const pyglue::lazy_import asyncio_set_event_loop{"asyncio", "set_event_loop"};
inline const pyglue::lazy_import warnings_catch_warnings{"warnings", "catch_warnings"};
inline const pyglue::lazy_import warnings_simplefilter{"warnings", "simplefilter"};

}  // namespace korvane::layers::imports
