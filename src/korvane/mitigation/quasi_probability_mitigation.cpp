// korvane.mitigation.quasi_probability_mitigation: probabilistic error cancellation (PEC) by quasi-probability
// sampling of the inverse of depolarizing gate noise.
//
// Invariants:
// - A gate on k = 1, 2 or 3 qubits is decomposed into the exact inverse of N(rho) = (1 - e) rho +
//   e / (D - 1) sum_{P != I} P rho P, D = 4^k: the ideal operation with (D - 1 - e) / (D - 1 - D e) and each
//   non-identity Pauli string (lexicographic over I, X, Y, Z, local qubit 0 first), applied before the gate, with
//   -e / (D - 1 - D e). The coefficients sum to 1; the rate is clamped to 0.99 (D - 1) / D at the singular point.
//   Any other k gets the ideal operation alone, with a warning.
// - The noise model is the caller's dict, by reference; every attribute is read at call time and every hook
//   (decompose_noisy_gate, sample_from_decomposition, mitigate_circuit) is found by attribute lookup.
// - The generator is a numpy.random.RandomState; each draw is what rng.choice(len(ops), p=|c| / sum|c|) gives.
// - mitigate_circuit reads circuit.gates once (a list of strong references) and each gate's type, targets and
//   parameters once per call; every sample and the decomposition use that snapshot, so an executor that changes
//   the caller's circuit changes nothing here.
// - While sample_from_decomposition is the class's own and rng is exactly a RandomState, a sample draws one
//   rng.random_sample(G) and searches each gate's cumulative distribution here (which is what G successive
//   choice calls draw), with each (gate, operation) pair's qubits mapped once per call. A decomposition NumPy
//   would refuse or an operation qubit outside its gate sends the call through the hooks instead, which then
//   report it as they would.
// - A gate acts on its targets and then its controls: it is decomposed over all of them, and the operation gate
//   of its own type keeps the controls.
// - Sample circuits are filled through model::pass_result, as add_gate fills them (the gates made natively while
//   the circuit's add_gate is the model's own).
// - n_samples is measured against the memory its values need (MemoryError) before the first sample, and the
//   sampling loop polls for Ctrl-C.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"
#include "model/run_checks.hpp"
#include "native/interrupt.hpp"
#include "native/mt19937.hpp"
#include "native/sampling.hpp"
#include "model/circuit_kinds.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::module_ref this_module;
pyglue::kept<> unified_circuit, numpy, random_state_class;
const pyglue::logger log("korvane.mitigation.quasi_probability_mitigation");

// ------------------------------------------------------------------ records

pyglue::record_type decomposition_record, pec_result;

void define_records(nb::module_& m) {
    decomposition_record = pyglue::record_builder(m, "QuasiProbabilityDecomposition")
                               .doc(
                                   "Quasi-probability decomposition of a noisy operation: implementable operations\n"
                                   "with real (possibly negative) coefficients and the sum of their magnitudes.")
                               .fields({{"operations", "List[UnifiedCircuit]"},
                                        {"coefficients", "List[float]"},
                                        {"sampling_overhead", "float"}})
                               .finish();
    pec_result = pyglue::record_builder(m, "PECResult")
                     .doc("Result from probabilistic error cancellation.")
                     .fields({{"mitigated_value", "float"},
                              {"raw_value", "float"},
                              {"sampling_overhead", "float"},
                              {"n_samples_used", "int"},
                              {"variance", "float"},
                              {"metadata", "Dict[str, Any]"}})
                     .finish();
}

// ------------------------------------------------------------------ construction

void canceller_init(nb::handle self, std::optional<nb::dict> noise_model, double max_overhead, nb::int_ n_samples,
                    std::optional<nb::int_> seed) {
    if (noise_model && nb::len(*noise_model) != 0)
        self.attr("noise_model"_n) = *noise_model;
    else
        self.attr("noise_model"_n) = self.attr("_default_noise_model"_n)();
    self.attr("max_overhead"_n) = nb::float_(max_overhead);
    self.attr("n_samples"_n) = n_samples;
    self.attr("rng"_n) = seed ? random_state_class(*seed) : random_state_class();
}

