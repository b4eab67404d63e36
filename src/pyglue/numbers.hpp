// pyglue/numbers.hpp: Python arithmetic, comparison and slicing on objects, with the runtime's semantics.
//
// For values whose Python behaviour must hold exactly: ints of any size, int * float truncated by int(),
// comparisons that raise for incomparable operands, and slices with negative or oversized bounds.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <span>
#include <vector>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

nb::object add(nb::handle a, nb::handle b);       ///< a + b
nb::object subtract(nb::handle a, nb::handle b);  ///< a - b
nb::object multiply(nb::handle a, nb::handle b);  ///< a * b
nb::object true_divide(nb::handle a, nb::handle b);  ///< a / b
bool less(nb::handle a, nb::handle b);             ///< a < b
bool greater(nb::handle a, nb::handle b);          ///< a > b
/// int(value) for a double: exact at any size; ValueError for NaN, OverflowError for an infinity.
nb::int_ int_of(double value);
/// seq[start:stop] with Python's slice semantics (None for an open bound).
nb::object slice(nb::handle seq, nb::handle start, nb::handle stop);
/// float(x) of each item of a sequence, with CPython's TypeError for an item that is no real number.
std::vector<double> floats_of(nb::handle seq);

}  // namespace pyglue

namespace pyglue PYGLUE_EXPORT {

/// The mean over parameters of |mean| / (std + 1e-8) of gradients stacked along the first axis (population
/// std), computed by NumPy itself so the figures agree with NumPy's reduction order: the signal-to-noise
/// ratio of a window of gradients. `gradients` is a sequence of equally shaped arrays or scalars.
double gradient_snr(nb::handle gradients);

}  // namespace pyglue
