// pyglue/statements.cpp: `from m import n` and two-value unpacking.
#include "pyglue/statements.hpp"

#include "pyglue/support.hpp"

#include <string>

namespace pyglue PYGLUE_EXPORT {

// Only a name that find_attr reports as absent becomes the ImportError; another error raised by
// the lookup propagates unchanged.
nb::object import_from(const char* module, const char* name) {
    nb::object mod = checked(PyImport_ImportModule(module));
    nb::object value = find_attr(mod, nb::str(name));
    if (value.is_valid()) return value;
    const std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
    // The exception is built as an instance first, because `name` has to be set on it before it is
    // raised.
    nb::object error = checked(PyObject_CallOneArg(PyExc_ImportError, nb::str(text.c_str()).ptr()));
    error.attr("name") = nb::str(module);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    PyObject* iter = PyObject_GetIter(value.ptr());
    if (!iter) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + pyglue::type_name(value) + " object");
    }
    nb::object it = nb::steal(iter);
    nb::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            // `i` counts the values already taken: an empty iterable reports 0, a one-item
            // iterable reports 1.
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        values[i] = nb::steal(next);
    }
    // A third step is the only way to see a surplus value, and it reads no further, so an endless
    // iterator fails here too.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // Null from PyIter_Next means either the end or an error, so the end must be confirmed before
    // returning.
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(values[0]), std::move(values[1])};
}

}  // namespace pyglue