nb::dict default_noise_model(nb::handle) {
    nb::dict model;
    model["type"_n] = "depolarizing";
    model["single_qubit_error_rate"_n] = 0.001;
    model["two_qubit_error_rate"_n] = 0.01;
    return model;
}

// ------------------------------------------------------------------ decomposition

constexpr native::gate_kind pauli_kinds[3] = {native::gate_kind::x, native::gate_kind::y, native::gate_kind::z};

/// A new list [0, 1, ..., count - 1].
nb::list range_list(int64_t count) {
    nb::list out;
    for (int64_t q = 0; q < count; ++q) out.append(q);
    return out;
}

nb::object decompose_noisy_gate(nb::handle self, nb::handle gate_type, nb::int_ n_qubits_arg) {
    const int64_t k = pyglue::saturated(n_qubits_arg);
    nb::object width = n_qubits_arg;
    std::vector<double> coefficients;
    nb::list operations;
    {
        nb::object ideal = model::new_circuit(unified_circuit, width);
        model::circuit_writer(ideal).add(gate_type, range_list(k));
        operations.append(ideal);
    }
    if (k < 1 || k > 3) {
        log.warning("No Pauli decomposition for a gate on " + std::to_string(k) + " qubits: " + pyglue::str(gate_type) +
                    " is not mitigated");
        coefficients.push_back(1.0);
    } else {
        nb::object model = self.attr("noise_model"_n);
        nb::object rate = model[k == 1 ? "single_qubit_error_rate"_n.handle() : "two_qubit_error_rate"_n.handle()];
        double eps = pyglue::to_float(rate);
        const int64_t dim = int64_t(1) << (2 * k);
        const double d = double(dim), bound = (d - 1.0) / d;
        if (eps >= bound) {
            log.error("Error rate >= " + pyglue::float_repr(bound) + ", PEC not applicable");
            eps = 0.99 * bound;
        }
        const double denominator = d - 1.0 - d * eps;
        coefficients.push_back((d - 1.0 - eps) / denominator);
        const double pauli = -eps / denominator;
        for (int64_t s = 1; s < dim; ++s) {
            nb::object op = model::new_circuit(unified_circuit, width);
            model::circuit_writer writer(op);
            for (int64_t q = 0; q < k; ++q) {
                const int letter = int((s >> (2 * (k - 1 - q))) & 3);
                if (!letter) continue;
                nb::list on;
                on.append(q);
                writer.add(model::core_gate_type(pauli_kinds[letter - 1]), on);
            }
            writer.add(gate_type, range_list(k));
            operations.append(op);
            coefficients.push_back(pauli);
        }
    }
    double overhead = 0.0;
    nb::list coefficient_list;
    for (double c : coefficients) overhead += std::fabs(c), coefficient_list.append(c);
    const double limit = pyglue::to_float(self.attr("max_overhead"_n));
    if (overhead > limit)
        log.warning("Sampling overhead " + pyglue::format_float(overhead, ".2f") + " exceeds max " +
                    pyglue::float_repr(limit) + ". Consider using ZNE or reducing error rate.");
    return decomposition_record.make({operations, coefficient_list, nb::float_(overhead)});
}

// ------------------------------------------------------------------ sampling

/// A decomposition read for drawing: its operations, the probabilities |c| / sum |c| (summed in list order) and
/// the weight of each operation, sign(c) times the stored overhead.
struct draw_plan {
    nb::object operations;  // a list
    std::vector<double> probabilities, weights;
};

/// Lists of different lengths raise NumPy's ValueError before any element is read.
draw_plan plan_of(nb::handle decomposition) {
    draw_plan plan;
    plan.operations = pyglue::list_of(nb::object(decomposition.attr("operations"_n)));
    nb::object coefficients = pyglue::list_of(nb::object(decomposition.attr("coefficients"_n)));
    if (nb::len(plan.operations) != nb::len(coefficients))
        pyglue::raise(PyExc_ValueError, "'a' and 'p' must have same size");
    const double overhead = pyglue::to_float(decomposition.attr("sampling_overhead"_n));
    std::vector<double> magnitudes;
    double total = 0.0;
    for (nb::handle c : coefficients) {
        const double v = pyglue::to_float(c);
        magnitudes.push_back(std::fabs(v));
        total += std::fabs(v);
        plan.weights.push_back(v > 0.0 ? overhead : v < 0.0 ? -overhead : v == 0.0 ? 0.0 : v);
    }
    for (double a : magnitudes) plan.probabilities.push_back(a / total);
    return plan;
}

