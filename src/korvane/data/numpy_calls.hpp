// korvane/data/numpy_calls: what the data modules share: small helpers for the NumPy calls they make (the
// float64 views of their C++ passes come from pyglue/arrays.hpp).
#pragma once

#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace korvane::data {

namespace nb = nanobind;

using pyglue::f64_view;
using pyglue::new_f64;

/// data.ndim as an int64 (pyglue::scalar's errors, naming "ndim").
int64_t ndim_of(nb::handle data);

/// A new list of `items`.
nb::list list_of(std::initializer_list<nb::handle> items);

}  // namespace korvane::data
