// korvane/backends/imports.hpp: the Python callables and classes the backends modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::backends::imports {

// Binds each Python module and attribute name to a constant that native code can use like the
// object it stands for. The constants are inline, so every translation unit that includes the
// header shares one object per name. A use site either calls the constant directly, as with
// asyncio_to_thread, or takes the object through get(), as with collections_abc_Mapping.
inline const pyglue::lazy_import asyncio_Runner{"asyncio", "Runner"};
// Unlike asyncio.get_running_loop, this returns None when the thread has no running loop instead
// of raising RuntimeError.
inline const pyglue::lazy_import asyncio__get_running_loop{"asyncio", "_get_running_loop"};
inline const pyglue::lazy_import asyncio_current_task{"asyncio", "current_task"};
inline const pyglue::lazy_import asyncio_ensure_future{"asyncio", "ensure_future"};
inline const pyglue::lazy_import asyncio_new_event_loop{"asyncio", "new_event_loop"};
inline const pyglue::lazy_import asyncio_shield{"asyncio", "shield"};
inline const pyglue::lazy_import asyncio_to_thread{"asyncio", "to_thread"};
inline const pyglue::lazy_import builtins_max{"builtins", "max"};
inline const pyglue::lazy_import builtins_sorted{"builtins", "sorted"};
inline const pyglue::lazy_import collections_abc_Mapping{"collections.abc", "Mapping"};
inline const pyglue::lazy_import functools_partial{"functools", "partial"};
inline const pyglue::lazy_import importlib_import_module{"importlib", "import_module"};
inline const pyglue::lazy_import inspect_isawaitable{"inspect", "isawaitable"};
inline const pyglue::lazy_import inspect_isclass{"inspect", "isclass"};
inline const pyglue::lazy_import np_abs{"numpy", "abs"};
inline const pyglue::lazy_import np_arcsin{"numpy", "arcsin"};
// numpy.array copies its input by default, while numpy.asarray below hands back an existing array
// as it is, so the two are not interchangeable where the result is written to.
inline const pyglue::lazy_import np_array{"numpy", "array"};
inline const pyglue::lazy_import np_asarray{"numpy", "asarray"};
inline const pyglue::lazy_import np_ascontiguousarray{"numpy", "ascontiguousarray"};
// The array's contents are uninitialised, so each element must be written before it is read;
// np_zeros is the cleared counterpart.
inline const pyglue::lazy_import np_empty{"numpy", "empty"};
inline const pyglue::lazy_import np_errstate{"numpy", "errstate"};
inline const pyglue::lazy_import np_int64{"numpy", "int64"};
inline const pyglue::lazy_import np_max{"numpy", "max"};
inline const pyglue::lazy_import np_minimum{"numpy", "minimum"};
inline const pyglue::lazy_import np_take{"numpy", "take"};
inline const pyglue::lazy_import np_zeros{"numpy", "zeros"};
inline const pyglue::lazy_import linalg_norm{"numpy.linalg", "norm"};
inline const pyglue::lazy_import np_random_MT19937{"numpy.random", "MT19937"};
inline const pyglue::lazy_import np_random_get_bit_generator{"numpy.random", "get_bit_generator"};
inline const pyglue::lazy_import operator_itemgetter{"operator", "itemgetter"};
// This is the live mapping object rather than a callable.
inline const pyglue::lazy_import os_environ{"os", "environ"};
inline const pyglue::lazy_import threading_Event{"threading", "Event"};
inline const pyglue::lazy_import threading_Lock{"threading", "Lock"};
inline const pyglue::lazy_import threading_Thread{"threading", "Thread"};
inline const pyglue::lazy_import weakref_ref{"weakref", "ref"};

}  // namespace korvane::backends::imports