nb::tuple sample_from_decomposition(nb::handle self, nb::handle decomposition) {
    draw_plan plan = plan_of(decomposition);
    const size_t n_ops = nb::len(plan.operations);
    nb::object rng = self.attr("rng"_n);
    nb::dict kwargs;
    kwargs["p"_n] = pyglue::numpy_array(std::vector<double>(plan.probabilities));
    // NumPy checks the sizes and the probabilities before it draws: the record's lists are read only after.
    nb::object drawn = rng.attr("choice"_n)(n_ops, **kwargs);
    const int64_t i = pyglue::to_index(drawn.ptr());
    if (i < 0 || size_t(i) >= n_ops)
        pyglue::raise(PyExc_IndexError, "drawn index " + std::to_string(i) + " is outside the decomposition");
    return nb::make_tuple(plan.operations[size_t(i)], plan.weights[size_t(i)]);
}

// ------------------------------------------------------------------ the driver

/// What one call reads of a circuit gate. Its qubits, in local order, are its targets and then its controls.
struct gate_reading {
    nb::object gate, type;
    nb::object targets;     // a list
    nb::object controls;    // a list, or null when the gate has none (None or empty)
    nb::object parameters;  // a dict copy, or null when the gate has none
    Py_ssize_t arity() const {
        return PyList_GET_SIZE(targets.ptr()) + (controls.is_valid() ? PyList_GET_SIZE(controls.ptr()) : 0);
    }
    /// The gate's j-th qubit, 0 <= j < arity().
    nb::handle qubit(Py_ssize_t j) const {
        const Py_ssize_t nt = PyList_GET_SIZE(targets.ptr());
        return j < nt ? PyList_GET_ITEM(targets.ptr(), j) : PyList_GET_ITEM(controls.ptr(), j - nt);
    }
};

gate_reading read_gate(nb::handle gate) {
    gate_reading v;
    v.gate = nb::borrow(gate);
    v.type = gate.attr("gate_type"_n);
    v.targets = pyglue::list_of(nb::object(gate.attr("targets"_n)));
    nb::object controls = gate.attr("controls"_n);
    if (pyglue::to_bool(controls)) v.controls = pyglue::list_of(controls);
    nb::object parameters = gate.attr("parameters"_n);
    if (!parameters.is_none()) {
        nb::dict copy;
        if (PyDict_Merge(copy.ptr(), parameters.ptr(), 1) != 0) throw nb::python_error();
        v.parameters = copy;
    }
    return v;
}

/// One gate of an operation placed on a circuit gate: its type, its qubits (local qubit j standing for the circuit
/// gate's j-th qubit: its targets, then its controls) and whether it is of the circuit gate's own type, so it
/// stands for that gate: it carries a copy of its parameters, and those of its qubits past the gate's target
/// count are its controls.
struct placed_gate {
    nb::object type, targets;
    nb::object controls;  // a list, or null
    bool own_type;
};

std::vector<placed_gate> place_operation(nb::handle operation, const gate_reading& view, size_t index) {
    std::vector<placed_gate> out;
    nb::object op_gates = pyglue::list_of(nb::object(operation.attr("gates"_n)));
    const Py_ssize_t arity = view.arity(), n_targets = PyList_GET_SIZE(view.targets.ptr());
    for (nb::handle og : op_gates) {
        nb::object type = og.attr("gate_type"_n);
        nb::object local = pyglue::list_of(nb::object(og.attr("targets"_n)));
        const bool own_type = type.equal(view.type);
        nb::list mapped, controls;
        for (nb::handle l : local) {
            const int64_t j = pyglue::to_index(l.ptr());
            if (j < 0 || j >= arity)
                pyglue::raise(PyExc_IndexError, "Operation qubit " + std::to_string(j) + " is outside the " +
                                                    std::to_string(arity) + " targets of gate " +
                                                    std::to_string(index));
            (own_type && view.controls.is_valid() && nb::len(mapped) >= size_t(n_targets) ? controls : mapped)
                .append(view.qubit(Py_ssize_t(j)));
        }
        out.push_back(
            {std::move(type), std::move(mapped), nb::len(controls) ? nb::object(controls) : nb::object(), own_type});
    }
    return out;
}

