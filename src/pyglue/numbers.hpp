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

nb::object add(nb::handle a, nb::handle b);           ///< a + b
nb::object subtract(nb::handle a, nb::handle b);      ///< a - b
nb::object multiply(nb::handle a, nb::handle b);      ///< a * b
nb::object true_divide(nb::handle a, nb::handle b);   ///< a / b
nb::object floor_divide(nb::handle a, nb::handle b);  ///< a // b
nb::object remainder(nb::handle a, nb::handle b);     ///< a % b
nb::object power(nb::handle a, nb::handle b);         ///< a ** b
nb::object matmul(nb::handle a, nb::handle b);        ///< a @ b
nb::object negative(nb::handle a);                    ///< -a
nb::object absolute(nb::handle a);                    ///< abs(a)
nb::int_ index(nb::handle a);                         ///< operator.index(a)
/// operator.index(a) as a Py_ssize_t, as sequence indexing reads it: `overflow` (an exception class, such as
/// PyExc_IndexError) raised past the range, "cannot fit 'int' into an index-sized integer".
Py_ssize_t index_ssize(nb::handle a, PyObject* overflow);
/// len(range(stop)): operator.index(stop), OverflowError "Python int too large to convert to C ssize_t" past the
/// Py_ssize_t range, 0 for a negative stop.
Py_ssize_t range_length(nb::handle stop);
/// `a <op> b` for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE, as the object the comparison returns
/// (an array for arrays).
nb::object rich_compare(nb::handle a, nb::handle b, int op);
/// bool(a <op> b), as `if a <op> b:` evaluates it, for an operator chosen at run time: equality reads as
/// nanobind's a.equal(b) and a.not_equal(b), orderings as the four below.
bool compare(nb::handle a, nb::handle b, int op);
bool less(nb::handle a, nb::handle b);           ///< a < b
bool less_equal(nb::handle a, nb::handle b);     ///< a <= b
bool greater(nb::handle a, nb::handle b);        ///< a > b
bool greater_equal(nb::handle a, nb::handle b);  ///< a >= b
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
