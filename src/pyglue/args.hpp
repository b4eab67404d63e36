// pyglue/args.hpp: argument conversion with the system's TypeError text.
//
// An int argument takes an int unchanged and converts any other number by
// the int conversion (floats truncate toward zero); str, list and dict
// arguments take exactly that type; a float argument takes anything with a
// float conversion. Failures raise
//   TypeError("Argument '<name>' has incorrect type (expected <type>, got <type>)").
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

[[noreturn]] void raise_arg_type(const char* name, const char* expected, nb::handle got);

nb::int_ to_int_object(nb::handle value, const char* name);  ///< int(value), unbounded
int64_t to_int(nb::handle value, const char* name);          ///< int(value); OverflowError past 64 bits
/// The value of an int, saturated to the int64 range (an error of a non-int propagates).
int64_t saturated(nb::handle integer);
/// int(value) with the argument's TypeError, saturated to the int64 range, so that a huge index fails its
/// range check like any other out-of-range index.
int64_t to_saturated_int(nb::handle value, const char* name);
/// A typed parameter (pyglue/function.hpp) converted by to_saturated_int, for counts and indices whose range
/// check follows: `int64_t` would raise OverflowError for a huge value instead.
struct saturated_int {
    int64_t value;
    operator int64_t() const { return value; }
};
/// operator.index(value) (no truncation of floats); OverflowError past 64 bits, its own TypeError otherwise.
int64_t to_index(PyObject* value);
/// float(value) with the argument's TypeError naming `name` when `value` has no float conversion.
double to_float(nb::handle value, const char* name);
/// float(value) with CPython's own TypeError ("must be real number, not str").
double to_float(nb::handle value);
bool to_bool(nb::handle value);  ///< truth value

nb::str expect_str(nb::handle value, const char* name);
nb::list expect_list(nb::handle value, const char* name);
nb::dict expect_dict(nb::handle value, const char* name);
std::string to_string(nb::handle value, const char* name);   ///< exact str, as UTF-8

/// True for int/float/numpy real scalars that are not bool.
bool is_real_number(nb::handle value);

}  // namespace pyglue