/// Adds placed gates to a sample circuit, each with new qubit lists and, for the circuit gate's own type,
/// a new copy of its parameters.
void add_placed(model::pass_result& out, const std::vector<placed_gate>& gates, const gate_reading& view) {
    for (const placed_gate& g : gates) {
        nb::object targets = pyglue::slice(g.targets, nb::int_(0), nb::none());
        nb::object parameters =
            g.own_type && view.parameters.is_valid() ? nb::object(pyglue::dict_copy(view.parameters)) : nb::none();
        if (g.controls.is_valid())
            out.add(g.type, targets, parameters, pyglue::slice(g.controls, nb::int_(0), nb::none()));
        else
            out.add(g.type, targets, parameters);
    }
}

/// Per gate: its cumulative distribution, the weights of its operations and each operation's placed gates.
struct fast_gate {
    std::vector<double> cdf, weights;
    std::vector<std::vector<placed_gate>> operations;
};

/// The native draws' plan, or nothing when a decomposition or an operation needs the hooks' own handling.
std::optional<std::vector<fast_gate>> make_fast_plan(const std::vector<gate_reading>& views,
                                                     const std::vector<nb::object>& lowerings) {
    std::vector<fast_gate> plan;
    try {
        for (size_t i = 0; i < views.size(); ++i) {
            draw_plan d = plan_of(lowerings[i]);
            if (nb::len(d.operations) == 0) return std::nullopt;
            const native::weighted_choice choice(d.probabilities);
            fast_gate g;
            g.cdf.assign(choice.cdf().begin(), choice.cdf().end());
            g.weights = std::move(d.weights);
            for (nb::handle op : d.operations) g.operations.push_back(place_operation(op, views[i], i));
            plan.push_back(std::move(g));
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    } catch (std::invalid_argument&) {
        return std::nullopt;
    }
    return plan;
}

/// `count` uniform doubles from rng.random_sample(count).
std::vector<double> uniforms(nb::handle rng, size_t count) {
    nb::object drawn = rng.attr("random_sample"_n)(count);
    using view = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    view v;
    if (!nb::try_cast<view>(drawn, v) || v.size() != count)
        pyglue::raise(PyExc_TypeError, "random_sample did not return a float64 array");
    return std::vector<double>(v.data(), v.data() + count);
}

/// Population mean and variance as NumPy's mean and var give them; NaN for no values.
std::pair<double, double> mean_and_variance(std::vector<double>&& values) {
    if (values.empty()) return {std::nan(""), std::nan("")};
    nb::object array = pyglue::numpy_array(std::move(values));
    return {pyglue::to_float(numpy.handle().attr("mean"_n)(array)),
            pyglue::to_float(numpy.handle().attr("var"_n)(array))};
}

// The class's own sample_from_decomposition, called natively while not overridden.
pyglue::kept<> own_sample;

nb::object mitigate_circuit(nb::handle self, nb::handle circuit, nb::handle executor) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "ProbabilisticErrorCanceller.mitigate_circuit");
    nb::object snapshot = pyglue::list_of(nb::object(circuit.attr("gates"_n)));
    nb::object width = circuit.attr("n_qubits"_n);
    std::vector<gate_reading> views;
    for (nb::handle g : snapshot) views.push_back(read_gate(g));
    const size_t n_gates = views.size();

    std::vector<nb::object> lowerings;
    double total_overhead = 1.0;
    for (const gate_reading& v : views) {
        nb::object lowering = self.attr("decompose_noisy_gate"_n)(v.type, v.arity());
        total_overhead *= pyglue::to_float(lowering.attr("sampling_overhead"_n));
        lowerings.push_back(std::move(lowering));
    }
    log.info("Total sampling overhead: " + pyglue::format_float(total_overhead, ".2f") + "x");
    const double limit = pyglue::to_float(self.attr("max_overhead"_n));
    if (total_overhead > limit)
        log.warning("Circuit overhead " + pyglue::format_float(total_overhead, ".2f") + " exceeds max " +
                    pyglue::float_repr(limit) + ". Results may have high variance.");

    nb::object n_samples = self.attr("n_samples"_n);
    const int64_t count = pyglue::to_saturated_int(n_samples, "n_samples");
    if (count > 0)
        model::check_memory(uint64_t(count), sizeof(double), pyglue::str(n_samples) + " samples need",
                            " for their values");
    nb::object sample = self.attr("sample_from_decomposition"_n);
    std::optional<std::vector<fast_gate>> fast;
    if (count > 0 && pyglue::is_own_method(sample, self, own_sample.handle())) fast = make_fast_plan(views, lowerings);

    std::vector<double> weighted;
    weighted.reserve(size_t(std::clamp<int64_t>(count, 0, int64_t(1) << 20)));
    native::interrupt_poller interrupts;  // an executor that runs no Python code sees no Ctrl-C itself
    for (int64_t s = 0; s < count; ++s) {
        interrupts.poll();
        double total_weight = 1.0;
        nb::object sample_circuit;
        {
            // The collector stays paused only while the sample is filled, not while the executor runs.
            model::pass_result out(unified_circuit, width);
            nb::object rng = fast ? self.attr("rng"_n) : nb::object();
            if (fast && Py_TYPE(rng.ptr()) == (PyTypeObject*) random_state_class.ptr()) {
                const std::vector<double> u = n_gates ? uniforms(rng, n_gates) : std::vector<double>();
                for (size_t i = 0; i < n_gates; ++i) {
                    const fast_gate& g = (*fast)[i];
                    const size_t j = size_t(native::select(g.cdf, u[i]));
                    total_weight *= g.weights[j];
                    add_placed(out, g.operations[j], views[i]);
                }
            } else {
                for (size_t i = 0; i < n_gates; ++i) {
                    nb::object drawn = self.attr("sample_from_decomposition"_n)(lowerings[i]);
                    auto [operation, weight] = pyglue::unpack_pair(drawn);
                    add_placed(out, place_operation(operation, views[i], i), views[i]);
                    total_weight *= pyglue::to_float(weight);
                }
            }
            sample_circuit = out.circuit();
        }
        nb::object value = executor(sample_circuit);
        weighted.push_back(pyglue::to_float(value) * total_weight);
    }
    const auto [mitigated, variance] = mean_and_variance(std::move(weighted));
    const double raw = pyglue::to_float(executor(circuit));
    log.info("PEC: raw=" + pyglue::format_float(raw, ".4f") + ", mitigated=" + pyglue::format_float(mitigated, ".4f") +
             ", variance=" + pyglue::format_float(variance, ".6f"));
    nb::dict metadata;
    metadata["n_gates"] = n_gates;
    metadata["noise_model"_n] = self.attr("noise_model"_n);
    return pec_result.make({nb::float_(mitigated), nb::float_(raw), nb::float_(total_overhead), n_samples,
                            nb::float_(variance), metadata});
}

