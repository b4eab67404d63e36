// korvane/analysis/gate_qubits: the qubits of a loaded gate view as integers, shared by the circuit analysers.
#pragma once

#include "model/gate_views.hpp"

#include <cstdint>
#include <vector>

namespace korvane::analysis {

/// The view's targets, then its controls when `with_controls` and it has any, appended to `out` in order
/// (a qubit named twice appears twice). Indices must be integers; the view must be loaded.
void gate_qubits(const model::gate_view& v, bool with_controls, std::vector<int64_t>& out);

/// `index` checked as Python indexes a list of `size` entries, except that negative indices are refused too:
/// IndexError "list index out of range" outside [0, size).
size_t table_index(int64_t index, int64_t size);

}  // namespace korvane::analysis
