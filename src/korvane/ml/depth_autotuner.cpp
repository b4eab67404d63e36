// korvane.ml.depth_autotuner: a per-epoch depth schedule and a simplifier of IonQ JSON circuits.
//
// Invariants:
// - The depth of a gate list is its number of gates.
// - No pass modifies the list or any gate dictionary it is given: a pass returns its input list itself
//   when it has nothing to do, else a new list; gates passed through are the input's own dictionaries, and
//   a merged rotation is a shallow copy of the first gate of its run with "rotation" replaced.
// - Angles reduce with Python's floored `%` by the double 2π (0 <= r < 2π; a tiny negative sum gives 2π).
// - Gate dictionaries are read by fixed keys ("gate", "rotation", "target", "targets") through their own
//   get, so a gate that is no dictionary fails the pass that reads it.
// - Configuration attributes are read at every call; the passes are reached through attribute lookup.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::logger logger("korvane.ml.depth_autotuner");

// The reduction of angles and the upper bound of the identity test share this constant, and they
// must agree for angles just below a full turn to be recognized.
constexpr double two_pi = 2 * std::numbers::pi;

// ------------------------------------------------------------------ CircuitOptimizationResult

void define_result(nb::module_& m) {
    pyglue::record_builder(m, "CircuitOptimizationResult")
        .doc("Figures of one circuit simplification.")
        .fields({{"original_depth", "int"},
                 {"optimized_depth", "int"},
                 {"original_gate_count", "int"},
                 {"optimized_gate_count", "int"},
                 {"optimization_time_ms", "float"},
                 {"techniques_applied", "List[str]"}})
        .finish();
}

// ------------------------------------------------------------------ DepthAutotuner

void tuner_init(nb::handle self, nb::int_ initial_depth, nb::int_ min_depth, nb::str schedule, bool merging,
                bool identity_removal, bool pruning, double identity_threshold) {
    self.attr("initial_depth"_n) = initial_depth;
    self.attr("min_depth"_n) = min_depth;
    self.attr("adaptation_schedule"_n) = schedule;
    self.attr("enable_gate_merging"_n) = nb::bool_(merging);
    self.attr("enable_identity_removal"_n) = nb::bool_(identity_removal);
    self.attr("enable_entanglement_pruning"_n) = nb::bool_(pruning);
    self.attr("identity_threshold"_n) = nb::float_(identity_threshold);
    // Starting at initial_depth gives optimize_circuit a target before any epoch has been
    // scheduled.
    self.attr("current_depth"_n) = initial_depth;
    logger.info("Initialized depth autotuner: depth " + pyglue::str(initial_depth) + "→" + pyglue::str(min_depth) +
                ", schedule=" + pyglue::str(schedule));
}

nb::int_ depth_for_epoch(nb::handle self, nb::int_ epoch, nb::int_ total_epochs) {
    // A total below 1 is replaced by 1 to avoid a division by zero.
    nb::object divisor = pyglue::less(total_epochs, nb::int_(1)) ? nb::object(nb::int_(1)) : nb::object(total_epochs);
    // With 0-based epochs the last one stays short of 1: epoch 9 of 10 gives p = 0.9.
    double p = pyglue::to_float(pyglue::true_divide(epoch, divisor));
    nb::object initial = self.attr("initial_depth"_n), minimum = self.attr("min_depth"_n);
    double i = pyglue::to_float(initial), m = pyglue::to_float(minimum);
    double span = pyglue::to_float(pyglue::subtract(initial, minimum));
    nb::object schedule = self.attr("adaptation_schedule"_n);
    double d;
    if (schedule.equal(nb::str("exponential"))) {
        // At p = 1 the span is still multiplied by e^-3, about 0.05, so the curve approaches the
        // minimum without reaching it. From 10 to 2, p = 0.9 gives about 2.54, hence depth 3.
        d = m + span * std::exp(-3 * p);
    } else if (schedule.equal(nb::str("step"))) {
        // The first 30% of training uses the initial depth, the stretch up to 70% the mean of both
        // depths, and the rest the minimum. For 4 and 2 that is 4, 3, 2; for 5 and 2 the mean 3.5
        // rounds up to 4.
        d = p < 0.3 ? i : p < 0.7 ? pyglue::to_float(pyglue::add(initial, minimum)) / 2 : m;
    } else {
        if (!schedule.equal(nb::str("linear")))
            logger.warning("Unknown schedule '" + pyglue::str(schedule) + "', using linear");
        // For 4 to 2 over 10 epochs, epoch 5 gives exactly 3, and epoch 9 gives 2.2, which rounds
        // up to 3.
        d = i - span * p;
    }
    nb::int_ depth = pyglue::int_of(std::ceil(d));
    // This write is a side effect that later optimize_circuit calls rely on when they receive no
    // target or epochs.
    self.attr("current_depth"_n) = depth;
    return depth;
}

