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

/// Earliest-start layering of gates placed in program order: each gate starts after the latest of its qubits
/// and occupies them one step.
class asap_layering {
public:
    explicit asap_layering(int64_t n_qubits) : n_qubits_(n_qubits) {}
    /// The step (from 1) at which the gate on `qubits` finishes. ValueError "max() arg is an empty sequence"
    /// for a gate on no qubit, table_index's IndexError for a qubit outside [0, n_qubits).
    int64_t place(const std::vector<int64_t>& qubits);

private:
    int64_t n_qubits_;
    std::vector<int64_t> available_;  // per qubit, the step its latest gate finishes
};

}  // namespace korvane::analysis
