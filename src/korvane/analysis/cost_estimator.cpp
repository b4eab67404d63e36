// korvane.analysis.cost_estimator: execution time, error budget, device fit and cost of a circuit on a
// hardware model, estimated without running it.
//
// Invariants:
// - Every count and the depth come from a CircuitComplexity over the circuit (its caches, so an estimator
//   describes the circuit as it stood at its first estimate); only `n_qubits` is read from the circuit.
// - The arithmetic is evaluated in the documented order in doubles, so results equal a Python
//   transcription; t1 or t2 of 0 raises ZeroDivisionError as Python's division does.
// - HARDWARE_MODELS is the module's mutable dict of shared records, read at each call; a key it lacks
//   silently selects "generic".
// - The estimator's methods reach each other and the analyser through attribute lookup.
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Bound when the module loads, then searched by attribute at call time for HARDWARE_MODELS,
// CircuitComplexity and ResourceEstimator, so rebinding one of these names on the module affects
// the next call.
pyglue::module_ref this_module;
pyglue::record_type hardware_model;

double field(nb::handle model, const pyglue::name& n) { return pyglue::to_float(model.attr(n)); }
// Calls a measure of the held analyser and widens its integer result to double, so the formulas
// below never fall into integer division.
double count(nb::handle self, const pyglue::name& method) {
    return pyglue::to_float(self.attr("complexity"_n).attr(method)());
}
// Goes through the instance, so a Python subclass that overrides estimate_execution_time also
// changes the decoherence and cost figures.
double call(nb::handle self, const pyglue::name& method) { return pyglue::to_float(self.attr(method)()); }

/// a / b with Python's ZeroDivisionError for b == 0.
double divide(double a, double b) {
    // A C++ double division by zero would quietly give infinity or NaN, so zero is caught first;
    // -0.0 compares equal to 0 and raises too.
    if (b == 0) pyglue::raise(PyExc_ZeroDivisionError, "float division by zero");
    return a / b;
}

// ------------------------------------------------------------------ ResourceEstimator

void estimator_init(nb::handle self, nb::handle circuit, nb::handle model) {
    // Runs before the first assignment, so a refused circuit leaves the instance without any of
    // its three attributes.
    model::require_circuit_kind(circuit, model::circuit_kind::core, "ResourceEstimator");
    self.attr("circuit"_n) = circuit;
    // Any falsy model selects the generic record, not just None. The table is read only in that
    // case, so an explicit model works even when "generic" has been removed.
    self.attr("hardware"_n) = !model.is_none() && pyglue::to_bool(model)
                                  ? nb::borrow(model)
                                  : nb::object(this_module.attr("HARDWARE_MODELS"_n)["generic"_n]);
    // The analyser keeps its own reference to the circuit. Rebinding self.circuit later would
    // change the qubit number used here but not the gate counts or depth, so the two must be
    // replaced together.
    self.attr("complexity"_n) = this_module.attr("CircuitComplexity"_n)(circuit);
}

// Charges each layer of the depth the mean gate time. On the generic device, H[0], H[1], CNOT[0,
// 1] has N1 = 2, N2 = 1, 3 gates and depth 2: (0.1 + 0.3) / 3 = 0.1333, times 2, plus 1.0 for
// measurement, gives about 1.267 microseconds.
double execution_time(nb::handle self) {
    nb::object hw = self.attr("hardware"_n);
    const double n1 = count(self, "single_qubit_gate_count"_n), n2 = count(self, "two_qubit_gate_count"_n);
    const double depth = count(self, "depth"_n), gates = count(self, "total_gates"_n);
    // The floor of 1 turns an empty circuit into 0 / 1, leaving measurement time alone. The
    // divisor counts all gates, so one outside both vocabularies lowers the mean: a CNOT and a
    // TOFFOLI average 0.3 / 2 = 0.15 on the generic device.
    const double average =
        (n1 * field(hw, "single_qubit_gate_time"_n) + n2 * field(hw, "two_qubit_gate_time"_n)) / std::max(1.0, gates);
    return depth * average + field(hw, "measurement_time"_n);
}

