// pyglue/args.hpp: argument conversion with the system's TypeError text.
//
// An int argument takes an int unchanged and converts any other number by
// the int conversion (floats truncate toward zero); str, list and dict
// arguments take exactly that type; a float argument takes anything with a
// float conversion, a complex argument anything with a complex conversion.
// Failures raise
//   TypeError("Argument '<name>' has incorrect type (expected <type>, got <type>)").
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <complex>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>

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
/// complex(value) with the argument's TypeError naming `name` when `value` has no complex conversion.
std::complex<double> to_complex(nb::handle value, const char* name);
/// OverflowError("Argument '<name>' is out of range: <value>") for an int outside a C integer type.
[[noreturn]] void raise_arg_range(const char* name, int64_t value);

/// The checked conversion of a scalar that a caller gives (an argument, or an attribute a caller can set),
/// `name` naming it in the TypeError:
///   double                 float(value)
///   int64_t                int(value), as to_int; any other integer type the same, and OverflowError
///                          outside that type's range
///   bool                   the truth value
///   std::complex<double>   complex(value)
template <typename T>
T scalar(nb::handle value, const char* name) {
    if constexpr (std::same_as<T, double>) {
        return to_float(value, name);
    } else if constexpr (std::same_as<T, bool>) {
        return to_bool(value);
    } else if constexpr (std::same_as<T, std::complex<double>>) {
        return to_complex(value, name);
    } else if constexpr (std::integral<T>) {
        const int64_t v = to_int(value, name);
        if constexpr (!std::same_as<T, int64_t>) {
            if (!std::in_range<T>(v)) raise_arg_range(name, v);
        }
        return T(v);
    } else {
        static_assert(sizeof(T) == 0, "pyglue::scalar: float, int, bool or complex");
    }
}

nb::str expect_str(nb::handle value, const char* name);
nb::list expect_list(nb::handle value, const char* name);
nb::dict expect_dict(nb::handle value, const char* name);
/// A mapping argument that is a dict in all but name (a dict subclass such as Qiskit's Counts, as it is; any
/// other collections.abc.Mapping, copied into a dict); the argument TypeError (expected dict) otherwise.
nb::dict expect_mapping(nb::handle value, const char* name);
std::string to_string(nb::handle value, const char* name);  ///< exact str, as UTF-8

/// True for int/float/numpy real scalars that are not bool.
bool is_real_number(nb::handle value);

}  // namespace pyglue
