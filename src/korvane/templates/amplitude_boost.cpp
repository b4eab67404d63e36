// korvane.templates.amplitude_boost: amplitude amplification circuits on the core circuit model.
//
// Invariants:
// - The preparation's inverse is derived at every use: the preparation runs once more on a new empty
//   `UnifiedCircuit` of the circuit's width and the recorded gates are appended in reverse order, each as
//   its exact inverse under its own controls; a gate of a type without a known inverse raises
//   NotImplementedError (the gates reversed before it stay appended).
// - The private steps and `_apply_multi_controlled_z` are looked up in this module at call time and called
//   positionally; every gate goes through the circuit's own add_gate.
// - The rotation about the prepared state puts a multi-controlled phase on every qubit between the X layers.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"
#include "korvane/templates/amplification.hpp"

#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using korvane::templates::all_qubits;
using korvane::templates::default_iterations;
using korvane::templates::layer;
using native::gate_kind;

// Builds circuits that raise the amplitude of the states an oracle marks. The caller's preparation
// writes gates into a circuit, and rounds of oracle and reflection or rotation about the prepared
// state follow. Both of those steps undo the preparation, act on the all-zero state alone and
// prepare again; the undo gates come from recording the same callable on a scratch circuit, so the
// caller never supplies an inverse. Builders reach the private steps through this_module, which,
// like unified_circuit, has to be filled by the module initialiser before any function here runs.
pyglue::module_ref this_module;
// The class behind both the circuits handed back and the scratch ones that record a preparation.
pyglue::kept<> unified_circuit;

// ------------------------------------------------------------------ the inverse preparation

/// A shallow copy of `parameters` with `key` replaced by `change(old)`; `fallback` when the key is absent
/// (null: KeyError, as indexing raises it).
template <class Change>
nb::object changed(nb::handle parameters, const pyglue::name& key, nb::handle fallback, Change change) {
    // The parameters still belong to the recorded gate, so the edit goes into a copy: an angle of
    // 0.5 stays 0.5 there while the copy carries -0.5, and other keys pass through unchanged.
    nb::object copy = parameters.attr("copy"_n)();
    nb::object old = pyglue::find_item(copy, key);
    if (!old.is_valid()) {
        if (!fallback.is_valid()) pyglue::raise(PyExc_KeyError, key);
        old = nb::borrow(fallback);
    }
    copy[key.handle()] = change(old);
    return copy;
}

// Writes one to three gates per recorded gate, on the same targets. They are emitted in the order
// they act, so the matrix product reads from right to left: S then Z is diag(1, i) followed by
// diag(1, -1), which gives diag(1, -i), the inverse of S.
void append_inverse(model::circuit_writer& w, nb::handle gate) {
    nb::object type = gate.attr("gate_type"_n);
    // Every replacement is the exact inverse, not one up to a phase, so a controlled gate's inverse is the
    // same replacement under the same controls (the recorded gate's own list).
    nb::object controls = gate.attr("controls"_n);
    // An empty control list becomes a null object, so an uncontrolled gate is added as having no
    // controls at all.
    if (!pyglue::to_bool(controls)) controls = nb::object();
    const std::optional<gate_kind> kind = model::find_core_gate_kind(type);
    nb::object targets = gate.attr("targets"_n);
    auto add = [&](nb::handle t, nb::handle parameters = nb::handle()) { w.add(t, targets, parameters, controls); };
    auto plain = [&](gate_kind k) { add(model::core_gate_type(k)); };
    // A type that is no core gate has no kind; mapping it to `count` sends it to the default
    // branch with the kinds that have no case here.
    switch (kind ? *kind : gate_kind::count) {
        case gate_kind::h:
        case gate_kind::x:
        case gate_kind::y:
        case gate_kind::z:
        case gate_kind::cnot:
            add(type);
            return;
        case gate_kind::rx:
        case gate_kind::ry:
        case gate_kind::rz:
            // The null fallback makes the angle mandatory: a rotation recorded without one raises
            // KeyError instead of being inverted with a guessed value.
            add(type, changed(gate.attr("parameters"_n), "angle"_n, nb::handle(), pyglue::negative));
            return;
        case gate_kind::cz:
        case gate_kind::swap:
        case gate_kind::toffoli:
        case gate_kind::gpi:
            // Self-inverse as well, but the parameters travel along: GPI is its own inverse only
            // at the same phi.
            add(type, gate.attr("parameters"_n));
            return;
        case gate_kind::s:
            plain(gate_kind::s), plain(gate_kind::z);
            return;  // Z·S = S†
        case gate_kind::t:
            // The phases on |1> add up: pi/4 + pi/2 + pi = 7pi/4, which equals -pi/4 modulo 2pi,
            // the phase of the inverse of T. All three are diagonal, so their order does not
            // change the result.
            plain(gate_kind::t), plain(gate_kind::s), plain(gate_kind::z);
            return;  // Z·S·T = T†
        case gate_kind::sx:
            // SX applied twice is X, so SX then X amounts to SX three times; a fourth would give
            // the identity, which makes three the inverse.
            plain(gate_kind::sx), plain(gate_kind::x);
            return;              // X·SX = SX†
        case gate_kind::gpi2: {  // GPI2(phi + pi) = GPI2(phi)†
            // A gate without phi counts as phi = 0, so its inverse is written with phi = pi.
            nb::object pi = nb::float_(std::numbers::pi), zero = nb::float_(0.0);
            auto shifted = [&](nb::handle phi) { return pyglue::add(phi, pi); };
            add(type, changed(gate.attr("parameters"_n), "phi"_n, zero, shifted));
            return;
        }
        case gate_kind::ms: {
            // A gate without an angle counts as pi/4 and is inverted with -pi/4. This fallback
            // must stay equal to the angle an MS gate has when none is recorded, or the two would
            // no longer cancel.
            nb::object quarter = nb::float_(std::numbers::pi / 4);
            add(type, changed(gate.attr("parameters"_n), "angle"_n, quarter, pyglue::negative));
            return;
        }
        default:
            pyglue::raise(PyExc_NotImplementedError, "Cannot invert gate type: " + pyglue::str(type.attr("name"_n)));
    }
}