nb::object gate_value(nb::handle gate, const pyglue::name& key, nb::handle fallback) {
    // The fallback covers only an absent key; a key stored with None yields None.
    return gate.attr("get"_n)(key.handle(), fallback);
}

bool name_in(nb::handle name, std::initializer_list<const char*> set) {
    // A name that is not a string matches nothing, so its gate passes through the filters.
    // Matching is exact and case-sensitive: "RX" is not "rx".
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const char* s : set)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), s) == 0) return true;
    return false;
}

// The qubit of a rotation: "target" when present and not None, else the first of a non-empty "targets",
// else None (no qubit).
nb::object qubit_of(nb::handle gate) {
    nb::object target = gate_value(gate, "target"_n, nb::none());
    // The test is for None, not truthiness, because qubit 0 is a valid target.
    if (!target.is_none()) return target;
    nb::object targets = gate_value(gate, "targets"_n, nb::none());
    if (!targets.is_none() && nb::len(targets) > 0) return pyglue::item(targets, 0);
    return nb::none();
}

// Python's remainder takes the sign of the divisor, so -0.5 becomes about 5.783, where C's fmod
// would keep -0.5. Shifting a rotation by 2π changes only its global phase.
nb::object reduced_angle(nb::handle angle) { return pyglue::remainder(angle, nb::float_(two_pi)); }

// Walks the list in runs: i marks the first gate of a run and j the first gate after it. Only
// directly neighbouring entries join, so a gate on another qubit in between ends the run. rx 1.0,
// rx 0.5, ry 0.2 on one qubit become rx 1.5, ry 0.2.
nb::list merge_rotations(nb::handle, nb::list gates) {
    // A list this short comes back as it is, so a lone rotation keeps its angle unreduced.
    if (nb::len(gates) < 2) return gates;
    const size_t n = nb::len(gates);
    nb::list out;
    size_t i = 0;
    while (i < n) {
        nb::object first = gates[i];
        nb::object name = gate_value(first, "gate"_n, nb::str(""));
        if (!name_in(name, {"rx", "ry", "rz"})) {
            out.append(first);
            ++i;
            continue;
        }
        nb::object qubit = qubit_of(first);
        nb::object sum = gate_value(first, "rotation"_n, nb::float_(0.0));
        size_t j = i + 1;
        for (; j < n; ++j) {
            nb::object next = gates[j];
            // Both name and qubit must match, because angles add up only for rotations about the
            // same axis of the same qubit.
            if (!gate_value(next, "gate"_n, nb::str("")).equal(name)) break;
            if (!qubit_of(next).equal(qubit)) break;
            sum = pyglue::add(sum, gate_value(next, "rotation"_n, nb::float_(0.0)));
        }
        // Writing into the first gate itself would change the caller's circuit. Every other key of
        // the merged gate comes from that first gate; those of the later ones are dropped.
        nb::object merged = first.attr("copy"_n)();
        // The sum is reduced once, after the run is complete. A run of a single gate passes here
        // too, so its angle is also brought into range.
        merged["rotation"_n] = reduced_angle(sum);
        out.append(merged);
        // j is at least i + 1, so the loop advances and no gate is counted twice.
        i = j;
    }
    return out;
}

