// korvane.templates.qft: quantum Fourier transform circuits on the core circuit model.
//
// Invariants:
// - Builders create `UnifiedCircuit(n_qubits=n)` and append every gate through its own add_gate, a new list
//   (and for RZ a new dict) per gate, in the documented order. Nothing is range-checked.
// - A controlled phase is always the five gates of `_add_controlled_phase`; the builders call the module's
//   `_add_controlled_phase` as found at call time, natively while it is this module's own function.
// - Angles are 2*pi / 2**(k - j + 1) in double precision (a power-of-two scaling, so exact); a kept pair
//   at distance 1023 or more overflows as Python's int-to-float conversion does.
#include "pyglue/pyglue.hpp"
#include "native/interrupt.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_writer.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using native::gate_kind;

pyglue::module_ref this_module;
pyglue::kept<> unified_circuit, own_controlled_phase, phase_kwnames;

/// The five gates of a controlled phase, given the angle objects theta/2 and -theta/2.
void controlled_phase(model::circuit_writer& w, nb::handle control, nb::handle target, nb::handle half,
                      nb::handle minus_half) {
    w.rotation(gate_kind::rz, control, half);
    w.rotation(gate_kind::rz, target, half);
    w.pair(gate_kind::cnot, control, target);
    w.rotation(gate_kind::rz, target, minus_half);
    w.pair(gate_kind::cnot, control, target);
}

void controlled_phase(model::circuit_writer& w, nb::handle control, nb::handle target, double theta) {
    controlled_phase(w, control, target, nb::float_(theta * 0.5), nb::float_((-theta) * 0.5));
}

void add_controlled_phase(nb::handle circuit, nb::int_ control, nb::int_ target, double angle) {
    model::circuit_writer w(circuit);
    controlled_phase(w, control, target, angle);
}

/// Appends the controlled phases of one builder: natively while `_add_controlled_phase` is this module's,
/// else through the replacement as `f(circuit, control=c, target=t, angle=a)`. Qubit indices and the half
/// angles of each distance are made once per builder (equal values, shared by the gates that carry them).
class phase_adder {
public:
    /// `first`: the lowest qubit index the builder touches.
    phase_adder(nb::handle circuit, model::circuit_writer& w, int64_t first)
        : circuit_(circuit),
          w_(w),
          fn_(this_module.attr("_add_controlled_phase"_n)),
          native_(fn_.is(own_controlled_phase.handle())),
          first_(first) {}

    void operator()(int64_t control, int64_t target, int64_t distance, double angle) {
        nb::handle c = qubit(control), t = qubit(target);
        if (native_) {
            const std::array<nb::object, 2>& halves = halves_of(distance, angle);
            controlled_phase(w_, c, t, halves[0], halves[1]);
        } else {
            nb::float_ a(angle);
            PyObject* args[4] = {circuit_.ptr(), c.ptr(), t.ptr(), a.ptr()};
            pyglue::vectorcall(fn_, args, 1, phase_kwnames);
        }
        interrupts_.tick();
    }

    /// The int object of qubit q (q >= first), made on first use.
    nb::handle qubit(int64_t q) {
        const size_t i = (size_t) (q - first_);
        if (i >= qubits_.size()) qubits_.resize(i + 1);
        nb::object& slot = qubits_[i];
        if (!slot.is_valid()) slot = nb::int_(q);
        return slot;
    }

private:
    /// theta/2 and -theta/2 for the pairs at `distance`; a builder uses one angle per distance.
    const std::array<nb::object, 2>& halves_of(int64_t distance, double theta) {
        if ((size_t) distance >= halves_.size()) halves_.resize((size_t) distance + 1);
        std::array<nb::object, 2>& h = halves_[(size_t) distance];
        if (!h[0].is_valid()) h = {nb::float_(theta * 0.5), nb::float_((-theta) * 0.5)};
        return h;
    }

    nb::handle circuit_;
    model::circuit_writer& w_;
    nb::object fn_;
    bool native_;
    int64_t first_;
    // Checked every 10 ms: an interrupted build still frees the gates it made before Ctrl-C is answered.
    native::interrupt_poller interrupts_ = native::interrupt_poller::building();
    std::vector<nb::object> qubits_;
    std::vector<std::array<nb::object, 2>> halves_;
};

