// korvane/ml/imports.hpp: the Python callables and types the ml modules import, each resolved on
// first use and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::ml::imports {

// inline gives the program one object per name; a plain namespace-scope const would give each
// including source file its own, with its own lookup.
inline const pyglue::lazy_import asyncio_ensure_future{"asyncio", "ensure_future"};
inline const pyglue::lazy_import asyncio_gather{"asyncio", "gather"};
inline const pyglue::lazy_import asyncio_get_running_loop{"asyncio", "get_running_loop"};
// Narrower than inspect_isawaitable below, which also accepts futures.
inline const pyglue::lazy_import asyncio_iscoroutine{"asyncio", "iscoroutine"};
inline const pyglue::lazy_import asyncio_queue{"asyncio", "Queue"};
inline const pyglue::lazy_import asyncio_semaphore{"asyncio", "Semaphore"};
inline const pyglue::lazy_import builtins_max{"builtins", "max"};
inline const pyglue::lazy_import builtins_min{"builtins", "min"};
// Gives a naive datetime for zone -0000, which cannot be subtracted from an aware one.
inline const pyglue::lazy_import email_utils_parsedate_to_datetime{"email.utils", "parsedate_to_datetime"};
inline const pyglue::lazy_import hashlib_md5{"hashlib", "md5"};
inline const pyglue::lazy_import inspect_isawaitable{"inspect", "isawaitable"};
inline const pyglue::lazy_import ipaddress_ip_address{"ipaddress", "ip_address"};
inline const pyglue::lazy_import linalg_norm{"numpy.linalg", "norm"};
inline const pyglue::lazy_import multidict_ci_multi_dict{"multidict", "CIMultiDict"};
// A read-only view that is no subclass of CIMultiDict, so an isinstance test for one rejects the
// other.
inline const pyglue::lazy_import multidict_ci_multi_dict_proxy{"multidict", "CIMultiDictProxy"};
// Returns its argument when that is already a fitting ndarray, so writing to the result can change
// the caller's array.
inline const pyglue::lazy_import np_asarray{"numpy", "asarray"};
inline const pyglue::lazy_import np_concatenate{"numpy", "concatenate"};
inline const pyglue::lazy_import np_isfinite{"numpy", "isfinite"};
inline const pyglue::lazy_import np_mean{"numpy", "mean"};
inline const pyglue::lazy_import np_ndarray{"numpy", "ndarray"};
inline const pyglue::lazy_import np_random_randn{"numpy.random", "randn"};
inline const pyglue::lazy_import np_ravel{"numpy", "ravel"};
inline const pyglue::lazy_import np_round{"numpy", "round"};
// Adds an axis where np_concatenate joins an existing one: two arrays of shape (3,) give (2, 3),
// not (6,).
inline const pyglue::lazy_import np_stack{"numpy", "stack"};
// Divides by N unless told otherwise, not N - 1: [1, 5] gives 2.0 here and 4.0 from np_var.
inline const pyglue::lazy_import np_std{"numpy", "std"};
inline const pyglue::lazy_import np_var{"numpy", "var"};
inline const pyglue::lazy_import operator_itemgetter{"operator", "itemgetter"};
inline const pyglue::lazy_import urllib_parse_urlsplit{"urllib.parse", "urlsplit"};

}  // namespace korvane::ml::imports