nb::object mitigate(nb::handle self, nb::handle circuit, nb::handle executor, std::optional<nb::dict> metadata) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "ProbabilisticErrorCanceller.mitigate");
    nb::object result = self.attr("mitigate_circuit"_n)(circuit, executor);
    if (metadata && nb::len(*metadata) != 0) nb::object(result.attr("metadata"_n)).attr("update"_n)(*metadata);
    return result;
}

void define_canceller(nb::module_& m) {
    nb::object cls =
        pyglue::class_builder(m, "ProbabilisticErrorCanceller")
            .doc(
                "Probabilistic error cancellation: each gate's depolarizing noise is inverted by a quasi-probability\n"
                "mixture of the ideal gate and Pauli-corrected gates; circuits drawn from the mixture run through a\n"
                "caller's expectation executor and their sign-weighted values are averaged.\n\n"
                "noise_model is the caller's dict itself (later changes take effect at the next decomposition);\n"
                "rng is a numpy.random.RandomState(seed). Bind a circuit's parameters first.")
            .def("__init__",
                 {"self",
                  {"noise_model", nb::none()},
                  {"max_overhead", nb::float_(10.0)},
                  {"n_samples", nb::int_(1000)},
                  {"seed", nb::none()}},
                 canceller_init)
            .def("_default_noise_model", {"self"}, default_noise_model,
                 "A new default model: depolarizing, single-qubit rate 0.001, two-qubit rate 0.01.")
            .def("decompose_noisy_gate", {"self", "gate_type", {"n_qubits", nb::int_(1)}}, decompose_noisy_gate,
                 "QuasiProbabilityDecomposition inverting depolarizing noise on a gate of n_qubits qubits (1 to 3;\n"
                 "any other count gets the ideal operation alone, with a warning). The rate is the single-qubit one\n"
                 "for one qubit and the two-qubit one otherwise; at or past (D - 1) / D it is clamped after an error\n"
                 "line.")
            .def("sample_from_decomposition", {"self", "decomposition"}, sample_from_decomposition,
                 "(operation, weight): one rng.choice over the operations with probabilities |c| / sum |c|, and\n"
                 "sign(c) times the stored sampling_overhead.")
            .def("mitigate_circuit", {"self", "circuit", "executor"}, mitigate_circuit,
                 "PECResult of n_samples circuits drawn gate by gate from each gate's decomposition, run through the\n"
                 "executor, then the input circuit itself (raw_value). The circuit's gates are read once; a gate\n"
                 "is decomposed over its targets and controls, and keeps its controls in every sample.")
            .def("mitigate", {"self", "circuit", "executor", {"metadata", nb::none()}}, mitigate,
                 "self.mitigate_circuit(circuit, executor), with a non-empty metadata dict merged into the\n"
                 "result's metadata.")
            .finish();
    own_sample = nb::object(cls.attr("__dict__"_n))["sample_from_decomposition"];
}