// The scratch circuit starts empty, so the recording holds the preparation's gates and none of
// those already in `circuit`. The gates cancel the real preparation only if the callable does not
// depend on what the circuit already contains.
void apply_inverse_state_preparation(nb::handle circuit, nb::handle state_preparation) {
    nb::object scratch = model::new_circuit(unified_circuit, circuit.attr("n_qubits"_n));
    state_preparation(scratch);
    nb::object gates = pyglue::tuple_of(scratch.attr("gates"_n));
    model::circuit_writer w(circuit);
    // The index is unsigned, so it is tested before the decrement: three gates are visited as 2,
    // 1, 0, and an empty preparation appends nothing.
    for (size_t i = nb::len(gates); i-- > 0;) append_inverse(w, gates[i]);
}

// ------------------------------------------------------------------ reflections and rotations

void apply_inversion_about_state(nb::handle circuit, nb::handle state_preparation) {
    // On two qubits, between the inverse and the preparation, |00> goes to |11>, gains a minus
    // sign and returns as -|00>, while |01> goes to |10> and returns unchanged. Only the prepared
    // state's component changes sign, which is the usual amplification reflection up to a global
    // phase of -1.
    const int64_t n = model::circuit_width(circuit);
    this_module.attr("_apply_inverse_state_preparation"_n)(circuit, state_preparation);
    model::circuit_writer w(circuit);
    layer(w, gate_kind::x, n);
    this_module.attr("_apply_multi_controlled_z"_n)(circuit, all_qubits(n));
    layer(w, gate_kind::x, n);
    state_preparation(circuit);
}

void apply_rotation_about_state(nb::handle circuit, nb::handle state_preparation, double angle) {
    // Same frame as the inversion, with a phase of `angle` in place of the sign flip. At angle =
    // pi the factor e^{i angle} - 1 is -2, so the two agree up to a global phase.
    const int64_t n = model::circuit_width(circuit);
    this_module.attr("_apply_inverse_state_preparation"_n)(circuit, state_preparation);
    model::circuit_writer w(circuit);
    layer(w, gate_kind::x, n);
    std::vector<nb::object> qubits;
    for (int64_t q = 0; q < n; ++q) qubits.push_back(nb::int_(q));
    // The phase is called directly, not through the module attribute, so replacing
    // `_apply_multi_controlled_z` affects the inversion but not this rotation.
    korvane::templates::append_multi_controlled_phase(w, qubits, angle);
    layer(w, gate_kind::x, n);
    state_preparation(circuit);
}

// ------------------------------------------------------------------ builders

nb::object amplitude_boost(nb::int_ n_qubits, nb::handle state_preparation, nb::handle oracle,
                           std::optional<int64_t> n_iterations) {
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    // For n = 4 the default is trunc(pi/4 * 4) = 3. An explicit count skips the default formula
    // and its OverflowError for large widths, and 0 leaves the bare preparation.
    const int64_t r = n_iterations ? *n_iterations : default_iterations(n);
    nb::object circuit = model::new_circuit(unified_circuit, n_qubits);
    state_preparation(circuit);
    korvane::templates::repeat_iterations(circuit, r, [&](int64_t) {
        // The oracle has to come first: its sign flips are what the inversion about the prepared
        // state turns into larger amplitudes.
        oracle(circuit);
        this_module.attr("_apply_inversion_about_state"_n)(circuit, state_preparation);
    });
    return circuit;
}