nb::list remove_identity_gates(nb::handle, nb::list gates, double threshold) {
    nb::list out;
    for (nb::handle gate : gates) {
        // The phase gate "p" is included here although merging leaves it alone, since it too does
        // nothing at angle 0. A missing angle counts as 0 and the gate is dropped under a positive
        // threshold.
        if (name_in(gate_value(gate, "gate"_n, nb::str("")), {"rx", "ry", "rz", "p"})) {
            nb::object angle = gate_value(gate, "rotation"_n, nb::float_(0.0));
            double r = pyglue::to_float(reduced_angle(pyglue::absolute(angle)));
            // Angles near a full turn sit at the upper end of the range and need the second test:
            // with threshold 1e-6, 6.283185 is about 3e-7 short of 2π and is dropped. Both tests
            // are strict, so a threshold of 0 keeps even an angle of 0.
            if (r < threshold || r > two_pi - threshold) continue;
        }
        out.append(gate);
    }
    return out;
}

nb::list prune_entanglement(nb::handle, nb::list gates, nb::int_ target_depth) {
    // Length is measured here directly, so overriding _compute_depth affects whether
    // optimize_circuit calls this pass, not how much is removed.
    const size_t depth = nb::len(gates);
    if (!pyglue::greater(nb::int_(depth), target_depth)) return gates;
    std::vector<size_t> entangling;
    for (size_t i = 0; i < depth; ++i)
        if (name_in(gate_value(gates[i], "gate"_n, nb::str("")), {"cnot", "cz", "swap", "ms"})) entangling.push_back(i);
    // The first and last entangling gates are kept, so with fewer than three there is nothing in
    // the middle to remove.
    if (entangling.size() < 3) return gates;
    const size_t m = entangling.size() - 2;
    nb::object excess = pyglue::subtract(nb::int_(depth), target_depth);
    // The comparison is between Python integers, and excess is converted only when it is below m,
    // so an extreme target cannot overflow. If excess exceeds the m removable gates, all of them
    // go and the list stays longer than the target.
    size_t n = pyglue::less(excess, nb::int_(m)) ? pyglue::scalar<size_t>(excess, "excess") : m;
    double step = static_cast<double>(m) / static_cast<double>(n > 1 ? n : 1);
    std::unordered_set<size_t> marked;
    for (size_t k = 0; k < n; ++k) {
        // Since n is at most m, step is at least 1 and the truncated indices differ. With
        // entangling gates at 0, 2, 4, 5, 7, 9 in a list of 10 and target 8, m = 4, n = 2 and step
        // = 2, so the indices 0 and 2 mark gates 2 and 5.
        size_t index = static_cast<size_t>(static_cast<double>(k) * step);
        // The + 1 skips the first entangling gate, and index < m protects the last one.
        if (index < m) marked.insert(entangling[index + 1]);
    }
    nb::list out;
    for (size_t i = 0; i < depth; ++i)
        if (!marked.count(i)) out.append(gates[i]);
    return out;
}

size_t compute_depth(nb::handle, nb::list gates) { return nb::len(gates); }

nb::dict optimize_circuit(nb::handle self, nb::dict circuit, std::optional<nb::int_> target_depth,
                          std::optional<nb::int_> epoch, std::optional<nb::int_> total_epochs) {
    // An explicit target wins over the schedule, which needs both epoch and total_epochs; one of
    // them alone is ignored in favour of the stored depth.
    nb::object target;
    if (target_depth)
        target = *target_depth;
    else if (epoch && total_epochs)
        target = self.attr("get_depth_for_epoch"_n)(*epoch, *total_epochs);
    else
        target = self.attr("current_depth"_n);
    nb::object gates = pyglue::find_item(circuit, "circuit"_n);
    if (!gates.is_valid()) gates = nb::list();
    // The length is taken before the passes replace gates, and serves only the debug message.
    std::string input_length = PyList_Check(gates.ptr()) ? std::to_string(nb::len(gates)) : std::string();
    nb::list techniques;
    // Merging must precede identity removal: rx 0.7 and rx -0.7 on one qubit merge to angle 0,
    // which the next pass drops. In the reverse order neither gate would be removed.
    if (pyglue::to_bool(self.attr("enable_gate_merging"_n))) {
        gates = self.attr("_merge_rotations"_n)(gates);
        techniques.append(nb::str("gate_merging"));
    }
    if (pyglue::to_bool(self.attr("enable_identity_removal"_n))) {
        gates = self.attr("_remove_identity_gates"_n)(gates, self.attr("identity_threshold"_n));
        techniques.append(nb::str("identity_removal"));
    }
    // The depth is measured after the first two passes, so entangling gates are sacrificed only
    // for the excess that remains.
    nb::object depth = self.attr("_compute_depth"_n)(gates);
    if (pyglue::to_bool(self.attr("enable_entanglement_pruning"_n)) && pyglue::greater(depth, target)) {
        gates = self.attr("_prune_entanglement"_n)(gates, target);
        techniques.append(nb::str("entanglement_pruning"));
    }
    // The guard avoids another depth call and the text formatting when debug output is off.
    if (logger.enabled(pyglue::logger::DEBUG)) {
        std::string count = std::to_string(nb::len(gates));
        logger.debug("Circuit optimization: " + input_length + "→" + pyglue::str(self.attr("_compute_depth"_n)(gates)) +
                     " depth, " + input_length + "→" + count + " gates, techniques=" + pyglue::repr(techniques));
    }
    nb::dict result;
    nb::object qubits = pyglue::find_item(circuit, "qubits"_n);
    result["qubits"_n] = qubits.is_valid() ? qubits : nb::object(nb::int_(0));
    // With every pass disabled this is the caller's own list, not a copy. Keys of the input other
    // than "qubits" and "circuit" are not carried over.
    result["circuit"_n] = gates;
    return result;
}