// ------------------------------------------------------------------ AdaptivePEC

pyglue::kept<> adaptive_class;

void adaptive_init(nb::handle self, std::optional<nb::dict> noise_model, double max_overhead, nb::int_ initial_samples,
                   nb::int_ max_samples, double target_precision, std::optional<nb::int_> seed) {
    nb::object base_init = nb::handle((PyObject*) &PySuper_Type)(adaptive_class.handle(), self).attr("__init__"_n);
    base_init(noise_model ? nb::object(*noise_model) : nb::none(), max_overhead, initial_samples,
              seed ? nb::object(*seed) : nb::none());
    self.attr("max_samples"_n) = max_samples;
    self.attr("target_precision"_n) = nb::float_(target_precision);
}

/// Restores the instance's n_samples when a call ends, however it ends.
struct restore_samples {
    nb::handle self;
    nb::object saved;
    ~restore_samples() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            nb::setattr(self, "n_samples"_n, saved);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(self);
        }
        PyErr_Restore(type, value, trace);
    }
};

nb::object adaptive_mitigate_circuit(nb::handle self, nb::handle circuit, nb::handle executor) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "AdaptivePEC.mitigate_circuit");
    nb::object initial = self.attr("n_samples"_n);
    const int64_t first = pyglue::to_saturated_int(initial, "n_samples");
    if (first < 1)
        pyglue::raise(PyExc_ValueError,
                      "n_samples must be at least 1 for adaptive sampling, got " + pyglue::str(initial));
    restore_samples guard{self, initial};
    nb::object base_mitigate = this_module.attr("ProbabilisticErrorCanceller"_n).attr("mitigate_circuit"_n);
    nb::object result = base_mitigate(self, circuit, executor);
    int64_t current = first;
    double variance = pyglue::to_float(result.attr("variance"_n));
    for (;;) {
        const int64_t budget = pyglue::to_saturated_int(self.attr("max_samples"_n), "max_samples");
        if (current >= budget) break;
        const double std_error = std::sqrt(variance / double(current));
        if (std_error < pyglue::to_float(self.attr("target_precision"_n))) {
            log.info("Target precision reached with " + std::to_string(current) + " samples");
            break;
        }
        const int64_t additional = std::min(current, budget - current);
        self.attr("n_samples"_n) = additional;
        nb::object more = base_mitigate(self, circuit, executor);
        const int64_t total = current + additional;
        const double pooled = (pyglue::to_float(result.attr("mitigated_value"_n)) * double(current) +
                               pyglue::to_float(more.attr("mitigated_value"_n)) * double(additional)) /
                              double(total);
        result.attr("mitigated_value"_n) = nb::float_(pooled);
        current = total;
        variance =
            (variance * double(total - additional) + pyglue::to_float(more.attr("variance"_n)) * double(additional)) /
            double(total);
        if (log.enabled(pyglue::logger::DEBUG))
            log.debug("Added " + std::to_string(additional) + " samples, total: " + std::to_string(current));
    }
    result.attr("n_samples_used"_n) = current;
    result.attr("variance"_n) = nb::float_(variance);
    return result;
}