// Adds the error rates linearly instead of multiplying success probabilities. For H[0], H[1],
// CNOT[0, 1] on the generic device: 2 * 0.001 + 1 * 0.01 = 0.012 for gates, plus 2 * 0.01 for
// readout, gives 0.032.
double error_rate(nb::handle self) {
    nb::object hw = self.attr("hardware"_n);
    const double n1 = count(self, "single_qubit_gate_count"_n), n2 = count(self, "two_qubit_gate_count"_n);
    const double gate_error = n1 * field(hw, "single_qubit_error_rate"_n) + n2 * field(hw, "two_qubit_error_rate"_n);
    // Uses the declared width, so qubits that no gate touches still add readout error.
    const double readout =
        pyglue::to_float(self.attr("circuit"_n).attr("n_qubits"_n)) * field(hw, "readout_error_rate"_n);
    // The linear sum has no upper bound: 100 CNOTs at 0.01 already reach 1.0 before readout, hence
    // the cap.
    return std::min(1.0, gate_error + readout);
}

// The shot time and t1, t2 must share a unit, microseconds here, for the ratios to be
// dimensionless. With t = 1.267, t1 = 100 and t2 = 50, relaxation is about 0.0126, dephasing about
// 0.0250 and the result about 0.0373.
double decoherence_error(nb::handle self) {
    const double t = call(self, "estimate_execution_time"_n);
    nb::object hw = self.attr("hardware"_n);
    const double relaxation = 1 - std::exp(-divide(t, field(hw, "t1"_n)));
    const double dephasing = 1 - std::exp(-divide(t, field(hw, "t2"_n)));
    // Treats the two processes as independent: a shot survives only by escaping both, so the
    // survival factors multiply. Algebraically this is 1 - exp(-t * (1/t1 + 1/t2)), but rewriting
    // it that way could change the last digits.
    return 1 - (1 - relaxation) * (1 - dephasing);
}

nb::dict hardware_compatibility(nb::handle self) {
    nb::object hw = self.attr("hardware"_n);
    // Both stay Python objects, so the comparison and the message use their own values without a
    // detour through double.
    nb::object q = self.attr("circuit"_n).attr("n_qubits"_n), limit = hw.attr("max_qubits"_n);
    bool compatible = true;
    nb::list issues;
    // The bound is inclusive: 127 qubits fit the generic device, while 128 add an issue and clear
    // the flag.
    if (pyglue::greater(q, limit)) {
        issues.append(nb::str(
            ("Circuit requires " + pyglue::str(q) + " qubits, hardware supports " + pyglue::str(limit)).c_str()));
        compatible = false;
    }
    // Fetched once, so the value tested, the one printed in the issue and the one returned are the
    // same object.
    nb::object rate = self.attr("estimate_error_rate"_n)();
    // Exactly 0.5 raises no issue. A rate of 0.62 is reported as "62.00%".
    if (pyglue::to_float(rate) > 0.5)
        issues.append(nb::str(("High estimated error rate: " + pyglue::format(rate, ".2%")).c_str()));
    nb::dict out;
    out["compatible"] = compatible;
    out["issues"] = issues;
    out["hardware"] = hw.attr("name"_n);
    out["qubits_required"] = q;
    out["estimated_error_rate"] = rate;
    return out;
}

// The price depends on the circuit and shots alone; the hardware model enters only through the
// execution time. With 2 qubits, 3 gates and depth 2, the base is (0.2 + 0.03) + 0.1 = 0.33, so
// 1024 shots cost 337.92. Shots are not range-checked: 0 gives zero totals.
nb::dict cost(nb::handle self, nb::int_ shots) {
    const double per_shot = call(self, "estimate_execution_time"_n);
    const double n_shots = pyglue::to_float(shots);
    const double q = pyglue::to_float(self.attr("circuit"_n).attr("n_qubits"_n));
    const double gates = count(self, "total_gates"_n), depth = count(self, "depth"_n);
    const double base = (q * 0.1 + gates * 0.01) + depth * 0.05;
    nb::dict out;
    out["base_cost_per_shot"] = base;
    out["total_cost"] = base * n_shots;
    // Converts microseconds to seconds after scaling by the shots; dividing first could round
    // differently.
    out["execution_time_seconds"] = (per_shot * n_shots) / 1000000.0;
    out["shots"] = shots;
    return out;
}

// Only the cost estimate depends on shots; the other entries describe the circuit or a single
// shot. An exception in any step, such as a zero t1 in the decoherence estimate, discards the
// whole summary.
nb::dict estimator_summary(nb::handle self, nb::int_ shots) {
    nb::dict out;
    out["complexity"] = self.attr("complexity"_n).attr("summary"_n)();
    out["execution_time_us"] = self.attr("estimate_execution_time"_n)();
    out["error_rate"] = self.attr("estimate_error_rate"_n)();
    out["decoherence_error"] = self.attr("estimate_decoherence_error"_n)();
    out["hardware_compatibility"] = self.attr("check_hardware_compatibility"_n)();
    out["cost_estimate"] = self.attr("estimate_cost"_n)(shots);
    return out;
}