nb::dict tuner_statistics(nb::handle self) {
    nb::dict stats, enabled;
    // The values are read from the instance at call time, so current_depth reflects the latest
    // scheduled epoch.
    stats["current_depth"] = self.attr("current_depth"_n);
    stats["min_depth"] = self.attr("min_depth"_n);
    stats["initial_depth"] = self.attr("initial_depth"_n);
    stats["adaptation_schedule"] = self.attr("adaptation_schedule"_n);
    enabled["gate_merging"] = self.attr("enable_gate_merging"_n);
    enabled["identity_removal"] = self.attr("enable_identity_removal"_n);
    enabled["entanglement_pruning"] = self.attr("enable_entanglement_pruning"_n);
    stats["optimizations_enabled"] = enabled;
    return stats;
}

void define_tuner(nb::module_& m) {
    pyglue::class_builder cls(m, "DepthAutotuner");
    cls.doc(
           "A depth schedule falling from initial_depth to min_depth over training (\"linear\", \"exponential\"\n"
           "or \"step\"), and a simplifier of IonQ JSON circuits: merging adjacent rotations on one qubit,\n"
           "removing near-identity rotations, and pruning middle entangling gates while the circuit is longer\n"
           "than the target depth. Input circuits and gates are never modified.")
        .def("__init__",
             {"self",
              {"initial_depth", nb::int_(4)},
              {"min_depth", nb::int_(2)},
              {"adaptation_schedule", nb::str("linear")},
              {"enable_gate_merging", nb::bool_(true)},
              {"enable_identity_removal", nb::bool_(true)},
              {"enable_entanglement_pruning", nb::bool_(true)},
              {"identity_threshold", nb::float_(1e-6)}},
             tuner_init)
        .def("get_depth_for_epoch", {"self", "epoch", "total_epochs"}, depth_for_epoch,
             "The scheduled depth for a 0-based epoch; also stored as current_depth.")
        .def("optimize_circuit",
             {"self", "circuit", {"target_depth", nb::none()}, {"epoch", nb::none()}, {"total_epochs", nb::none()}},
             optimize_circuit, "A new {\"qubits\", \"circuit\"} dict holding the simplified gate list.")
        .def("_merge_rotations", {"self", "gates"}, merge_rotations,
             "Adjacent rx/ry/rz of one name on one qubit merged, angles reduced modulo 2π.")
        .def("_remove_identity_gates", {"self", "gates", "threshold"}, remove_identity_gates,
             "The gates without rotations within `threshold` of the identity.")
        .def("_prune_entanglement", {"self", "gates", "target_depth"}, prune_entanglement,
             "Middle entangling gates removed, evenly spread, towards the target depth.")
        .def("_compute_depth", {"self", "gates"}, compute_depth, "The number of gates.")
        .def("get_statistics", {"self"}, tuner_statistics, "The schedule state and the enabled passes.");
    cls.finish();
}

}  // namespace

NB_MODULE(depth_autotuner, m) {
    m.doc() = "Depth schedule and IonQ JSON circuit simplification for training runs.";
    m.attr("logger"_n) = logger.object();
    define_result(m);
    define_tuner(m);
}
