// model/gate_views.hpp: core-model gates read once per pass into plain records.
//
// A pass over a UnifiedCircuit's gates (the circuit optimizer, the template, fusion and commutation passes,
// the compiler's stages) asks the same few things of every gate many times: its type, its targets and its
// controls. A `pass_state` takes a snapshot of the gate list and gives one `gate_view` per gate; a view
// reads `gate_type` when the pass first needs the type and `targets` and `controls` when it first needs
// the qubits (`loaded`), and the pass_state holds every reference it read until the pass ends, so views
// copy, move and swap as plain data. Targets and controls that are exact lists of small ints are also held
// natively; anything else is compared through Python, with Python's semantics. Results are filled through a
// model::circuit_writer (`add_copy_of`), or made natively by a `gate_maker`.
//
// Everything here runs with the GIL held.
#pragma once

#include "model/export.hpp"

#include "model/circuit_writer.hpp"
#include "model/gate_maker.hpp"
#include "pyglue/support.hpp"

#include "native/gates.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <vector>

namespace nb = nanobind;

namespace model MODEL_EXPORT {

/// The kind of a gate whose type is no core GateType member.
constexpr native::gate_kind other_gate_kind = native::gate_kind::count;

/// The native kind of `gate_type`, or other_gate_kind; O(1).
native::gate_kind gate_kind_of(nb::handle gate_type);

/// A set of kinds as a table indexed by the kind (other_gate_kind, the last entry, included):
///     constexpr auto rotations = model::kind_set({gate_kind::rx, gate_kind::ry, gate_kind::rz});
///     if (rotations[size_t(v.k)]) ...
using kind_flags = std::array<bool, native::gate_kind_count + 1>;
constexpr kind_flags kind_set(std::initializer_list<native::gate_kind> kinds) {
    kind_flags out{};
    for (native::gate_kind k : kinds) out[size_t(k)] = true;
    return out;
}

/// RX, RY or RZ: the rotations whose parameters hold an "angle".
constexpr bool is_rotation_kind(native::gate_kind k) {
    return k == native::gate_kind::rx || k == native::gate_kind::ry || k == native::gate_kind::rz;
}

/// Position `i` of a list of `n` entries as Python indexes it (negative from the end); IndexError
/// "list index out of range" outside.
size_t list_position(int64_t i, size_t n);

/// How many qubits (targets and controls together) a view holds natively.
constexpr int view_inline_qubits = 6;

/// One gate and what a pass read of it. `gate` is always set; `type` once `type_read`; `targets`,
/// `controls` and the native fields once `read`. `controls` is Py_None or the gate's object.
struct gate_view {
    PyObject *gate = nullptr, *type = nullptr, *targets = nullptr, *controls = nullptr;
    native::gate_kind k = other_gate_kind;
    bool type_read = false, read = false;
    bool has_controls = false;  // controls truthy: None and [] both mean none
    bool targets_native = false, controls_native = false;
    bool in_mask = false;    // every qubit native and in [0, 64), so `mask` is the gate's qubit set
    uint8_t nt = 0, nc = 0;  // native target and control counts (q holds targets first)
    uint64_t mask = 0;
    std::array<int32_t, view_inline_qubits> q;

    /// Both lists native: q[0, nt) are the targets and q[nt, nt + nc) the controls.
    bool native() const { return targets_native && controls_native; }
    const int32_t* native_targets() const { return q.data(); }
    const int32_t* native_controls() const { return q.data() + nt; }
};

using gate_seq = std::vector<gate_view>;

/// Equal target lists (Python list equality when either is not native). Both views must be loaded.
bool same_targets(const gate_view& a, const gate_view& b);
/// Equal controls: both empty (None and [] alike), or equal as lists. Both views must be loaded.
bool same_controls(const gate_view& a, const gate_view& b);
/// The qubits a loaded view touches (targets, and controls when present) as a new Python set.
nb::object qubit_set(const gate_view& v);
/// The number of targets of a loaded view: len(targets).
Py_ssize_t target_count(const gate_view& v);
/// The first target of a loaded view (a new reference); IndexError as Python's `targets[0]` when empty.
nb::object first_target(const gate_view& v);
/// `qubit in targets`, or `qubit in controls` when controls are present: whether the view touches it.
bool touches(const gate_view& v, nb::handle qubit);
/// `len(targets) == 1 and targets[0] == qubit`.
bool single_target_is(const gate_view& v, nb::handle qubit);

/// The value of a qubit index that views hold natively (an exact int within 32 bits), else nothing.
std::optional<int32_t> native_qubit(nb::handle qubit);

/// parameters.get("angle", 0) of a gate's parameters object, or null when the object holds no "angle".
nb::object angle_of(nb::handle parameters);

/// One pass's gates and every reference the pass read from them: a snapshot of the input's gate list,
/// the attributes read into views and any objects the pass hands to `hold` (the gates it creates), all
/// released when the pass ends.
///
/// The buffers are kept for the next pass on this thread, so passes over large circuits do not fault in
/// fresh pages each time; a pass nested in another (through an override) finds them taken.
class pass_state {
public:
    /// No gates: views are made with `view`.
    pass_state();
    /// A snapshot of `circuit.gates` (any iterable), one view per gate in `seq`.
    explicit pass_state(nb::handle circuit);
    ~pass_state();
    pass_state(const pass_state&) = delete;
    pass_state& operator=(const pass_state&) = delete;

    gate_seq seq;

    /// The snapshot list (empty for a pass_state made without a circuit).
    nb::handle snapshot() const { return snapshot_; }
    /// A view of a gate the pass holds from now on.
    gate_view view(nb::object gate);
    /// The view's kind, reading `gate_type` on first use.
    native::gate_kind kind_of(gate_view& v);
    /// The view with its type, targets and controls read.
    gate_view& loaded(gate_view& v);
    /// Whether the gate's controls are truthy; reads only `controls` while the view is not loaded.
    bool has_controls(const gate_view& v);
    /// Keeps `ref` (a new reference) until the pass ends and returns it.
    PyObject* hold(PyObject* ref);

private:
    void take_spares();

    bool by_offset_;  // exact core Gate objects read at their slot offsets (the class is unpatched)
    nb::object snapshot_;
    std::vector<PyObject*> refs_;
};

/// A pass's result: a new `circuit_class(n_qubits=n_qubits)` filled gate by gate as `add_gate(gate_type,
/// targets=..., parameters=..., controls=...)` fills it, through a model::circuit_writer (so the cyclic collector
/// is paused while it is being filled): gates that add_gate plainly accepts are made natively and appended
/// without a Python call while the circuit's add_gate is the core model's own; anything else goes through
/// add_gate, with its checks, registrations and errors.
class pass_result {
public:
    pass_result(nb::handle circuit_class, nb::handle n_qubits);
    const nb::object& circuit() const { return circuit_; }
    /// `controls` null or None: a gate without controls.
    void add(nb::handle gate_type, nb::handle targets, nb::handle parameters, nb::handle controls = {});
    /// Adds a gate's own type, targets, parameters and controls (the objects themselves; not its name). Empty
    /// controls ([] as None) are left out, so the copy has none.
    void add_copy_of(nb::handle gate);
    /// The same for a loaded view, whose type, targets and controls are already read.
    void add_copy_of(const gate_view& v);

private:
    nb::object circuit_;
    circuit_writer writer_;
};

}  // namespace model
