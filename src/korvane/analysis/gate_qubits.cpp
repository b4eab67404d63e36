/*
 * Turns a gate's operands into plain integers, read from native arrays or from Python lists, and
 * layers gates greedily over such integers. The layering grows its per-qubit table on demand and
 * checks every qubit in a first loop, which lets the second loop index the table directly.
 */
#include "korvane/analysis/gate_qubits.hpp"

#include "pyglue/pyglue.hpp"

#include <algorithm>

namespace korvane::analysis {

namespace {

void python_qubits(PyObject* list, std::vector<int64_t>& out) {
    for (nb::handle q : nb::handle(list)) out.push_back(pyglue::to_index(q.ptr()));
}

}  // namespace

void gate_qubits(const model::gate_view& v, bool with_controls, std::vector<int64_t>& out) {
    const bool controls = with_controls && v.has_controls;
    if (v.targets_native) {
        out.insert(out.end(), v.native_targets(), v.native_targets() + v.nt);
    } else {
        python_qubits(v.targets, out);
    }
    if (!controls) return;
    if (v.controls_native)
        out.insert(out.end(), v.native_controls(), v.native_controls() + v.nc);
    else
        python_qubits(v.controls, out);
}

size_t table_index(int64_t index, int64_t size) {
    if (index < 0 || index >= size) pyglue::raise(PyExc_IndexError, "list index out of range");
    return size_t(index);
}

int64_t asap_layering::place(const std::vector<int64_t>& qubits) {
    if (qubits.empty()) pyglue::raise(PyExc_ValueError, "max() arg is an empty sequence");
    int64_t earliest = 0;
    for (int64_t q : qubits) {
        const size_t i = table_index(q, n_qubits_);
        if (i >= available_.size()) available_.resize(i + 1, 0);
        earliest = std::max(earliest, available_[i]);
    }
    // Runs after the maximum is known, so a qubit named twice does not delay its own gate. With
    // finishing steps 2 and 0, both qubits move to 3.
    for (int64_t q : qubits) available_[size_t(q)] = earliest + 1;
    return earliest + 1;
}

}  // namespace korvane::analysis