/// 2*pi / 2**(distance + 1), OverflowError where the divisor has no float value.
double rotation_angle(int64_t distance) {
    if (distance + 1 > 1023) pyglue::raise(PyExc_OverflowError, "int too large to convert to float");
    return std::ldexp(2.0 * std::numbers::pi, -(int) (distance + 1));
}

bool kept_pair(int64_t distance, const std::optional<pyglue::saturated_int>& degree) {
    return !degree || distance <= *degree;
}

/// H on each qubit of [first, first + n) with its controlled phases, ascending.
void rotations(model::circuit_writer& w, phase_adder& phase, int64_t first, int64_t n,
               const std::optional<pyglue::saturated_int>& degree) {
    for (int64_t j = first; j < first + n; ++j) {
        w.one(gate_kind::h, phase.qubit(j));
        for (int64_t k = j + 1; k < first + n; ++k)
            if (kept_pair(k - j, degree)) phase(k, j, k - j, rotation_angle(k - j));
    }
}

void swaps(model::circuit_writer& w, phase_adder& phase, int64_t n) {
    for (int64_t i = 0; i < n / 2; ++i) w.pair(gate_kind::swap, phase.qubit(i), phase.qubit(n - 1 - i));
}

nb::object qft(nb::int_ n_qubits, std::optional<pyglue::saturated_int> degree) {
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    nb::object circuit = model::new_circuit(unified_circuit, n_qubits);
    model::circuit_writer w(circuit);
    phase_adder phase(circuit, w, 0);
    rotations(w, phase, 0, n, degree);
    swaps(w, phase, n);
    return circuit;
}

nb::object inverse_qft(nb::int_ n_qubits, std::optional<pyglue::saturated_int> degree) {
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    nb::object circuit = model::new_circuit(unified_circuit, n_qubits);
    model::circuit_writer w(circuit);
    phase_adder phase(circuit, w, 0);
    swaps(w, phase, n);
    for (int64_t j = n - 1; j >= 0; --j) {
        for (int64_t k = n - 1; k > j; --k)
            if (kept_pair(k - j, degree)) phase(k, j, k - j, -rotation_angle(k - j));
        w.one(gate_kind::h, phase.qubit(j));
    }
    return circuit;
}

nb::object qft_rotations(nb::int_ n_qubits, nb::int_ start_qubit, std::optional<pyglue::saturated_int> degree) {
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    const int64_t s = pyglue::to_int(start_qubit, "start_qubit");
    nb::object width = pyglue::add(start_qubit, n_qubits);
    nb::object circuit = model::new_circuit(unified_circuit, width);
    model::circuit_writer w(circuit);
    phase_adder phase(circuit, w, s);
    rotations(w, phase, s, n, degree);
    return circuit;
}

void define_qft(nb::module_& m) {
    phase_kwnames = nb::make_tuple("control"_n.handle(), "target"_n.handle(), "angle"_n.handle());
    own_controlled_phase =
        pyglue::def(m, "_add_controlled_phase", {"circuit", "control", "target", "angle"}, add_controlled_phase,
                    "Appends RZ[control](angle/2), RZ[target](angle/2), CNOT[control, target], RZ[target](-angle/2), "
                    "CNOT[control, target]: diag(1, 1, 1, e^{i angle}) times the global phase e^{-i angle/4}.");
    pyglue::def(m, "qft", {"n_qubits", {"approximation_degree", nb::none()}}, qft,
                "The quantum Fourier transform on n qubits, qubit 0 the most significant bit: for each qubit j, H "
                "then the controlled phases 2*pi/2**(k-j+1) from every later qubit k, then the swaps [i, n-1-i]. "
                "Pairs further apart than approximation_degree are left out. Equal to the DFT up to the global "
                "phase e^{-i sum(theta)/4}.");
    pyglue::def(m, "inverse_qft", {"n_qubits", {"approximation_degree", nb::none()}}, inverse_qft,
                "The inverse transform: the swaps, then for j descending the controlled phases with negated "
                "angles (k descending) and H[j]; the inverse of qft(n, d) up to a global phase.");
    pyglue::def(m, "qft_rotations", {"n_qubits", {"start_qubit", nb::int_(0)}, {"approximation_degree", nb::none()}},
                qft_rotations,
                "The rotations of qft on qubits start_qubit .. start_qubit + n - 1 of a circuit of start_qubit + n "
                "qubits, without the swaps.");
}

}  // namespace

NB_MODULE(qft, m) {
    m.doc() = "Quantum Fourier transform circuits.";
    this_module.bind(m);
    pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    define_qft(m);
}
