// pyglue/args.cpp: argument conversion with the system's TypeError text.
#include "pyglue/args.hpp"
#include "pyglue/support.hpp"

namespace pyglue {

void raise_arg_type(const char* name, const char* expected, nb::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 Py_TYPE(got.ptr())->tp_name);
    throw nb::python_error();
}

// Looks only at the type's number slots. A str has neither, which matters because PyNumber_Long
// would parse one.
static bool has_int_conversion(PyObject* v) {
    PyNumberMethods* nm = Py_TYPE(v)->tp_as_number;
    return nm && (nm->nb_int || nm->nb_index);
}

// An exact int is returned as the same object. Other values go through PyNumber_Long, so True
// becomes 1 and 2.7 becomes 2, while "12" is refused with the TypeError.
nb::int_ to_int_object(nb::handle value, const char* name) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return nb::borrow<nb::int_>(value);
    if (!PyLong_Check(v) && !has_int_conversion(v)) raise_arg_type(name, "int", value);
    PyObject* out = PyNumber_Long(v);
    if (!out) throw nb::python_error();
    return nb::steal<nb::int_>(out);
}

int64_t to_int(nb::handle value, const char* name) {
    PyObject* v = value.ptr();
    long long out;
    if (PyLong_CheckExact(v)) {
        out = PyLong_AsLongLong(v);
    } else {
        // `i` owns the converted object while its value is read.
        nb::int_ i = to_int_object(value, name);
        out = PyLong_AsLongLong(i.ptr());
    }
    // -1 is also a valid result, so only a pending Python error tells failure apart. An integer
    // beyond 64 bits ends here with OverflowError.
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return out;
}

// PyNumber_Index accepts only types with __index__, so a float such as 2.0 raises TypeError here,
// where to_int() would truncate it.
int64_t to_index(PyObject* value) {
    long long out;
    if (PyLong_CheckExact(value)) {
        out = PyLong_AsLongLong(value);
    } else {
        nb::object i = nb::steal(PyNumber_Index(value));
        if (!i.is_valid()) throw nb::python_error();
        out = PyLong_AsLongLong(i.ptr());
    }
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Overflow is reported through the flag and not as a Python error, so 2**70 gives INT64_MAX and
// -2**70 gives INT64_MIN.
int64_t saturated(nb::handle integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : v;
}

int64_t to_saturated_int(nb::handle value, const char* name) { return saturated(to_int_object(value, name)); }

double to_float(nb::handle value) {
    double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return out;
}

double to_float(nb::handle value, const char* name) {
    double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        // Only a TypeError is reworded to name the argument. Others, such as the OverflowError for
        // an int too large for a double, reach the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise_arg_type(name, "float", value);
    }
    return out;
}

bool to_bool(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    // A negative result means the truth test itself raised, for example in the object's __bool__.
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

std::complex<double> to_complex(nb::handle value, const char* name) {
    const Py_complex out = PyComplex_AsCComplex(value.ptr());
    // On failure the real part is -1.0, which a valid number can also have, hence the second test.
    if (out.real == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise_arg_type(name, "complex", value);
    }
    return {out.real, out.imag};
}

void raise_arg_range(const char* name, int64_t value) {
    PyErr_Format(PyExc_OverflowError, "Argument '%.200s' is out of range: %lld", name, (long long) value);
    throw nb::python_error();
}

nb::str expect_str(nb::handle value, const char* name) {
    // The check is exact, so subclasses of str are refused too; expect_list() and expect_dict() do
    // the same for their types.
    if (!PyUnicode_CheckExact(value.ptr())) raise_arg_type(name, "str", value);
    return nb::borrow<nb::str>(value);
}

nb::list expect_list(nb::handle value, const char* name) {
    if (!PyList_CheckExact(value.ptr())) raise_arg_type(name, "list", value);
    return nb::borrow<nb::list>(value);
}

nb::dict expect_dict(nb::handle value, const char* name) {
    if (!PyDict_CheckExact(value.ptr())) raise_arg_type(name, "dict", value);
    return nb::borrow<nb::dict>(value);
}

nb::dict expect_mapping(nb::handle value, const char* name) {
    // A dict or a subclass of it is returned as the same object, so changes to the result reach
    // the caller's dict.
    if (PyDict_Check(value.ptr())) return nb::borrow<nb::dict>(value);
    static kept<> mapping;
    if (!mapping.is_set()) mapping = import("collections.abc").attr("Mapping");
    if (!nb::isinstance(value, mapping)) raise_arg_type(name, "dict", value);
    return dict_of(value);
}

std::string to_string(nb::handle value, const char* name) {
    Py_ssize_t size;
    // The buffer belongs to the str object, which the caller's `value` keeps alive until the copy
    // below. Passing the size keeps embedded null characters.
    const char* data = PyUnicode_AsUTF8AndSize(expect_str(value, name).ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, (size_t) size);
}

bool is_real_number(nb::handle value) {
    PyObject* v = value.ptr();
    // bool is a subclass of int, so it has to be ruled out before the int test accepts it.
    if (PyBool_Check(v)) return false;
    // The common types are settled here without importing numbers.Real.
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    static lazy_import real("numbers", "Real");
    int ok = PyObject_IsInstance(v, real.get().ptr());
    if (ok < 0) throw nb::python_error();
    return ok && !PyObject_IsInstance(v, (PyObject*) &PyBool_Type);
}

}  // namespace pyglue
