// pyglue/arrays.hpp: native arrays as NumPy arrays and NumPy arrays as native spans, without copies.
#pragma once

#include "pyglue/export.hpp"

#include "native/buffer.hpp"
#include "native/gates.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// A buffer-protocol view of an object (PyObject_GetBuffer with `flags`, such as PyBUF_C_CONTIGUOUS |
/// PyBUF_WRITABLE), released when the view ends. Not movable: an exporter may point `shape` into the view.
class buffer_view {
public:
    buffer_view() = default;  ///< holds no view; see try_acquire
    /// The exporter's error (BufferError, TypeError, ValueError) propagates when it gives no view.
    buffer_view(nb::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) < 0) throw nb::python_error();
        held_ = true;
    }
    ~buffer_view() { release(); }
    buffer_view(const buffer_view&) = delete;
    buffer_view& operator=(const buffer_view&) = delete;

    /// Takes a view of `obj` in place of any held; false, with the exporter's error cleared, when it gives none.
    bool try_acquire(nb::handle obj, int flags) noexcept {
        release();
        held_ = PyObject_GetBuffer(obj.ptr(), &view_, flags) == 0;
        if (!held_) PyErr_Clear();
        return held_;
    }
    void release() noexcept {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    explicit operator bool() const { return held_; }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }
    void* data() const { return view_.buf; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

/// A complex128 NumPy array of `shape` that takes over `data`: no copy, freed with the array.
nb::object numpy_array(native::aligned_array<native::cplx>&& data, std::initializer_list<size_t> shape);

/// A 1-D float64 NumPy array that takes over `data`.
nb::object numpy_array(std::vector<double>&& data);

/// A 1-D int64 NumPy array holding `data` (values below 2^63: indices and counts).
nb::object numpy_array(std::vector<uint64_t>&& data);

/// numpy.zeros(shape, dtype=complex128) with its data pointer. NumPy checks the size before allocating, so a
/// request that cannot be met raises its ValueError or MemoryError before any work.
nb::object new_complex_array(std::initializer_list<size_t> shape, native::cplx*& data);

/// numpy.zeros(shape, dtype=float64) with its data pointer, checked as above.
nb::object new_real_array(std::initializer_list<size_t> shape, double*& data);

/// The data of `value` as a C-contiguous complex128 NumPy array: `value` itself when it is one, else
/// numpy.ascontiguousarray(value, dtype=complex128), whose errors propagate.
class complex_array {
public:
    explicit complex_array(nb::handle value);

    nb::handle object() const { return array_; }
    size_t ndim() const { return shape_.size(); }
    size_t shape(size_t axis) const { return shape_[axis]; }
    size_t size() const { return size_; }
    std::span<const native::cplx> data() const { return {data_, size_}; }

private:
    nb::object array_;
    const native::cplx* data_ = nullptr;
    size_t size_ = 0;
    std::vector<size_t> shape_;
};

/// float(numpy.real(numpy.trace(numpy.matmul(a, b)))): Re tr(a b) as NumPy computes it, its errors included
/// (shapes that do not fit).
double real_trace_of_product(nb::handle a, nb::handle b);

/// Raises numpy.linalg.LinAlgError(text).
[[noreturn]] void raise_linalg_error(const std::string& text);

/// `value` as a complex_array holding one square matrix; LinAlgError with NumPy's texts for fewer than two
/// dimensions, more than two, or a matrix that is not square (the checks of numpy.linalg's solvers).
complex_array square_complex_matrix(nb::handle value);
/// A C-contiguous float64 NumPy array (an ndarray or subclass) in native byte order, read in place through
/// the buffer protocol; `ok()` is false for anything else (other dtypes, strided views, non-arrays), and the
/// caller then takes NumPy's path.
class f64_view {
public:
    explicit f64_view(nb::handle obj, bool writable = false);

    bool ok() const { return ok_; }
    size_t ndim() const { return shape_.size(); }
    size_t shape(size_t axis) const { return shape_[axis]; }
    const std::vector<size_t>& shape() const { return shape_; }
    size_t size() const { return size_; }
    const double* data() const { return data_; }
    double* mutable_data() const { return data_; }

private:
    buffer_view view_;
    bool ok_ = false;
    double* data_ = nullptr;
    size_t size_ = 0;
    std::vector<size_t> shape_;
};

/// A new uninitialised float64 NumPy array of `shape` (numpy.empty), with its data pointer.
nb::object new_f64(const std::vector<size_t>& shape, double*& data);

}  // namespace pyglue
