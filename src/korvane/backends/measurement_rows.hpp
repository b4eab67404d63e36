// korvane/backends/measurement_rows.hpp: counting measurement rows into outcome counts and probabilities,
// shared by the Cirq adapter (cirq_ionq_bridge) and the standalone IonQ backend (ionq_device).
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstdint>

namespace nb = nanobind;

namespace korvane::backends {

/// Counts measurement rows (a 2-D array or a list of rows; an empty list or 1-D empty array has none): each
/// row's entries, as integers in decimal, joined form its key. Keys go into `counts` and `probabilities` in
/// order of first occurrence; a probability is a count over `total_shots`. Integer and boolean arrays are
/// read as they are and other values converted with int(); rows are tallied with the GIL released. Rows with
/// `total_shots` 0 raise ZeroDivisionError, data of another dimension TypeError.
void count_rows(nb::handle data, int64_t total_shots, nb::dict& counts, nb::dict& probabilities);

}  // namespace korvane::backends
