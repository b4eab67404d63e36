// pyglue/arrays.cpp: native arrays as NumPy arrays and NumPy arrays as native spans.
#include "pyglue/arrays.hpp"
#include "pyglue/args.hpp"
#include "pyglue/support.hpp"

#include <nanobind/ndarray.h>

namespace pyglue {

// The buffer leaves data before the capsule is made, and from then on the capsule frees it. The
// array holds the capsule as its owner, so NumPy views of the array keep the buffer alive too.
nb::object numpy_array(native::aligned_array<native::cplx>&& data, std::initializer_list<size_t> shape) {
    native::cplx* p = data.release();
    nb::capsule owner(p, [](void* q) noexcept { native::aligned_array<native::cplx>::free(q); });
    return nb::ndarray<nb::numpy, native::cplx>(p, shape, owner).cast();
}

template <class T>
static nb::object vector_array(std::vector<T>&& data) {
    // The vector itself moves to the heap, because its buffer can be freed only through it; the
    // capsule deletes the vector, not the pointer handed to NumPy.
    auto* held = new std::vector<T>(std::move(data));
    nb::capsule owner(held, [](void* q) noexcept { delete static_cast<std::vector<T>*>(q); });
    return nb::ndarray<nb::numpy, T>(held->data(), {held->size()}, owner).cast();
}

nb::object numpy_array(std::vector<double>&& data) { return vector_array(std::move(data)); }

nb::object numpy_array(std::vector<uint64_t>&& data) {
    // Same bits as int64 for every value below 2^63: sample indices and counts.
    std::vector<int64_t> out(data.begin(), data.end());
    return vector_array(std::move(out));
}

template <class T>
static nb::object zeros(std::initializer_list<size_t> shape, const char* dtype, T*& data) {
    static lazy_import numpy_zeros("numpy", "zeros");
    nb::list dims;
    for (size_t extent : shape) dims.append(extent);
    nb::object array = numpy_zeros(nb::tuple(dims), nb::arg("dtype") = dtype);
    // The ndarray temporary ends with this statement; data points into the memory of array, so it
    // is valid only while the returned object lives. T and dtype must name the same type for the
    // cast to find that memory.
    data = nb::cast<nb::ndarray<T, nb::c_contig, nb::device::cpu>>(array).data();
    return array;
}

nb::object new_complex_array(std::initializer_list<size_t> shape, native::cplx*& data) {
    return zeros(shape, "complex128", data);
}

nb::object new_real_array(std::initializer_list<size_t> shape, double*& data) { return zeros(shape, "float64", data); }

complex_array::complex_array(nb::handle value) {
    static lazy_import contiguous("numpy", "ascontiguousarray");
    static lazy_import complex128("numpy", "complex128");
    using view = nb::ndarray<const native::cplx, nb::c_contig, nb::device::cpu>;
    view v;
    // With conversion off, a real array, a strided array or a list fails here without a hidden
    // copy and goes to NumPy. ascontiguousarray gives at least one dimension, so the number 3 gets
    // shape (1,).
    if (!nb::try_cast(value, v, false)) {
        array_ = contiguous(value, nb::arg("dtype") = complex128.get());
        v = nb::cast<view>(array_);
    } else {
        array_ = nb::borrow(value);
    }
    data_ = v.data();
    size_ = v.size();
    for (size_t i = 0; i < v.ndim(); ++i) shape_.push_back(v.shape(i));
}

double real_trace_of_product(nb::handle a, nb::handle b) {
    static lazy_import matmul("numpy", "matmul"), trace("numpy", "trace"), real("numpy", "real");
    return to_float(real(trace(matmul(a, b))));
}

void raise_linalg_error(const std::string& text) {
    static lazy_import error("numpy.linalg", "LinAlgError");
    PyErr_SetString(error.get().ptr(), text.c_str());
    throw nb::python_error();
}

complex_array square_complex_matrix(nb::handle value) {
    complex_array a(value);
    if (a.ndim() < 2)
        raise_linalg_error(std::to_string(a.ndim()) +
                           "-dimensional array given. Array must be at least two-dimensional");
    // At least two dimensions are certain here, so shape(0) and shape(1) exist; shape() does no
    // bounds check.
    if (a.ndim() > 2 || a.shape(0) != a.shape(1)) raise_linalg_error("Last 2 dimensions of the array must be square");
    return a;
}

f64_view::f64_view(nb::handle obj, bool writable) {
    // Only real ndarrays: other buffer exporters (memoryview, array.array) keep NumPy's own semantics.
    static const lazy_import ndarray("numpy", "ndarray");
    if (!PyObject_TypeCheck(obj.ptr(), (PyTypeObject*) ndarray.get().ptr())) return;
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (!view_.try_acquire(obj, flags)) return;
    // Exactly "d" or "=d" passes; "<d", ">d" and "dd" do not. The tests run left to right, so no
    // character past the terminator is read.
    if (view_->itemsize != sizeof(double) || !view_->format || (view_->format[0] != 'd' && view_->format[0] != '=') ||
        (view_->format[0] == '=' && view_->format[1] != 'd') || view_->format[view_->format[0] == '=' ? 2 : 1] != '\0')
        return;
    // Starting at 1 gives a 0-d array one element; a zero extent makes the product 0.
    size_ = 1;
    for (int i = 0; i < view_->ndim; ++i) {
        shape_.push_back(size_t(view_->shape[i]));
        size_ *= size_t(view_->shape[i]);
    }
    data_ = static_cast<double*>(view_->buf);
    ok_ = true;
}

nb::object new_f64(const std::vector<size_t>& shape, double*& data) {
    static const lazy_import empty("numpy", "empty");
    nb::list dims;
    for (size_t s : shape) dims.append(nb::int_(s));
    nb::object out = empty(nb::tuple(dims));
    // numpy.empty makes float64 in C order by default, which f64_view accepts. The view is
    // released on return, and data stays valid while the returned array lives.
    f64_view view(out, true);
    data = view.mutable_data();
    return out;
}

}  // namespace pyglue