// ------------------------------------------------------------------ module functions

/// ResourceEstimator(circuit, HARDWARE_MODELS.get(hardware, HARDWARE_MODELS["generic"])), "generic" read first;
/// a circuit of another kind is refused first, as the function `entry`.
nb::object estimator_for(nb::handle circuit, const nb::str& hardware, const char* entry) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, entry);
    nb::object models = this_module.attr("HARDWARE_MODELS"_n);
    // Subscripted even when `hardware` is present, like an eagerly evaluated default, so a table
    // without "generic" raises for every key.
    nb::object generic = models["generic"_n];
    // Keys match exactly, case included: "IonQ" is a display name, not the key "ionq", and would
    // select generic.
    nb::object model = pyglue::find_item(models, hardware);
    // Each call builds a new estimator with empty caches, so the module functions see the
    // circuit's current gates, unlike an estimator kept across edits.
    return this_module.attr("ResourceEstimator"_n)(circuit, model.is_valid() ? model : generic);
}

// ------------------------------------------------------------------ definitions

void define_hardware_models(nb::module_& m) {
    // Field order matters: make() below passes its values by position, so a field added or moved
    // here needs the same change in `device`, its rows and that call.
    hardware_model = pyglue::record_builder(m, "HardwareModel")
                         .doc(
                             "Timing and error characteristics of a device (times in microseconds); the defaults "
                             "are the generic device. `connectivity` is descriptive only.")
                         .fields({{"name", "str", nb::str("Generic")},
                                  {"single_qubit_gate_time", "float", nb::float_(0.05)},
                                  {"two_qubit_gate_time", "float", nb::float_(0.3)},
                                  {"measurement_time", "float", nb::float_(1.0)},
                                  {"single_qubit_error_rate", "float", nb::float_(0.001)},
                                  {"two_qubit_error_rate", "float", nb::float_(0.01)},
                                  {"readout_error_rate", "float", nb::float_(0.01)},
                                  {"t1", "float", nb::float_(100.0)},
                                  {"t2", "float", nb::float_(50.0)},
                                  {"max_qubits", "int", nb::int_(127)},
                                  {"connectivity", "str", nb::str("all-to-all")}})
                         .finish();
    struct device {
        const char *key, *name;
        double t1q, t2q, tm, e1, e2, ero, t1, t2;
        int max_qubits;
        const char* connectivity;
    };
    const device devices[] = {
        {"ibm_quantum", "IBM Quantum", 0.05, 0.3, 1.0, 0.0005, 0.01, 0.015, 100.0, 80.0, 127, "grid"},
        {"ionq", "IonQ", 10.0, 200.0, 100.0, 0.0001, 0.005, 0.001, 1000000.0, 500000.0, 32, "all-to-all"},
        {"rigetti", "Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear"}};
    nb::dict models;
    // Calling the class without arguments takes the field defaults, so editing a default above
    // also changes the "generic" entry.
    models["generic"] = hardware_model.cls()();
    for (const device& d : devices)
        models[d.key] = hardware_model.make({nb::str(d.name), nb::float_(d.t1q), nb::float_(d.t2q), nb::float_(d.tm),
                                             nb::float_(d.e1), nb::float_(d.e2), nb::float_(d.ero), nb::float_(d.t1),
                                             nb::float_(d.t2), nb::int_(d.max_qubits), nb::str(d.connectivity)});
    m.attr("HARDWARE_MODELS"_n) = models;
}

