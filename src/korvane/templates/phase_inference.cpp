// korvane.templates.phase_inference: quantum phase estimation circuits on the core circuit model.
//
// Invariants:
// - The caller's `unitary(circuit, power)` and `state_preparation(circuit)` receive the circuit under
//   construction itself, positionally; their results are ignored and their errors propagate.
// - `unitary` is never told its control qubit: a callable meant for phase_inference must apply the
//   controlled power itself (its control is (c - 1) - log2(power)). The factory's callable is uncontrolled.
// - `inverse_qft` and `_apply_controlled_unitary_power` are looked up in this module at call time; the
//   inverse transform's gates are copied with their own targets, parameters and controls objects, over a
//   snapshot.
#include "pyglue/pyglue.hpp"
#include "native/interrupt.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_writer.hpp"

#include <cstdint>
#include <optional>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using native::gate_kind;

// Builders create one circuit and append to it gate by gate through a circuit_writer, while user
// callables write into the same circuit between the writer's own steps. The order of calls is
// therefore the order of gates, and moving a call moves its gates. The module handle and the kept
// circuit class are filled at module load, before a builder can run. phase_inference reaches its
// power step and the inverse transform through the module's attributes, whereas the other builders
// use only the writer and the callables handed to them.
pyglue::module_ref this_module;
pyglue::kept<> unified_circuit;

/// 1 << k as an exact Python int.
nb::object power_of_two(int64_t k) { return nb::int_(1) << nb::int_(k); }

// Both estimation builders call this before their first own gate, so the prepared state comes
// ahead of everything else. A callable that builds and returns a separate circuit changes nothing,
// because only gates appended to the circuit passed in count.
void prepare(nb::handle state_preparation, nb::handle circuit) {
    if (!state_preparation.is_none()) state_preparation(circuit);
}

nb::object phase_inference(nb::int_ n_counting_qubits, int64_t t, nb::handle unitary, nb::handle state_preparation) {
    const int64_t c = pyglue::to_int(n_counting_qubits, "n_counting_qubits");
    // Counting qubits come first and targets follow: c = 3 and t = 2 give a width of 5 and
    // target_qubits [3, 4].
    nb::object circuit = model::new_circuit(unified_circuit, nb::int_(c + t));
    nb::list target_qubits;
    // The same list object goes to each power call below, so a replacement helper that edits it
    // changes what later calls receive.
    for (int64_t q = c; q < c + t; ++q) target_qubits.append(nb::int_(q));
    prepare(state_preparation, circuit);
    model::circuit_writer w(circuit);
    for (int64_t q = 0; q < c; ++q) w.one(gate_kind::h, nb::int_(q));
    // Fetched once ahead of the loop, so all c calls use one function even if a callback rebinds
    // the module name midway.
    nb::object apply_power = this_module.attr("_apply_controlled_unitary_power"_n);
    // The power halves as the index rises: c = 3 gives powers 4, 2, 1 for idx 0, 1, 2, seven
    // applications in total. Being Python ints, the powers do not overflow when c exceeds 63.
    for (int64_t idx = 0; idx < c; ++idx)
        apply_power(circuit, nb::int_(idx), target_qubits, unitary, power_of_two((c - 1) - idx));
    // The inverse is built as a separate circuit of width c. Its indices 0 to c-1 are exactly the
    // counting register, so its gates can be copied without an offset; placing the counting qubits
    // elsewhere would break that.
    nb::object inverse = this_module.attr("inverse_qft"_n)(nb::int_(c));
    nb::object gates = pyglue::tuple_of(inverse.attr("gates"_n));
    for (nb::handle gate : gates) {
        // Falsy controls, such as None or an empty list, become a null handle instead of being
        // forwarded as an object.
        nb::object controls = gate.attr("controls"_n);
        w.add(gate.attr("gate_type"_n), gate.attr("targets"_n), gate.attr("parameters"_n),
              pyglue::to_bool(controls) ? nb::handle(controls) : nb::handle());
    }
    return circuit;
}

void apply_controlled_unitary_power(nb::handle circuit, nb::int_, nb::handle targets, nb::handle unitary,
                                    nb::int_ power) {
    // Runs before the callable, so targets that are refused leave the circuit as it was.
    pyglue::expect_list(targets, "targets");
    unitary(circuit, power);
}

nb::object iterative_phase_inference(nb::int_ n_target_qubits, nb::handle unitary, nb::int_ precision_bits,
                                     nb::handle state_preparation) {
    (void) precision_bits;  // converted, as documented, and otherwise unused
    // Qubit 0 is the counting qubit and the targets start at 1, so three targets need a width of
    // 4.
    nb::object width = pyglue::add(nb::int_(1), n_target_qubits);
    nb::object circuit = model::new_circuit(unified_circuit, width);
    prepare(state_preparation, circuit);
    model::circuit_writer w(circuit);
    w.one(gate_kind::h, nb::int_(0));
    // Called directly and not through the module's helper, so replacing
    // _apply_controlled_unitary_power has no effect here.
    unitary(circuit, nb::int_(1));
    w.one(gate_kind::h, nb::int_(0));
    return circuit;
}

