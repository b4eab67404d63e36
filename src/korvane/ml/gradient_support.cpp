/*
 * Leaves operand handling to CPython, so an operator's result may be any Python object, and takes
 * elapsed time from two readings of one clock.
 */
#include "korvane/ml/gradient_support.hpp"

namespace korvane::ml {

namespace {
const pyglue::lazy_import time_module("time", "time");
}

nb::object add(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object subtract(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object multiply(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object divide(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
double wall_clock() { return pyglue::to_float(time_module()); }
// start is in seconds: 10.0 read at 10.25 gives 250. A clock set back gives a negative result.
double elapsed_ms(double start) { return (wall_clock() - start) * 1000; }

}  // namespace korvane::ml
