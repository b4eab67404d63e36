// korvane/data/array_support: see array_support.hpp.
#include "korvane/data/array_support.hpp"

namespace korvane::data {

f64_view::f64_view(nb::handle obj, bool writable) {
    // Only real ndarrays: other buffer exporters (memoryview, array.array) keep NumPy's own semantics.
    static const pyglue::lazy_import ndarray("numpy", "ndarray");
    if (!PyObject_TypeCheck(obj.ptr(), (PyTypeObject*) ndarray.get().ptr())) return;
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
        PyErr_Clear();
        return;
    }
    held_ = true;
    if (view_.itemsize != sizeof(double) || !view_.format || (view_.format[0] != 'd' && view_.format[0] != '=') ||
        (view_.format[0] == '=' && view_.format[1] != 'd') || view_.format[view_.format[0] == '=' ? 2 : 1] != '\0')
        return;
    size_ = 1;
    for (int i = 0; i < view_.ndim; ++i) {
        shape_.push_back(size_t(view_.shape[i]));
        size_ *= size_t(view_.shape[i]);
    }
    data_ = static_cast<double*>(view_.buf);
    ok_ = true;
}

f64_view::~f64_view() {
    if (held_) PyBuffer_Release(&view_);
}

nb::object new_f64(const std::vector<size_t>& shape, double*& data) {
    static const pyglue::lazy_import empty("numpy", "empty");
    nb::list dims;
    for (size_t s : shape) dims.append(nb::int_(s));
    nb::object out = empty(nb::tuple(dims));
    f64_view view(out, true);
    data = view.mutable_data();
    return out;
}

nb::object eq(nb::handle a, nb::handle b) { return pyglue::checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle item : items) out.append(item);
    return out;
}

}  // namespace korvane::data
