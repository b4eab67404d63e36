// pyglue/numbers.hpp: Python arithmetic, comparison and slicing on objects, with the runtime's semantics.
//
// For values whose Python behaviour must hold exactly: ints of any size, int * float truncated by int(),
// comparisons that raise for incomparable operands, and slices with negative or oversized bounds.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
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
/// The monotonic clock that time.perf_counter reads (CLOCK_MONOTONIC), in nanoseconds; inline, for timing
/// loops that read it around every item.
inline int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
/// The difference of two monotonic_ns readings in seconds.
inline double seconds_between(int64_t start_ns, int64_t end_ns) { return double(end_ns - start_ns) * 1e-9; }
/// Positions of `keys` in the order of Python's `sorted(range(n), key=keys.__getitem__, reverse=True)`: a
/// stable descending sort (equal keys keep their order). Plain floats without NaN are ranked natively;
/// anything else, NaN included, by Python's own list.sort, whose errors propagate.
std::vector<size_t> stable_descending_order(nb::list keys);
/// float(x) of each item of a sequence, with CPython's TypeError for an item that is no real number.
std::vector<double> floats_of(nb::handle seq);

}  // namespace pyglue

namespace pyglue PYGLUE_EXPORT {

/// The mean over parameters of |mean| / (std + 1e-8) of gradients stacked along the first axis (population
/// std), computed by NumPy itself so the figures agree with NumPy's reduction order: the signal-to-noise
/// ratio of a window of gradients. `gradients` is a sequence of equally shaped arrays or scalars.
double gradient_snr(nb::handle gradients);

}  // namespace pyglue