void define_estimator(nb::module_& m) {
    pyglue::class_builder cls(m, "ResourceEstimator");
    cls.doc(
           "Execution time, error budget, hardware fit and cost of one circuit on one HardwareModel. Only H, X, Y, "
           "Z, S, T, RX, RY, RZ and CNOT, CZ, SWAP carry time and error: TOFFOLI, SX, GPI, GPI2 and MS count in "
           "the gate total and the depth only, so an IonQ-native circuit gets no gate time or error.")
        .def("__init__", {"self", "circuit", {"hardware_model", nb::none()}}, estimator_init)
        .def("estimate_execution_time", {"self"}, execution_time,
             "Microseconds per shot: depth * (N1 t1q + N2 t2q) / max(1, gates) + measurement time.")
        .def("estimate_error_rate", {"self"}, error_rate,
             "min(1.0, N1 e1 + N2 e2 + n_qubits e_readout); decoherence not included.")
        .def("estimate_decoherence_error", {"self"}, decoherence_error,
             "1 - (1 - r)(1 - d) with r = 1 - exp(-t/t1), d = 1 - exp(-t/t2), t the time of one shot.")
        .def("check_hardware_compatibility", {"self"}, hardware_compatibility,
             "compatible (qubits within max_qubits), issues (the qubit shortfall; an error rate above 0.5, which "
             "does not change compatible), hardware, qubits_required, estimated_error_rate.")
        .def("estimate_cost", {"self", {"shots", nb::int_(1024)}}, cost,
             "base_cost_per_shot ((qubits 0.1 + gates 0.01) + depth 0.05), total_cost, execution_time_seconds, "
             "shots.")
        .def("summary", {"self", {"shots", nb::int_(1024)}}, estimator_summary,
             "complexity, execution_time_us, error_rate, decoherence_error, hardware_compatibility, "
             "cost_estimate.");
    nb::object estimator = cls.finish();
    const nb::handle float_ = pyglue::builtin(&PyFloat_Type), dict_ = pyglue::builtin(&PyDict_Type),
                     int_ = pyglue::builtin(&PyLong_Type);
    // Needs HardwareModel already on the module, so the records must be defined before the
    // estimator.
    nb::object optional_model = nb::module_::import_("typing").attr("Optional"_n)[m.attr("HardwareModel"_n)];
    pyglue::annotate(estimator.attr("__init__"_n),
                     {{"circuit", m.attr("UnifiedCircuit"_n)}, {"hardware_model", optional_model}});
    for (const char* name : {"estimate_execution_time", "estimate_error_rate", "estimate_decoherence_error"})
        pyglue::annotate(estimator.attr(name), {{"return", float_}});
    pyglue::annotate(estimator.attr("check_hardware_compatibility"_n), {{"return", dict_}});
    for (const char* name : {"estimate_cost", "summary"})
        pyglue::annotate(estimator.attr(name), {{"shots", int_}, {"return", dict_}});
}

void define_functions(nb::module_& m) {
    const char* lookup = " A key HARDWARE_MODELS lacks silently selects \"generic\".";
    // Static storage keeps the text behind c_str() valid after this function returns.
    static const std::string resources = std::string("ResourceEstimator(circuit, model).summary(shots).") + lookup;
    static const std::string time = std::string("Microseconds per shot on the model.") + lookup;
    static const std::string hw_cost = std::string("ResourceEstimator(circuit, model).estimate_cost(shots).") + lookup;
    const nb::handle str_ = pyglue::builtin(&PyUnicode_Type), int_ = pyglue::builtin(&PyLong_Type),
                     dict_ = pyglue::builtin(&PyDict_Type), float_ = pyglue::builtin(&PyFloat_Type);
    const nb::object circuit_type = m.attr("UnifiedCircuit"_n);
    nb::object f = pyglue::def(
        m, "estimate_resources", {"circuit", {"hardware", nb::str("generic")}, {"shots", nb::int_(1024)}},
        [](nb::handle circuit, nb::str hardware, nb::int_ shots) {
            return estimator_for(circuit, hardware, "estimate_resources").attr("summary"_n)(shots);
        },
        resources.c_str());
    pyglue::annotate(f, {{"circuit", circuit_type}, {"hardware", str_}, {"shots", int_}, {"return", dict_}});
    f = pyglue::def(
        m, "estimate_execution_time", {"circuit", {"hardware", nb::str("generic")}},
        [](nb::handle circuit, nb::str hardware) {
            return estimator_for(circuit, hardware, "estimate_execution_time").attr("estimate_execution_time"_n)();
        },
        time.c_str());
    pyglue::annotate(f, {{"circuit", circuit_type}, {"hardware", str_}, {"return", float_}});
    f = pyglue::def(
        m, "estimate_hardware_cost", {"circuit", {"hardware", nb::str("generic")}, {"shots", nb::int_(1024)}},
        [](nb::handle circuit, nb::str hardware, nb::int_ shots) {
            return estimator_for(circuit, hardware, "estimate_hardware_cost").attr("estimate_cost"_n)(shots);
        },
        hw_cost.c_str());
    pyglue::annotate(f, {{"circuit", circuit_type}, {"hardware", str_}, {"shots", int_}, {"return", dict_}});
}

}  // namespace

NB_MODULE(cost_estimator, m) {
    m.doc() = "Quantum resource estimation tools.";
    this_module.bind(m);
    pyglue::import("numpy");
    // Puts the class on this module, where the annotations in both define functions fetch it;
    // CircuitComplexity, imported next, is what the estimator's constructor looks up.
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    pyglue::import_names(m, "korvane.analysis.complexity", {"CircuitComplexity"});
    define_hardware_models(m);
    define_estimator(m);
    define_functions(m);
}