// The returned callable holds its own references to the gate type, qubit and angle, so it stays
// usable after this function returns.
nb::object create_phase_inference_unitary(nb::handle gate_type, nb::int_ target_qubit, std::optional<double> angle) {
    nb::object gate = nb::borrow(gate_type), qubit = target_qubit;
    // A null object, not None, marks the missing angle. An angle of 0.0 is still present and is
    // written into the parameters.
    nb::object angle_object = angle ? nb::object(nb::float_(*angle)) : nb::object();
    auto apply = [gate, qubit, angle_object](nb::handle circuit, int64_t repeats) {
        model::circuit_writer w(circuit);
        native::interrupt_poller interrupts = native::interrupt_poller::building();
        for (int64_t i = 0; i < repeats; ++i) {
            // A new list, and below a new dict, for each gate, so no two gates are handed the same
            // container. Only the immutable qubit and angle objects are shared.
            nb::list targets;
            targets.append(qubit);
            if (angle_object.is_valid()) {
                nb::dict parameters;
                parameters["angle"_n] = angle_object;
                w.add(gate, targets, parameters);
            } else {
                w.add(gate, targets);
            }
            // The first power is 2**(c-1), so with c = 21 this loop runs 1048576 times; the tick
            // lets a long build be interrupted.
            interrupts.tick();
        }
    };
    return pyglue::function("unitary", {"circuit", "power"}, apply,
                            "Appends the captured gate `power` times on the captured target qubit, uncontrolled, "
                            "with the same angle each time (none for a power of 0 or below).",
                            pyglue::plain, "korvane.templates.phase_inference");
}

nb::object phase_kickback_circuit(nb::int_ n_qubits, double phase_angle, int64_t t) {
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    const nb::int_ target_qubit(t);
    nb::object circuit = model::new_circuit(unified_circuit, n_qubits);
    model::circuit_writer w(circuit);
    // X then H turns |0> into the minus state, on which a CNOT hands a sign back to its control.
    // In the opposite order the target would end in the plus state and no sign would return.
    w.one(gate_kind::x, target_qubit);
    w.one(gate_kind::h, target_qubit);
    for (int64_t i = 0; i < n; ++i)
        if (i != t) w.one(gate_kind::h, nb::int_(i));
    nb::float_ angle(phase_angle);
    for (int64_t i = 0; i < n; ++i) {
        // With n = 3 and t = 1 the loop appends RZ[1], CNOT[0, 1], RZ[1], CNOT[2, 1].
        if (i == t) continue;
        w.rotation(gate_kind::rz, target_qubit, angle);
        w.pair(gate_kind::cnot, nb::int_(i), target_qubit);
    }
    return circuit;
}

void define_phase_inference(nb::module_& m) {
    pyglue::def(m, "phase_inference",
                {"n_counting_qubits", "n_target_qubits", "unitary", {"state_preparation", nb::none()}}, phase_inference,
                "Phase estimation on c counting qubits (0 .. c-1) and t target qubits (c .. c+t-1): "
                "state_preparation(circuit) when given, H on the counting qubits, unitary(circuit, 2**(c-1-idx)) "
                "for idx = 0 .. c-1, then the gates of inverse_qft(c). `unitary` is not told its control: it must "
                "itself apply the power controlled by counting qubit (c - 1) - log2(power), for instance with "
                "korvane.templates.qft._add_controlled_phase.");
    pyglue::def(m, "_apply_controlled_unitary_power", {"circuit", "control", "targets", "unitary", "power"},
                apply_controlled_unitary_power,
                "Calls unitary(circuit, power) once; `control` and `targets` (an exact list) are checked only.");
    pyglue::def(m, "iterative_phase_inference",
                {"n_target_qubits", "unitary", {"precision_bits", nb::int_(8)}, {"state_preparation", nb::none()}},
                iterative_phase_inference,
                "One iteration with counting qubit 0: the preparation, H[0], unitary(circuit, 1), H[0]. "
                "`precision_bits` is converted and otherwise unused; repeating and reading out is the caller's.");
    pyglue::def(m, "create_phase_inference_unitary", {"gate_type", "target_qubit", {"angle", nb::none()}},
                create_phase_inference_unitary,
                "A callable unitary(circuit, power) appending gate_type on [target_qubit] `power` times, with "
                "{'angle': angle} when an angle is given. It is uncontrolled, so phase_inference with it returns "
                "the counting register to |0...0>.");
    pyglue::def(m, "phase_kickback_circuit", {"n_qubits", "phase_angle", {"target_qubit", nb::int_(0)}},
                phase_kickback_circuit,
                "X and H on target_qubit, H on every other qubit, then for each other qubit i: RZ(phase_angle) on "
                "the target and CNOT[i, target].");
}

}  // namespace

NB_MODULE(phase_inference, m) {
    m.doc() = "Quantum phase estimation circuits.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    // Makes inverse_qft an attribute of this module, where phase_inference looks for it. No C++
    // reference is kept, so a replaced attribute takes effect at the next call.
    pyglue::import_names(m, "korvane.templates.qft", {"inverse_qft"});
    define_phase_inference(m);
}