void define_adaptive(nb::module_& m) {
    nb::object base = this_module.attr("ProbabilisticErrorCanceller"_n);
    adaptive_class =
        pyglue::class_builder(m, "AdaptivePEC")
            .doc(
                "Probabilistic error cancellation that adds batches (doubling the total, up to max_samples) until\n"
                "the standard error of the mitigated value falls below target_precision. n_samples is the first\n"
                "batch's size; each call restores it when it ends. Variances pool as the sample-weighted mean of\n"
                "the batches' variances.")
            .def("__init__",
                 {"self",
                  {"noise_model", nb::none()},
                  {"max_overhead", nb::float_(10.0)},
                  {"initial_samples", nb::int_(100)},
                  {"max_samples", nb::int_(10000)},
                  {"target_precision", nb::float_(0.01)},
                  {"seed", nb::none()}},
                 adaptive_init)
            .def("mitigate_circuit", {"self", "circuit", "executor"}, adaptive_mitigate_circuit,
                 "PECResult pooled over batches, each a full run of ProbabilisticErrorCanceller.mitigate_circuit;\n"
                 "the first batch's record, updated in place. ValueError when n_samples is below 1.")
            .finish({base});
}

// ------------------------------------------------------------------ factory

nb::object create_pec_mitigator(std::optional<nb::dict> noise_model, double max_overhead, nb::int_ n_samples,
                                bool adaptive, std::optional<nb::int_> seed) {
    nb::dict kwargs;
    kwargs["noise_model"_n] = noise_model ? nb::object(*noise_model) : nb::none();
    kwargs["max_overhead"_n] = nb::float_(max_overhead);
    kwargs["seed"] = seed ? nb::object(*seed) : nb::none();
    if (!adaptive) {
        kwargs["n_samples"_n] = n_samples;
        return this_module.attr("ProbabilisticErrorCanceller"_n)(**kwargs);
    }
    const nb::int_ hundred(100);
    const bool below = pyglue::less(n_samples, hundred);
    kwargs["initial_samples"] = below ? nb::object(n_samples) : nb::object(hundred);
    kwargs["max_samples"_n] = n_samples;
    return this_module.attr("AdaptivePEC"_n)(**kwargs);
}

void define_factory(nb::module_& m) {
    pyglue::def(m, "create_pec_mitigator",
                {{"noise_model", nb::none()},
                 {"max_overhead", nb::float_(10.0)},
                 {"n_samples", nb::int_(1000)},
                 {"adaptive", nb::bool_(false)},
                 {"seed", nb::none()}},
                create_pec_mitigator,
                "A ProbabilisticErrorCanceller, or with adaptive an AdaptivePEC whose budget is n_samples and whose\n"
                "first batch holds min(n_samples, 100).");
}

}  // namespace

NB_MODULE(quasi_probability_mitigation, m) {
    m.doc() = "Probabilistic error cancellation by quasi-probability sampling.";
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    random_state_class = numpy.handle().attr("random"_n).attr("RandomState"_n);
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    define_records(m);
    define_canceller(m);
    define_adaptive(m);
    define_factory(m);
}
