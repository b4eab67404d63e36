// pyglue/statements.hpp: two Python statements as C++ calls, with the statements' own errors.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <utility>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// `from <module> import <name>`, evaluated now: the module is imported (or found in sys.modules) and the
/// name read from it. The import's own error propagates (ModuleNotFoundError, also for a module hidden by
/// `sys.modules[module] = None`); a missing name raises ImportError "cannot import name '<name>' from
/// '<module>'", with `name` set as the statement sets it.
nb::object import_from(const char* module, const char* name);

/// `a, b = value`: the two values of any iterable, or ValueError "too many values to unpack (expected 2)"
/// / "not enough values to unpack (expected 2, got <n>)"; a non-iterable raises TypeError "cannot unpack
/// non-iterable <type> object", as the statement does.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

}  // namespace pyglue
