// pyglue/function.hpp: C++ callables as Python function objects.
//
// A pyglue function has `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__defaults__`, `__kwdefaults__`, `__signature__`, `__code__` and a
// `__dict__` (so `abc.abstractmethod` and `functools.wraps` work), binds as a
// method like a plain Python function, and binds its arguments to its
// parameter list exactly as CPython does, with CPython's TypeError texts.
// A coroutine function carries a code object flagged CO_COROUTINE and the
// asyncio marker, so `inspect.iscoroutinefunction` and
// `asyncio.iscoroutinefunction` recognise it.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// One parameter. The name follows Python's syntax: "x", "*args",
/// "**kwargs"; the markers "*" (keyword-only from here) and "/" (positional
/// only up to here) stand as parameters of their own.
struct param {
    param(const char* name) : name(name) {}
    param(const char* name, nb::object default_value) : name(name), default_value(std::move(default_value)) {}
    const char* name;
    nb::object default_value;  ///< null: required
};

using params = std::vector<param>;

/// The bound arguments of one call, one per parameter in declaration order
/// (markers excluded). A "*args" slot holds a tuple, a "**kwargs" slot a dict.
class call {
public:
    nb::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const { return size_; }

private:
    friend struct function_access;
    PyObject* const* slots_ = nullptr;
    size_t size_ = 0;
};

using impl = std::function<nb::object(const call&)>;

enum function_flags : unsigned {
    plain = 0,
    coroutine = 1u << 0,  ///< impl returns an awaitable Python coroutine object
    abstract = 1u << 1,   ///< sets __isabstractmethod__
};

/// Creates a function object. `qualname` defaults to `name`.
nb::object function(const char* name, params ps, impl fn, const char* doc = nullptr,
                    unsigned flags = plain, const char* module = nullptr, const char* qualname = nullptr);

/// Defines a module-level function `name` on `m` and returns it.
nb::object def(nb::module_& m, const char* name, params ps, impl fn, const char* doc = nullptr,
               unsigned flags = plain);

/// True if `obj` is a pyglue function object.
bool is_function(nb::handle obj);

}  // namespace pyglue
