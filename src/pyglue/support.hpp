// pyglue/support.hpp: errors, imports, optional libraries, logging and text formatting.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

// ---------------------------------------------------------------- errors

/// Raises `type(msg)` by throwing nb::python_error; `msg` is read as `text` reads it.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
/// Raises `type(value)`, or `value` itself when it is an instance of `type` (KeyError(key) keeps the key object).
[[noreturn]] void raise(PyObject* type, nb::handle value);
/// `raise exc` for an exception instance.
[[noreturn]] void raise_exception(nb::handle exc);
/// `raise exc from cause` inside the `except` that caught `cause`, the chain nanobind's nb::raise_from makes for
/// a new error of a type: exc's __cause__ and __context__ are `cause` (__suppress_context__ true), whatever
/// exception the calling Python code is handling. A null `cause` raises exc as raise_exception does.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);
/// `raise exc` inside the `except` that caught `caught`: exc's __context__ is `caught` and it has no __cause__,
/// whatever exception the calling Python code is handling.
[[noreturn]] void raise_in_handler(nb::handle exc, nb::handle caught);
/// The chain Python gives an error raised by code run inside the `except` that caught `caught`: exc's
/// __context__ becomes `caught` unless exc has one already. For an error a call raised, not one to raise.
void chain_context(nb::handle exc, nb::handle caught);

/// Sets the Python error indicator from the C++ exception being handled.
/// Call only inside a `catch (...)` block.
void set_error_from_current_exception() noexcept;

/// An interned str, kept for the life of the process (for attribute names read on hot paths).
PyObject* intern(const char* text);

// ---------------------------------------------------------- module state

/// An attribute or key name, interned on first use and kept for the life of the process. Declare it where
/// it is used, as a constant-initialised static, and pass it wherever nanobind takes a handle:
///
///     static const pyglue::name gates{"gates"};
///     nb::object g = circuit.attr(gates);          // nanobind's attr(handle)
///     PyObject_GetAttr(obj, gates.ptr());
class name {
public:
    constexpr explicit name(const char* text) : text_(text) {}
    PyObject* ptr() const {
        if (!cached_) cached_ = intern(text_);
        return cached_;
    }
    operator nb::handle() const { return ptr(); }
    nb::handle handle() const { return ptr(); }  ///< for templates that take no conversion (`obj.equal(n.handle())`)
    const char* c_str() const { return text_; }

private:
    const char* text_;
    mutable PyObject* cached_ = nullptr;
};

/// A string literal as a template argument (for `_n`).
template <size_t N>
struct name_literal {
    char text[N];
    constexpr name_literal(const char (&s)[N]) { std::copy_n(s, N, text); }
};

inline namespace literals {
/// `"gates"_n`: the interned name `gates`, cached where it is written (one `name` per distinct literal), so
/// no table of names is declared ahead of use. Bring it in with `using namespace pyglue::literals;`.
///
///     circuit.attr("gates"_n);   d["shots"_n] = n;   PyObject_GetAttr(obj, "gates"_n.ptr());
template <name_literal S>
const name& operator""_n() {
    static constinit name n{S.text};
    return n;
}
}  // namespace literals

/// `result` as a new reference, or the pending Python error thrown (for CPython calls returning one).
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

/// getattr(obj, name), or a null object when there is no such attribute (other errors propagate).
nb::object find_attr(nb::handle obj, nb::handle name);
/// d.get(key) without a default: the value, or a null object when `key` is absent (errors of hashing
/// and comparing propagate).
nb::object find_item(nb::handle dict, nb::handle key);
/// `key in container` (errors of hashing and comparing propagate).
bool contains(nb::handle container, nb::handle key);
nb::list list_of(nb::handle iterable);    ///< list(iterable)
nb::tuple tuple_of(nb::handle iterable);  ///< tuple(iterable)
nb::dict dict_copy(nb::handle dict);      ///< dict.copy(dict): a plain dict of a dict or dict subclass
nb::dict dict_of(nb::handle mapping);     ///< dict(mapping): a plain dict of a mapping or of key-value pairs
/// seq[i] by the sequence protocol: a negative `i` counts once from the end; IndexError past either end.
nb::object item(nb::handle seq, Py_ssize_t i);
/// int(text, base) of a str: ValueError for text that is no int in that base.
nb::object int_of_text(nb::handle text, int base);

/// object.__setattr__(obj, name, value): the generic store into the instance, past the class's own
/// __setattr__ (for classes whose __setattr__ wraps it).
void generic_setattr(nb::handle obj, nb::handle name, nb::handle value);
/// object.__dict__ as the generic getter reads it (made on first use), past a class's own `__dict__`.
nb::dict generic_dict(nb::handle obj);
/// The instance dictionary of `obj` when it has one (a null handle for none, or none made yet); never
/// raises, never calls Python code.
nb::handle instance_dict(nb::handle obj);
/// type(obj) is `type` or a subclass of it, by the MRO alone (no __instancecheck__); never raises.
inline bool type_check(nb::handle obj, nb::handle type) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// ---------------------------------------------------------------- calls

