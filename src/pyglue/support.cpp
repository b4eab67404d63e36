// pyglue/support.cpp: errors, imports, optional libraries, logging and text formatting.
#include "pyglue/support.hpp"
#include "native/interrupt.hpp"
#include "native/linalg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace pyglue {

// ---------------------------------------------------------------- errors

void raise(PyObject* type, const std::string& msg) {
    // The text is built before any error is set, so a failure in text() propagates as its own
    // error.
    nb::str value = text(msg);
    PyErr_SetObject(type, value.ptr());
    throw nb::python_error();
}

void raise(PyObject* type, nb::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw nb::python_error();
}

void raise_exception(nb::handle exc) { raise((PyObject*) Py_TYPE(exc.ptr()), exc); }

/// Raises `exc` with the chain it holds: PyErr_Restore links nothing, where PyErr_SetObject would make the
/// exception the calling Python code is handling exc's __context__.
[[noreturn]] static void raise_as_chained(nb::handle exc) {
    // PyErr_Restore steals all three references. Type and value are borrowed here and need a new
    // one each; PyException_GetTraceback already returns a new one, or null when there is no
    // traceback.
    PyErr_Restore(Py_NewRef(Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()), PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

void raise_from(nb::handle exc, nb::handle cause) {
    // Without a cause this is a plain raise; raise_exception throws, so the lines below always
    // have a valid cause.
    if (!cause.is_valid()) raise_exception(exc);
    // Both setters steal a reference, so each gets its own. Setting the cause also sets
    // __suppress_context__, as `raise ... from` does, so a traceback shows the cause and not the
    // context.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    raise_as_chained(exc);
}

void raise_in_handler(nb::handle exc, nb::handle caught) {
    // Replaces whatever context `exc` already held, where chain_context keeps an existing one.
    PyException_SetContext(exc.ptr(), Py_NewRef(caught.ptr()));
    raise_as_chained(exc);
}

void chain_context(nb::handle exc, nb::handle caught) {
    // PyException_GetContext returns a new reference, dropped at once: an exception that already
    // has a context keeps it, and `caught` is linked only where there was none.
    if (PyObject* context = PyException_GetContext(exc.ptr()))
        Py_DECREF(context);
    else
        PyException_SetContext(exc.ptr(), Py_NewRef(caught.ptr()));
}

static PyObject* builtin_exception_type(nb::exception_type t) {
    switch (t) {
        case nb::exception_type::stop_iteration:
            return PyExc_StopIteration;
        case nb::exception_type::index_error:
            return PyExc_IndexError;
        case nb::exception_type::key_error:
            return PyExc_KeyError;
        case nb::exception_type::value_error:
            return PyExc_ValueError;
        case nb::exception_type::type_error:
            return PyExc_TypeError;
        case nb::exception_type::buffer_error:
            return PyExc_BufferError;
        case nb::exception_type::import_error:
            return PyExc_ImportError;
        case nb::exception_type::attribute_error:
            return PyExc_AttributeError;
        default:
            return PyExc_RuntimeError;
    }
}

// Call it only inside a catch block: the bare `throw` rethrows the exception being handled, and
// without one it ends the process. Handlers are tried from top to bottom, so a specific type must
// stand above its base; std::exception placed earlier would turn every standard error below it
// into RuntimeError.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const native::interrupted&) {
        // The interrupt check already set the interpreter's error (KeyboardInterrupt).
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const native::no_convergence& e) {
        // NumPy's own error for a solver that does not converge.
        PyObject* linalg = PyImport_ImportModule("numpy.linalg");
        // If the import or the attribute lookup fails, `type` is null and that failure's own error
        // stays set, so the caller still finds an error.
        PyObject* type = linalg ? PyObject_GetAttrString(linalg, "LinAlgError") : nullptr;
        Py_XDECREF(linalg);
        if (type) {
            PyErr_SetString(type, e.what());
            Py_DECREF(type);
        }
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(builtin_exception_type(e.type()), e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Returns a new reference as a bare pointer: the caller owns it and nothing here releases it.
PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

// ---------------------------------------------------------- module state

nb::object find_attr(nb::handle obj, nb::handle name) {
    // Only AttributeError counts as absent, and gives an invalid object rather than None, so an
    // attribute whose value is None can be told apart. An AttributeError raised inside a property
    // getter reads as absent too.
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

nb::object find_item(nb::handle dict, nb::handle key) {
    // The lookup gives null without an error for a missing key and null with one for a failure
    // such as an unhashable key. The first becomes an invalid object, the second throws.
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
}

bool contains(nb::handle container, nb::handle key) {
    // For a dict this tests the keys; -1 signals an error raised by the comparison or by the
    // container.
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

nb::list list_of(nb::handle iterable) {
    // Always a new list, even when given one, so changing the result leaves the argument alone.
    return nb::steal<nb::list>(checked(PySequence_List(iterable.ptr())).release());
}

nb::tuple tuple_of(nb::handle iterable) {
    // An exact tuple comes back as the same object, which is harmless since tuples do not change.
    return nb::steal<nb::tuple>(checked(PySequence_Tuple(iterable.ptr())).release());
}

nb::dict dict_copy(nb::handle dict) { return nb::steal<nb::dict>(checked(PyDict_Copy(dict.ptr())).release()); }

nb::dict dict_of(nb::handle mapping) {
    // Calls dict(mapping), so it also takes an iterable of pairs, where dict_copy needs a real
    // dict.
    return nb::steal<nb::dict>(checked(PyObject_CallOneArg((PyObject*) &PyDict_Type, mapping.ptr())).release());
}

// A negative index counts from the end, as in Python: -1 is the last item. An index out of range
// throws IndexError.
nb::object item(nb::handle seq, Py_ssize_t i) { return checked(PySequence_GetItem(seq.ptr(), i)); }

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

nb::object int_of_text(nb::handle text, int base) { return checked(PyLong_FromUnicodeObject(text.ptr(), base)); }

void generic_setattr(nb::handle obj, nb::handle name, nb::handle value) {
    // Does what object.__setattr__ does and bypasses an override on the type, so such an override
    // can store through this without calling itself.
    if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::dict generic_dict(nb::handle obj) {
    // Creates the instance's dict if it has none yet, where instance_dict only looks and may
    // return null.
    return nb::steal<nb::dict>(checked(PyObject_GenericGetDict(obj.ptr(), nullptr)).release());
}

nb::handle instance_dict(nb::handle obj) {
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    // The handle is borrowed from the object and must not outlive it.
    return dict ? *dict : nullptr;
}

nb::object apply(nb::handle fn, nb::handle args, nb::handle kwargs) {
    return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object apply_except(nb::handle expected, nb::handle fn, nb::handle args, nb::handle kwargs) {
    // The result of a successful call may be None; only a call that raised `expected` gives an
    // invalid object. Any other error propagates.
    if (PyObject* result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr())) return nb::steal(result);
    if (!PyErr_ExceptionMatches(expected.ptr())) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// If acquire raises, the constructor does not complete and the destructor does not run, so a lock
// that was not obtained is not released.
held_lock::held_lock(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire"_n)(); }

held_lock::~held_lock() {
    nb::error_scope unwinding;  // may run while an exception unwinds
    try {
        lock_.attr("release"_n)();
    } catch (nb::python_error& e) {
        // A destructor must not throw, so a failing release is reported through sys.unraisablehook
        // instead.
        e.discard_as_unraisable(lock_);
    }
}

namespace {

/// The two items of `value`; `too_few` raises for a count of 0 or 1.
std::pair<nb::object, nb::object> take_two(nb::handle value, void (*too_few)(size_t)) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + pyglue::type_name(value) + " object");
    }
    nb::object iter = nb::steal(it);
    nb::object items[2];
    size_t n = 0;
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        nb::object held = nb::steal(item);
        // The third item ends the loop by throwing, so an endless iterator is not drained; `held`
        // gives the item back as the stack unwinds.
        if (n == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items[n++] = std::move(held);
    }
    // Checked before the count, so an error raised halfway through the iteration is not reported
    // as too few values.
    if (PyErr_Occurred()) throw nb::python_error();
    // `too_few` must throw: if it returned, the pair would hold invalid objects.
    if (n < 2) too_few(n);
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    return take_two(value, [](size_t n) {
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    });
}

std::pair<nb::object, nb::object> unpack_pair_compiled(nb::handle value) {
    return take_two(value, [](size_t n) {
        // Same failure as in unpack_pair with other words: an empty iterable gives "need more than
        // 0 values to unpack", a single item "need more than 1 value to unpack".
        raise(PyExc_ValueError, "need more than " + std::to_string(n) + (n == 1 ? " value" : " values") + " to unpack");
    });
}

void module_ref::bind(nb::module_& m) {
    // The reference taken here keeps the module alive, and with it dict_, which PyModule_GetDict
    // only lends.
    module_ = m.inc_ref().ptr();
    dict_ = PyModule_GetDict(module_);
}

nb::object module_ref::attr(const char* name) const {
    assert(dict_ && "pyglue::module_ref read before bind()");
    // The module's dict is read on every call, so a global rebound later is seen. Builtins are not
    // searched, and this lookup reports a failure of its own as a missing name too.
    PyObject* v = PyDict_GetItemString(dict_, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object module_ref::attr(const pyglue::name& name) const {
    assert(dict_ && "pyglue::module_ref read before bind()");
    PyObject* v = PyDict_GetItemWithError(dict_, name.ptr());
    if (!v) {
        // Unlike the overload above, an error during the lookup propagates instead of turning into
        // NameError.
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::module_ import_names(nb::module_& m, const char* module, std::initializer_list<imported_name> names) {
    nb::module_ source = nb::module_::import_(module);
    for (const imported_name& n : names) {
        nb::object value = source.attr(n.name);
        // Names are set one by one: if a later one is missing from the source, the error
        // propagates and the earlier ones stay set.
        m.attr(n.name) = value;
        if (n.into) n.into->set(value);
    }
    return source;
}

// ---------------------------------------------------------------- imports

nb::object import(const char* module) { return nb::module_::import_(module); }

nb::object wall_clock() {
    static PyObject* time_module = nullptr;  // kept for the life of the process
    if (!time_module) time_module = checked(PyImport_ImportModule("time")).release().ptr();
    static const name time_name{"time"};
    // Only the module is cached. Its `time` function is looked up on each call, so a replacement
    // put there, by a test say, takes effect.
    nb::object clock = nb::handle(time_module).attr(time_name);
    return clock();
}

nb::object wall_clock(const module_ref& module) {
    static const name time_name{"time"};
    // Evaluates `time.time()` as code in that module would: the first lookup reads the module's
    // global `time`, the second the function on it.
    return module.attr(time_name).attr(time_name)();
}

/// float(now), with its own TypeError.
static double seconds_of(nb::handle now) {
    const double seconds = PyFloat_AsDouble(now.ptr());
    // -1.0 is both the error mark and a possible value, so the error indicator decides.
    if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return seconds;
}

double wall_time() { return seconds_of(wall_clock()); }

double wall_time(const module_ref& module) { return seconds_of(wall_clock(module)); }

nb::object import_from(const char* module, const char* name) {
    // For a dotted name this returns the submodule itself, not the top package.
    nb::object mod = checked(PyImport_ImportModule(module));
    nb::object value = find_attr(mod, nb::str(name));
    if (value.is_valid()) return value;
    const std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
    nb::object error = checked(PyObject_CallOneArg(PyExc_ImportError, nb::str(text.c_str()).ptr()));
    error.attr("name") = nb::str(module);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

nb::handle lazy_import::get() const {
    if (!cached_) {
        nb::object value = import(module_).attr(attr_);
        // Stored only after both the import and the attribute lookup succeeded, so a failed first
        // call leaves the cache empty and the next call tries again. The cache owns the reference;
        // callers get a borrowed handle.
        cached_ = value.release().ptr();
    }
    return cached_;
}

// ------------------------------------------------------ optional libraries

bool guarded_import(nb::module_& m, const char* module, const char* flag, const char* as) {
    const char* name = as ? as : module;
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) {
        // Only ImportError, which includes ModuleNotFoundError, means the library is absent.
        // Anything else raised while it loads propagates, and neither attribute is set.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        m.attr(name) = nb::none();
        m.attr(flag) = false;
        return false;
    }
    m.attr(name) = nb::steal(mod);
    m.attr(flag) = true;
    return true;
}

void require(nb::handle value, const char* hint) {
    // A truth test, so both the None and the False that guarded_import leaves for an absent
    // library raise.
    if (!nb::bool_(nb::borrow(value))) raise(PyExc_ImportError, hint);
}

// ---------------------------------------------------------------- logging

nb::handle logger::object() const {
    // The logging module is imported and the logger fetched on first use; the reference is then
    // kept and lent out.
    if (!obj_) obj_ = import("logging").attr("getLogger")(name_).release().ptr();
    return obj_;
}

bool logger::enabled(int level) const { return nb::cast<bool>(object().attr("isEnabledFor")(level)); }

void logger::log(int level, std::string_view msg) const {
    // Without arguments logging never %-formats the message.
    object().attr("log")(level, text(msg));
}

// ------------------------------------------------------------------ text

namespace {

std::string escaped_utf8(nb::handle text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return {data, size_t(size)};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();  // a lone surrogate: the byte it escapes
    // Writes U+DC80 to U+DCFF back as the single bytes 0x80 to 0xFF, so U+DCE9 becomes the byte
    // 0xE9 and text() is undone. A surrogate outside that range still raises.
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    return {PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr()))};
}

}  // namespace

std::string str(nb::handle value) { return escaped_utf8(nb::str(value)); }

std::string repr(nb::handle value) { return escaped_utf8(nb::repr(value)); }

nb::str text(std::string_view utf8) {
    // A byte that is not valid UTF-8 becomes a lone surrogate instead of an error: a stray 0xE9
    // turns into U+DCE9.
    return nb::steal<nb::str>(
        checked(PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t) utf8.size(), "surrogateescape")).release());
}

std::string float_repr(double value) {
    // The flag adds ".0" to whole numbers, so 3.0 gives "3.0" and not "3". The buffer belongs to
    // Python's allocator and must go back through PyMem_Free.
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw nb::python_error();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

void append_float_repr(std::string& out, double value) {
    // Handled apart because repr shows no sign for a NaN, and the digit parsing below needs a
    // finite number.
    if (std::isnan(value)) return void(out += "nan");
    if (std::isinf(value)) return void(out += value > 0 ? "inf" : "-inf");
    // to_chars gives the shortest digits that read back as `value`, the digits repr picks: [-]d[.ddd]e[+-]x.
    char buf[40];
    // The longest result has 24 characters, as in -1.7976931348623157e+308, so the buffer cannot
    // run out.
    char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    const char* p = buf;
    // Copying the sign first also keeps it for negative zero: "-0e+00" ends as "-0.0".
    if (*p == '-') out += *p++;
    const char* e = std::find(p, (const char*) end, 'e');
    std::string digits(1, *p);
    // p + 2 skips the first digit and the point, so "1.25e+02" leaves the digits "125".
    if (e - p > 1) digits.append(p + 2, e);
    int exponent = 0;
    // from_chars accepts a minus but no plus, so a plus is stepped over: "e+02" reads as 2, "e-05"
    // as -5.
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    int point = exponent + 1;  // digits before the decimal point
    int n = (int) digits.size();
    // 0.0001 has point -3 and stays positional, while 0.00001 has point -4 and becomes "1e-05". At
    // the other end 1e15 has point 16 and is written out, and 1e16 has point 17 and becomes
    // "1e+16".
    if (point <= -4 || point > 16) {  // repr's switch to exponent notation
        out += digits[0];
        if (n > 1) out.append(".").append(digits, 1);
        out += exponent < 0 ? "e-" : "e+";
        // repr writes at least two exponent digits.
        if (std::abs(exponent) < 10) out += '0';
        out += std::to_string(std::abs(exponent));
    } else if (point <= 0) {
        // 0.00125 has digits "125" and point -2, giving "0." then "00" then "125".
        out.append("0.").append((size_t) -point, '0').append(digits);
    } else if (point >= n) {
        // 1200.0 has digits "12" and point 4: two zeros fill up to the point, then ".0" marks it
        // as a float. Zero takes this path too.
        out.append(digits).append((size_t) (point - n), '0').append(".0");
    } else {
        // 125.5 has digits "1255" and point 3, so it splits into "125" and "5".
        out.append(digits, 0, (size_t) point).append(".").append(digits, (size_t) point);
    }
}

// The copy is needed: utf8 returns a view into the temporary str, which is gone at the end of this
// statement.
std::string format(nb::handle value, const char* spec) { return std::string(utf8(formatted(value, nb::str(spec)))); }

nb::str formatted(nb::handle value, nb::handle spec) {
    return nb::steal<nb::str>(checked(PyObject_Format(value.ptr(), spec.ptr())).release());
}

std::string format_float(double value, const char* spec) { return format(nb::float_(value), spec); }

std::string type_name(nb::handle value) {
    // The bare class name, without its module.
    return nb::cast<std::string>(nb::handle((PyObject*) Py_TYPE(value.ptr())).attr("__name__"));
}

std::string_view utf8(nb::handle text) {
    Py_ssize_t size = 0;
    // The view points into the UTF-8 copy that the str keeps for itself, so it is valid only while
    // `text` lives. A lone surrogate raises here, where str() and repr() above escape it.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return {data, size_t(size)};
}

void print(std::string_view line) {
    static const name print_name{"print"};
    nb::str out = text(line);
    // Looked up in the builtins on each call, so a replaced `print` is the one that runs. The
    // reference is borrowed, and a missing entry sets no error, hence the NameError.
    PyObject* fn = PyDict_GetItemWithError(PyEval_GetBuiltins(), print_name.ptr());
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
        throw nb::python_error();
    }
    checked(PyObject_CallOneArg(fn, out.ptr()));
}

}  // namespace pyglue
