/*
 * Runs arithmetic, comparison and slicing through CPython's object protocol, so overloaded
 * operators, ints of any size and Python's own errors come out as they would in Python code. Calls
 * that hand back an object pass through checked, while calls that hand back a C number test for a
 * pending Python error and throw nb::python_error. The two functions at the end turn Python
 * sequences into C++ vectors, and the sort among them ranks plain floats natively before it falls
 * back to Python's list.sort.
 */
#include "pyglue/numbers.hpp"

#include "pyglue/support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

namespace pyglue {

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object subtract(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object multiply(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object true_divide(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object floor_divide(nb::handle a, nb::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
nb::object remainder(nb::handle a, nb::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
// Py_None as the third argument means no modulus, as in the two-argument pow().
nb::object power(nb::handle a, nb::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
nb::object matmul(nb::handle a, nb::handle b) { return checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
nb::object negative(nb::handle a) { return checked(PyNumber_Negative(a.ptr())); }
nb::object absolute(nb::handle a) { return checked(PyNumber_Absolute(a.ptr())); }
nb::int_ index(nb::handle a) { return nb::steal<nb::int_>(checked(PyNumber_Index(a.ptr())).release()); }

Py_ssize_t index_ssize(nb::handle a, PyObject* overflow) {
    const Py_ssize_t i = PyNumber_AsSsize_t(a.ptr(), overflow);
    // -1 is also a valid index, so it counts as a failure only when a Python error is pending.
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    return i;
}

Py_ssize_t range_length(nb::handle stop) {
    const Py_ssize_t n = PyLong_AsSsize_t(index(stop).ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n > 0 ? n : 0;
}

nb::object rich_compare(nb::handle a, nb::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
bool less_equal(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }
bool greater(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }
bool greater_equal(nb::handle a, nb::handle b) { return compare(a, b, Py_GE); }

nb::int_ int_of(double value) { return nb::steal<nb::int_>(checked(PyLong_FromDouble(value)).release()); }

nb::object slice(nb::handle seq, nb::handle start, nb::handle stop) {
    // The null step stands for None, which slices as step 1.
    nb::object s = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return checked(PyObject_GetItem(seq.ptr(), s.ptr()));
}

std::vector<size_t> stable_descending_order(nb::list keys) {
    const size_t n = nb::len(keys);
    std::vector<double> values(n);
    bool native = true;
    for (size_t i = 0; i < n && native; ++i) {
        PyObject* k = PyList_GET_ITEM(keys.ptr(), (Py_ssize_t) i);
        // A float subclass may define its own ordering, hence the exact type check. NaN would
        // break the strict ordering that std::stable_sort requires. The first key that fails ends
        // the loop, and the partly filled values are then ignored.
        native = PyFloat_CheckExact(k) && !std::isnan(values[i] = PyFloat_AS_DOUBLE(k));
    }
    std::vector<size_t> order(n);
    if (native) {
        std::iota(order.begin(), order.end(), size_t(0));
        // Comparing with > sorts downwards and leaves equal keys in place: keys 1.0, 3.0, 1.0 give
        // the order 1, 0, 2.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] > values[b]; });
        return order;
    }
    nb::object positions = checked(PyObject_CallOneArg((PyObject*) &PyRange_Type, nb::int_(n).ptr()));
    nb::list ranked = nb::steal<nb::list>(checked(PySequence_List(positions.ptr())).release());
    // list.sort with reverse=True keeps equal items in their original order, so both paths agree
    // on ties.
    ranked.attr("sort")(nb::arg("key") = keys.attr("__getitem__"), nb::arg("reverse") = true);
    for (size_t i = 0; i < n; ++i) order[i] = nb::cast<size_t>(ranked[i]);
    return order;
}

std::vector<double> floats_of(nb::handle seq) {
    // A list or tuple comes back as itself and another iterable as a new list; fast must outlive
    // items, which points into its storage.
    nb::object fast = checked(PySequence_Fast(seq.ptr(), "expected a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<double> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        double d = PyFloat_AsDouble(items[i]);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out[static_cast<size_t>(i)] = d;
    }
    return out;
}

}  // namespace pyglue