/// fn(*args, **kwargs): `args` a tuple, `kwargs` a dict or a null handle for no keywords.
nb::object apply(nb::handle fn, nb::handle args, nb::handle kwargs = {});
/// apply(fn, args, kwargs), or a null object when the call raises `expected` (an exception class or a tuple
/// of them), whose error is cleared; other errors propagate. For calls whose one expected failure is an
/// answer (queue.Full from put_nowait).
nb::object apply_except(nb::handle expected, nb::handle fn, nb::handle args, nb::handle kwargs = {});
/// fn(*args[:n], **dict(zip(kwnames, args[n:]))) by the vectorcall protocol, n = PyVectorcall_NARGS(nargsf):
/// `nargsf` may carry PY_VECTORCALL_ARGUMENTS_OFFSET; `kwnames` a tuple of str or a null handle.
inline nb::object vectorcall(nb::handle fn, PyObject* const* args, size_t nargsf, nb::handle kwnames = {}) {
    return checked(PyObject_Vectorcall(fn.ptr(), args, nargsf, kwnames.ptr()));
}
/// args[0].<name>(*args[1:n], ...) by the vectorcall protocol, as `vectorcall` takes its arguments.
inline nb::object vectorcall_method(nb::handle name, PyObject* const* args, size_t nargsf, nb::handle kwnames = {}) {
    return checked(PyObject_VectorcallMethod(name.ptr(), args, nargsf, kwnames.ptr()));
}

/// Holds a Python lock (an object with acquire() and release(), such as threading.RLock) for a scope. A failing
/// release() is reported as unraisable instead of thrown from the destructor.
class held_lock {
public:
    explicit held_lock(nb::handle lock);
    ~held_lock();
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;

private:
    nb::object lock_;
};

/// `first, second = value`, with the interpreter's errors: TypeError "cannot unpack non-iterable <type>
/// object", ValueError "too many values to unpack (expected 2)" and "not enough values to unpack (expected 2,
/// got <n>)". Iteration stops at the third item.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);
/// unpack_pair with the compiled-extension text for too few items: "need more than <n> value(s) to unpack"
/// ("value" alone when n is 1).
std::pair<nb::object, nb::object> unpack_pair_compiled(nb::handle value);

/// Untyped base of `kept`.
class kept_handle {
public:
    constexpr kept_handle() = default;
    /// Takes a reference to `value` for the life of the process.
    void set(nb::handle value) { ptr_ = value.inc_ref().ptr(); }
    PyObject* ptr() const {
        assert(ptr_ && "pyglue::kept read before it was set");
        return ptr_;
    }
    nb::handle handle() const { return ptr(); }
    operator nb::handle() const { return ptr(); }
    bool is_set() const { return ptr_ != nullptr; }
    template <typename... Args>
    nb::object operator()(Args&&... args) const {
        return handle()(std::forward<Args>(args)...);
    }

private:
    PyObject* ptr_ = nullptr;
};

/// An object taken at import and kept for the life of the process: a plain reference, never released,
/// because a nanobind object in a static would be released after the interpreter has gone. Declare it as
/// a static, set it in the module's init, read it anywhere:
///
///     pyglue::kept<nb::type_object> gate_class;           // file scope
///     gate_class = core.attr("Gate");                      // in NB_MODULE or a define_* function
///     nb::object g = gate_class(gate_type, targets);       // call it, or .get() for the typed object
template <typename T = nb::object>
class kept : public kept_handle {
public:
    constexpr kept() = default;
    kept& operator=(nb::handle value) {
        set(value);
        return *this;
    }
    /// The kept object as T (a new reference).
    T get() const { return nb::borrow<T>(handle()); }
};

/// This module, for names read from it at call time (flags, optional libraries, classes a caller may
/// replace), as a Python function reads its globals.
class module_ref {
public:
    constexpr module_ref() = default;
    void bind(nb::module_& m);
    nb::handle module() const { return module_; }
    /// The module's attribute `name` now; NameError "name '<name>' is not defined" if it has none.
    nb::object attr(const char* name) const;
    nb::object attr(const pyglue::name& name) const;

private:
    PyObject* module_ = nullptr;
    PyObject* dict_ = nullptr;
};

/// One name for `import_names`: re-exported, and kept in `into` when given.
struct imported_name {
    imported_name(const char* name) : name(name) {}
    imported_name(const char* name, kept_handle& into) : name(name), into(&into) {}
    const char* name;
    kept_handle* into = nullptr;
};

/// `from <module> import <names>` for an extension module: imports `module`, defines each name on `m`
/// (so the module re-exports it) and keeps those given a `kept`. Returns the imported module.
///
///     pyglue::import_names(m, "korvane.backends.backend_protocol",
///                          {{"QuantumBackend", quantum_backend}, {"ExecutionResult", execution_result}, "GateType"});
nb::module_ import_names(nb::module_& m, const char* module, std::initializer_list<imported_name> names);

// ---------------------------------------------------------------- imports

