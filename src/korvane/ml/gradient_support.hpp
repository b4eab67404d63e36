// Shared by the gradient estimator modules: arithmetic on Python objects through the number protocol (loss
// values keep their own type and errors) and the wall clock as `time.time()` reads it.
#pragma once

#include "pyglue/pyglue.hpp"

namespace korvane::ml {

namespace nb = nanobind;

nb::object add(nb::handle a, nb::handle b);       ///< a + b
nb::object subtract(nb::handle a, nb::handle b);  ///< a - b
nb::object multiply(nb::handle a, nb::handle b);  ///< a * b
nb::object divide(nb::handle a, nb::handle b);    ///< a / b (true division)
double wall_clock();                              ///< time.time() (resolved on first use)
double elapsed_ms(double start);                  ///< (time.time() - start) * 1000

}  // namespace korvane::ml