nb::object fixed_point_amplification(nb::int_ n_qubits, nb::handle state_preparation, nb::handle oracle,
                                     double target_amplitude) {
    (void) target_amplitude;  // converted, as documented, and otherwise unused
    const int64_t r = default_iterations(pyglue::to_int(n_qubits, "n_qubits"));
    nb::object circuit = model::new_circuit(unified_circuit, n_qubits);
    state_preparation(circuit);
    korvane::templates::repeat_iterations(circuit, r, [&](int64_t k) {
        oracle(circuit);
        // The angle shrinks each round: pi/2 for k = 0, pi/4 for k = 1, pi/6 for k = 2. Starting
        // from k + 1 keeps the divisor above zero.
        const double phi = std::numbers::pi / (double) (2 * (k + 1));
        this_module.attr("_apply_rotation_about_state"_n)(circuit, state_preparation, nb::float_(phi));
    });
    return circuit;
}

nb::object oblivious_amplitude_boost(nb::int_ n_qubits, int64_t a, nb::handle state_preparation, nb::handle oracle) {
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    // Main qubits take 0 .. n-1 and ancillas n .. n+a-1. With n = 3 and a = 2 the circuit has five
    // qubits and H falls on 3 and 4; with a = 0 no H is added. Both callables receive the full
    // width.
    nb::object circuit = model::new_circuit(unified_circuit, nb::int_(n + a));
    model::circuit_writer w(circuit);
    for (int64_t q = n; q < n + a; ++q) w.one(gate_kind::h, nb::int_(q));
    state_preparation(circuit);
    oracle(circuit);
    this_module.attr("_apply_inversion_about_state"_n)(circuit, state_preparation);
    return circuit;
}

void define_amplitude_boost(nb::module_& m) {
    pyglue::def(m, "amplitude_boost", {"n_qubits", "state_preparation", "oracle", {"n_iterations", nb::none()}},
                amplitude_boost,
                "state_preparation(circuit), then n_iterations times oracle(circuit) and the inversion about the "
                "prepared state. The default count is max(1, trunc(pi/4 * sqrt(2**n))). The preparation must "
                "append the same gates on every call: it runs 1 + 2r times, r of them on scratch circuits.");
    pyglue::def(m, "fixed_point_amplification",
                {"n_qubits", "state_preparation", "oracle", {"target_amplitude", nb::float_(1.0)}},
                fixed_point_amplification,
                "The preparation, then for k = 0 .. r-1 the oracle and a rotation about the prepared state by "
                "pi / (2(k+1)), r the default count. The schedule is a fixed heuristic, not one that guarantees "
                "convergence; target_amplitude is converted and otherwise ignored.");
    pyglue::def(m, "oblivious_amplitude_boost", {"n_qubits", "n_ancilla", "state_preparation", "oracle"},
                oblivious_amplitude_boost,
                "H on the ancillas (the qubits after the main ones), the preparation and the oracle on the whole "
                "circuit, then one inversion about the prepared state spanning every qubit.");
    // The private steps are registered under the exact names the code above looks up; renaming one
    // here alone makes the lookup fail when a circuit is built, not when the module loads.
    pyglue::def(m, "_apply_inversion_about_state", {"circuit", "state_preparation"}, apply_inversion_about_state,
                "Appends U (I - 2|0...0><0...0|) U+: the inverse preparation, X on every qubit, the "
                "multi-controlled Z on every qubit, X on every qubit, the preparation.");
    pyglue::def(m, "_apply_rotation_about_state", {"circuit", "state_preparation", "angle"}, apply_rotation_about_state,
                "Appends U (I + (e^{i angle} - 1)|0...0><0...0|) U+ up to a global phase: the inverse preparation, "
                "X on every qubit, a multi-controlled phase of angle on every qubit (RZ and CNOT; RZ[0] alone on "
                "one qubit), X on every qubit, the preparation.");
    pyglue::def(m, "_apply_inverse_state_preparation", {"circuit", "state_preparation"},
                apply_inverse_state_preparation,
                "Appends the inverse of the preparation's gates, recorded on a new empty circuit of the same "
                "width, last first: self-inverse gates unchanged (H, X, Y, Z and CNOT without parameters; CZ, "
                "SWAP, TOFFOLI and GPI with theirs), rotations and MS with the angle negated, S as S Z, T as T S Z, "
                "SX as SX X, GPI2 with phi + pi. A controlled gate or another type raises NotImplementedError.");
}

}  // namespace

NB_MODULE(amplitude_boost, m) {
    m.doc() = "Amplitude amplification circuits.";
    // Binding comes first because the multi-controlled gates defined below also take this_module,
    // and their Z finds its X through it.
    this_module.bind(m);
    pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    korvane::templates::define_multi_controlled(m, this_module);
    define_amplitude_boost(m);
}
