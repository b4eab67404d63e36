// korvane/data/array_support: what the data modules share: float64 arrays read and written in place for their
// C++ passes, and small helpers for the NumPy calls they make.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace korvane::data {

namespace nb = nanobind;

/// A C-contiguous float64 array in native byte order, read in place through the buffer protocol; `ok()` is
/// false for anything else (other dtypes, strided views, non-arrays), and the caller then takes NumPy's path.
class f64_view {
public:
    explicit f64_view(nb::handle obj, bool writable = false);
    ~f64_view();
    f64_view(const f64_view&) = delete;
    f64_view& operator=(const f64_view&) = delete;

    bool ok() const { return ok_; }
    size_t ndim() const { return shape_.size(); }
    size_t shape(size_t axis) const { return shape_[axis]; }
    size_t size() const { return size_; }
    const double* data() const { return data_; }
    double* mutable_data() const { return data_; }

private:
    Py_buffer view_{};
    bool held_ = false, ok_ = false;
    double* data_ = nullptr;
    size_t size_ = 0;
    std::vector<size_t> shape_;
};

/// A new uninitialised float64 NumPy array of `shape` (numpy.empty), with its data pointer.
nb::object new_f64(const std::vector<size_t>& shape, double*& data);


/// a == b (elementwise for arrays).
nb::object eq(nb::handle a, nb::handle b);

/// A new list of `items`.
nb::list list_of(std::initializer_list<nb::handle> items);

}  // namespace korvane::data
