// pyglue/support.hpp: errors, imports, optional libraries, logging and text formatting.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

// ---------------------------------------------------------------- errors

/// Raises `type(msg)` by throwing nb::python_error.
[[noreturn]] void raise(PyObject* type, const std::string& msg);

/// Sets the Python error indicator from the C++ exception being handled.
/// Call only inside a `catch (...)` block.
void set_error_from_current_exception() noexcept;

/// An interned str, kept for the life of the process (for attribute names read on hot paths).
PyObject* intern(const char* text);

// ---------------------------------------------------------------- imports

/// `importlib.import_module(name)`; raises the platform ImportError.
nb::object import(const char* module);

/// `getattr(import(module), attr)`, resolved on first use and kept for the
/// life of the process (the module stays in sys.modules anyway).
class lazy_import {
public:
    constexpr lazy_import(const char* module, const char* attr) : module_(module), attr_(attr) {}
    nb::handle get() const;
    nb::handle operator*() const { return get(); }
    template <typename... Args> nb::object operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }

private:
    const char* module_;
    const char* attr_;
    mutable PyObject* cached_ = nullptr;
};

// ------------------------------------------------------ optional libraries

/// Imports `module` under a guard: on success the module's attribute `as`
/// (default: the module's own name) holds it and `flag` is True; on
/// ImportError both become None/False. Other errors propagate.
bool guarded_import(nb::module_& m, const char* module, const char* flag, const char* as = nullptr);

/// Raises ImportError(hint) unless `value` is truthy (used with flags read
/// from the module at call time).
void require(nb::handle value, const char* hint);

// ---------------------------------------------------------------- logging

/// A `logging.getLogger(name)` handle; messages are passed pre-formatted, so
/// callers check `enabled(level)` before building expensive text.
class logger {
public:
    static constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

    explicit logger(const char* name) : name_(name) {}
    bool enabled(int level) const;
    void log(int level, std::string_view msg) const;
    void debug(std::string_view msg) const { log(DEBUG, msg); }
    void info(std::string_view msg) const { log(INFO, msg); }
    void warning(std::string_view msg) const { log(WARNING, msg); }
    void error(std::string_view msg) const { log(ERROR, msg); }
    nb::handle object() const;

private:
    const char* name_;
    mutable PyObject* obj_ = nullptr;
};

// ------------------------------------------------------------------ text

std::string str(nb::handle value);                      ///< str(value)
std::string repr(nb::handle value);                     ///< repr(value)
std::string float_repr(double value);                   ///< repr(float(value))
std::string format(nb::handle value, const char* spec); ///< format(value, spec)
std::string format_float(double value, const char* spec);
/// Appends repr(float(value)) to `out` without a Python call (shortest round-trip digits laid out as
/// Python's repr lays them out); for hot loops that write many floats, such as JSON text.
void append_float_repr(std::string& out, double value);
std::string type_name(nb::handle value);                ///< type(value).__name__

}  // namespace pyglue