/// `importlib.import_module(name)`; raises the platform ImportError.
nb::object import(const char* module);

/// A built-in type as a handle, for annotations and instance tests (`builtin(&PyFloat_Type)`).
inline nb::handle builtin(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

/// `time.time()`, the function looked up on the `time` module at each call, so a patched clock takes effect.
double wall_time();
/// (wall_time() - start) * 1000: milliseconds since `start`, a wall_time() reading.
inline double elapsed_ms(double start) { return (wall_time() - start) * 1000; }
/// `time.time()` as a function of `module` reads it: its own global `time` looked up at each call, then that
/// object's `time`, so patching the module's `time` or `time.time` takes effect.
double wall_time(const module_ref& module);
/// The object wall_time() and wall_time(module) read as a float, as `time.time()` returned it (a patched
/// clock's value unchanged), for a reading a module stores or hands back.
nb::object wall_clock();
nb::object wall_clock(const module_ref& module);

/// Runs the interpreter's pending signal handlers, for a long loop that holds the GIL: the error a handler
/// raises (KeyboardInterrupt for Ctrl-C) propagates.
void check_signals();

/// `from <module> import <name>`, evaluated now: the module is imported (or found in sys.modules) and the
/// name read from it. The import's own error propagates (ModuleNotFoundError, also for a module hidden by
/// `sys.modules[module] = None`); a missing name raises ImportError "cannot import name '<name>' from
/// '<module>'", with `name` set as the statement sets it.
nb::object import_from(const char* module, const char* name);

/// `getattr(import(module), attr)`, resolved on first use and kept for the
/// life of the process (the module stays in sys.modules anyway).
class lazy_import {
public:
    constexpr lazy_import(const char* module, const char* attr) : module_(module), attr_(attr) {}
    nb::handle get() const;
    nb::handle operator*() const { return get(); }
    template <typename... Args>
    nb::object operator()(Args&&... args) const {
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

/// A `logging.getLogger(name)` handle; messages are passed pre-formatted (read as `text` reads them), so
/// callers check `enabled(level)` before building expensive text.
class logger {
public:
    static constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

    explicit logger(const char* name) : name_(name) {}
    bool enabled(int level) const;
    void log(int level, std::string_view msg) const;
    /// The line made of `parts` (strings, appended in order), logged at `level`; built only when it is enabled.
    template <typename... Parts>
        requires(sizeof...(Parts) > 1)
    void log(int level, const Parts&... parts) const {
        if (!enabled(level)) return;
        std::string line;
        (line.append(parts), ...);
        log(level, line);
    }
    void debug(std::string_view msg) const { log(DEBUG, msg); }
    void info(std::string_view msg) const { log(INFO, msg); }
    void warning(std::string_view msg) const { log(WARNING, msg); }
    void error(std::string_view msg) const { log(ERROR, msg); }
    nb::handle object() const;

private:
    const char* name_;
    mutable PyObject* obj_ = nullptr;
};

/// Pauses the cyclic garbage collector for a bulk build that creates many container objects and no
/// cycles, where each collection would walk every object built so far; restores the collector's state when
/// the scope ends, also on an exception.
class gc_pause {
public:
    gc_pause() : was_enabled_(PyGC_Disable() != 0) {}
    ~gc_pause() {
        if (was_enabled_) PyGC_Enable();
    }
    gc_pause(const gc_pause&) = delete;
    gc_pause& operator=(const gc_pause&) = delete;

private:
    bool was_enabled_;
};

// ------------------------------------------------------------------ text

// Text crosses as UTF-8 in which a lone surrogate U+DC80..U+DCFF stands for the one byte it escapes
// (Python's "surrogateescape"), so a file name with a byte that is not UTF-8 keeps that byte through a
// message built in C++: `str` and `repr` write it so, `text`, `raise`, `logger` and `print` read it so.
std::string str(nb::handle value);                       ///< str(value)
std::string repr(nb::handle value);                      ///< repr(value)
nb::str text(std::string_view utf8);                     ///< the str of such text
std::string float_repr(double value);                    ///< repr(float(value))
std::string format(nb::handle value, const char* spec);  ///< format(value, spec)
nb::str formatted(nb::handle value, nb::handle spec);    ///< format(value, spec) as its str (`spec` a str)
std::string format_float(double value, const char* spec);
/// Appends repr(float(value)) to `out` without a Python call (shortest round-trip digits laid out as
/// Python's repr lays them out); for hot loops that write many floats, such as JSON text.
void append_float_repr(std::string& out, double value);
std::string type_name(nb::handle value);  ///< type(value).__name__
/// The UTF-8 text of a str, valid while `text` lives: TypeError for a non-str, UnicodeEncodeError for a
/// lone surrogate.
std::string_view utf8(nb::handle text);

/// print(line): the built-in `print`, looked up in `builtins` at each call, so it writes to the current
/// `sys.stdout` (captured output, redirections) and a patched `print` takes effect; `line` is read as
/// `text` reads it.
void print(std::string_view line);

}  // namespace pyglue
