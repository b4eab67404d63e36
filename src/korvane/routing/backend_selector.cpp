// korvane.routing.backend_selector: scores registered backends for a circuit by a routing strategy, picks the
// best one, and runs a circuit on the best-scoring backends in turn until one succeeds.
//
// Invariants:
// - Synchronous, on the caller's thread, without locks. Backends are duck-typed: `get_capabilities()` once per
//   registration and `execute(circuit, shots=...)` once per attempt; the router never reads a result.
// - Registration probes `get_capabilities()` first and stores backend, record and cost only when it returns,
//   so a failed probe changes nothing (a re-registration keeps the previous entry).
// - Scoring reaches the five sub-score methods, `score_backend`, the ledger and the records through Python
//   attribute lookup, so overrides and patches apply; `CircuitComplexity`, `BackendScore`, `TimingLedger` and
//   `SmartBackendRouter` are read from the module at each use. `select_backend` restores `strategy` however
//   it ends.
// - Durations are `time.time()` differences in seconds, the clock read through the `time` module at each use.
// - Ledger histories are `collections.deque`s with the capacity fixed at construction, in `defaultdict`s that
//   create them only on writing; the averages look names up without creating them.
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "imports.hpp"
#include "model/circuit_kinds.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::routing::imports;

namespace {

pyglue::logger logger("korvane.routing.backend_selector");
// Bound first in module init. Classes fetched through it are looked up by name at call time, so
// replacing `TimingLedger` or `CircuitComplexity` on the module takes effect on the next call.
pyglue::module_ref this_module;
// Holds the BALANCED member from define_strategy on, because define_router and define_factory both
// use it as the default of their `strategy` argument.
pyglue::kept<> strategy_balanced;
// Filled in by define_score and define_complexity. define_router takes their classes for its
// annotations, so both must be built before it runs.
pyglue::record_type backend_score, circuit_complexity;

/// A list of the registered names, in registry order, taken when a walk starts.
nb::object registered_names(nb::handle self) { return pyglue::list_of(self.attr("backends"_n)); }

// ------------------------------------------------------------------ RoutingStrategy

void define_strategy(nb::module_& m) {
    // The value strings, not the member names, are what score_backend puts under "strategy" in a
    // score's metadata, so changing one changes what callers read there.
    nb::object cls = pyglue::enumeration(m, "RoutingStrategy",
                                         {{"SPEED", nb::str("speed")},
                                          {"COST", nb::str("cost")},
                                          {"PRECISION", nb::str("precision")},
                                          {"BALANCED", nb::str("balanced")},
                                          {"ADAPTIVE", nb::str("adaptive")}});
    strategy_balanced = cls.attr("BALANCED"_n);
}

// ------------------------------------------------------------------ BackendScore

std::string score_repr(nb::handle self) {
    return "BackendScore(" + pyglue::str(self.attr("backend_name"_n)) +
           ", total=" + pyglue::format(self.attr("total_score"_n), ".3f") +
           ", speed=" + pyglue::format(self.attr("speed_score"_n), ".2f") +
           ", cost=" + pyglue::format(self.attr("cost_score"_n), ".2f") + ")";
}

void define_score(nb::module_& m) {
    // The field order is a contract: score_backend passes its values by position, so a field added
    // or moved here must be added or moved in both of its `make` calls. The metadata factory gives
    // a record built without metadata a dict of its own.
    backend_score =
        pyglue::record_builder(m, "BackendScore")
            .doc("Scores of one backend for one circuit.")
            .fields({{"backend_name", "str"},
                     {"total_score", "float"},
                     {"speed_score", "float"},
                     {"cost_score", "float"},
                     {"precision_score", "float"},
                     {"capability_score", "float"},
                     {"availability_score", "float"},
                     pyglue::field::factory("metadata", "Dict[str, Any]", nb::borrow(pyglue::builtin(&PyDict_Type)))})
            .def("__repr__", {"self"}, score_repr)
            .finish();
}

// ------------------------------------------------------------------ CircuitComplexity

nb::object analyze(nb::handle cls, nb::handle circuit) {
    // The kind check comes before any attribute is read, so a circuit of another kind is turned
    // away under this method's name and not by a missing attribute further down.
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitComplexity.analyze");
    nb::object n_gates = nb::int_(nb::len(nb::object(circuit.attr("gates"_n))));
    int64_t two_qubit = 0;
    // Only gates touching exactly two qubits count, whichever way they are split. One target with
    // one control counts, and so do two targets without controls; one target with two controls
    // touches three and does not.
    for (nb::handle gate : circuit.attr("gates"_n)) {
        size_t touched = nb::len(nb::object(gate.attr("targets"_n)));
        nb::object controls = gate.attr("controls"_n);
        // The truth test comes before len() because `controls` may be None, which has no length.
        // None and an empty list both leave the count at the targets alone.
        if (pyglue::to_bool(controls)) touched += nb::len(controls);
        if (touched == 2) ++two_qubit;
    }
    nb::object n_parameters = nb::int_(nb::len(nb::object(circuit.attr("parameters"_n))));
    nb::object depth = pyglue::find_attr(circuit, "depth"_n);
    nb::object n_qubits = circuit.attr("n_qubits"_n);
    // Without a depth of its own, the circuit is treated as if its gates were spread evenly over
    // the qubits: 10 gates on 4 qubits give 10 // 4 = 2. The division runs only in this case, so
    // only here does a qubit count of zero raise.
    if (!depth.is_valid()) depth = pyglue::floor_divide(n_gates, n_qubits);
    const double qubit_factor = std::pow(pyglue::to_float(n_qubits), 1.5);
    const double gate_factor = pyglue::to_float(n_gates) * 0.0001;
    // For 4 qubits and 100 gates, 4^1.5 = 8 and 100 * 0.0001 = 0.01, so the estimate is 0.001 +
    // 0.08 = 0.081. The constant term keeps the estimate above zero for a circuit without gates.
    const double runtime = 0.001 + qubit_factor * gate_factor;
    // The values go in by position and must follow the field order given in define_complexity.
    // Calling `cls` and not the stored record type makes a subclass's analyze return that
    // subclass.
    return cls(n_qubits, n_gates, depth, nb::int_(two_qubit), n_parameters, nb::float_(runtime));
}

void define_complexity(nb::module_& m) {
    // `estimated_runtime` feeds _calculate_speed_score and `n_qubits` feeds both the capability
    // check and the ADAPTIVE rule. The other figures are carried along in the score's metadata
    // without affecting a total.
    circuit_complexity = pyglue::record_builder(m, "CircuitComplexity")
                             .doc("Size figures of a circuit and its estimated run time in seconds.")
                             .fields({{"n_qubits", "int"},
                                      {"n_gates", "int"},
                                      {"depth", "int"},
                                      {"n_two_qubit_gates", "int"},
                                      {"n_parameters", "int"},
                                      {"estimated_runtime", "float"}})
                             .finish();
    // analyze is attached after finish() because it needs the finished class, both as the owner of
    // the classmethod and as its return annotation.
    nb::object fn = pyglue::attach_classmethod(
        m, circuit_complexity.cls(), "analyze", {"cls", "circuit"}, analyze,
        "The figures of a core circuit: gates, gates on exactly two qubits (targets and controls), entries of\n"
        "its parameter table, its depth (n_gates // n_qubits without one) and 0.001 + n_qubits^1.5 *\n"
        "n_gates * 0.0001 seconds.");
    pyglue::annotate(fn, {{"circuit", m.attr("UnifiedCircuit"_n)}, {"return", circuit_complexity.cls()}});
}

// ------------------------------------------------------------------ TimingLedger

void ledger_init(nb::handle self, nb::int_ history_size) {
    self.attr("history_size"_n) = history_size;
    // The partial is a factory that takes no further arguments, which is what defaultdict calls
    // for a missing key. The three maps share the factory but not its results: each new name gets
    // its own deque in each map. Assigning `history_size` later does not change the factory, which
    // has the number bound in.
    nb::object history = imports::functools_partial(imports::collections_deque.get(), nb::arg("maxlen") = history_size);
    self.attr("execution_times"_n) = imports::collections_defaultdict(history);
    self.attr("success_rates"_n) = imports::collections_defaultdict(history);
    self.attr("costs"_n) = imports::collections_defaultdict(history);
}

// Each call appends one entry to all three histories, so for one name they stay equally long and
// equal positions describe the same execution. Subscripting the defaultdict creates the deque on a
// name's first record; once it is full, an append drops the oldest entry.
void record_execution(nb::handle self, nb::str backend_name, double execution_time, bool success, double cost) {
    self.attr("execution_times"_n)[backend_name].attr("append"_n)(execution_time);
    // Outcomes are stored as numbers so that success_rate can use the same mean as the other
    // figures: three successes and one failure average to 0.75.
    self.attr("success_rates"_n)[backend_name].attr("append"_n)(success ? 1.0 : 0.0);
    self.attr("costs"_n)[backend_name].attr("append"_n)(cost);
}

/// The mean of the name's history in `map`, or `empty` when it has none; never creates a history.
double mean_of(nb::handle self, const pyglue::name& map, nb::handle backend_name, double empty) {
    nb::object history = pyglue::find_item(self.attr(map), backend_name);
    // A plain subscript would make the defaultdict insert an empty deque for every name that is
    // merely asked about, so the lookup goes through find_item.
    if (!history.is_valid()) return empty;
    double sum = 0.0;
    size_t count = 0;
    for (nb::handle v : history) sum += pyglue::to_float(v), ++count;
    // A history can exist and still be empty, for instance with a `history_size` of 0, where the
    // deque discards whatever is appended. The count check then gives the default and avoids
    // dividing by zero.
    return count ? sum / double(count) : empty;
}

// The default of 1.0 second matters to routing: _calculate_speed_score takes the larger of this
// and the estimate, so a backend without history cannot score above 0.7 for speed.
double avg_execution_time(nb::handle self, nb::str backend_name) {
    return mean_of(self, "execution_times"_n, backend_name, 1.0);
}
// The default of 1.0 gives an untried backend full availability, so it can win a selection before
// it has run anything.
double success_rate(nb::handle self, nb::str backend_name) {
    return mean_of(self, "success_rates"_n, backend_name, 1.0);
}
// Failed attempts are recorded by execute_with_fallback at cost 0.0 and count in this mean: one
// success at 0.02 and one failure average to 0.01.
double avg_cost(nb::handle self, nb::str backend_name) { return mean_of(self, "costs"_n, backend_name, 0.0); }

void define_ledger(nb::module_& m) {
    const nb::handle str_ = pyglue::builtin(&PyUnicode_Type), float_ = pyglue::builtin(&PyFloat_Type);
    pyglue::class_builder cls(m, "TimingLedger");
    cls.doc(
           "Per-backend history of execution times (seconds), outcomes and costs, each bounded to the last\n"
           "history_size entries (fixed at construction).")
        .def("__init__", {"self", {"history_size", nb::int_(100)}}, ledger_init)
        .def("record_execution", {"self", "backend_name", "execution_time", "success", {"cost", nb::float_(0.0)}},
             record_execution, "Records one execution: its time, 1.0 or 0.0 for its outcome, and its cost.")
        .def("get_avg_execution_time", {"self", "backend_name"}, avg_execution_time,
             "Mean recorded execution time; 1.0 without history.")
        .def("get_success_rate", {"self", "backend_name"}, success_rate,
             "Fraction of recorded executions that succeeded; 1.0 without history.")
        .def("get_avg_cost", {"self", "backend_name"}, avg_cost, "Mean recorded cost; 0.0 without history.");
    // The annotations below are set on the functions of the finished class, so finish() has to
    // come first.
    nb::object ledger = cls.finish();
    pyglue::annotate(ledger.attr("__init__"_n), {{"history_size", pyglue::builtin(&PyLong_Type)}});
    pyglue::annotate(ledger.attr("record_execution"_n), {{"backend_name", str_},
                                                         {"execution_time", float_},
                                                         {"success", pyglue::builtin(&PyBool_Type)},
                                                         {"cost", float_},
                                                         {"return", nb::none()}});
    for (const char* name : {"get_avg_execution_time", "get_success_rate", "get_avg_cost"})
        pyglue::annotate(ledger.attr(name), {{"backend_name", str_}, {"return", float_}});
}

// ------------------------------------------------------------------ SmartBackendRouter: registry

void router_init(nb::handle self, nb::handle strategy, double performance_weight, double cost_weight,
                 double precision_weight) {
    self.attr("strategy"_n) = strategy;
    const double sum = performance_weight + cost_weight + precision_weight;
    // Weights of 2, 1 and 1 become 0.5, 0.25 and 0.25. The sum is taken before the first division,
    // so all three are divided by the same number. A sum of zero or less leaves the weights as
    // given, which also avoids dividing by zero.
    if (sum > 0) performance_weight /= sum, cost_weight /= sum, precision_weight /= sum;
    self.attr("performance_weight"_n) = performance_weight;
    self.attr("cost_weight"_n) = cost_weight;
    self.attr("precision_weight"_n) = precision_weight;
    self.attr("backends"_n) = nb::dict();
    self.attr("capabilities"_n) = nb::dict();
    // Each router starts with a ledger of its own at the default history size. Availability, speed
    // and statistics all read from this object, so replacing the attribute replaces the history
    // behind them.
    self.attr("timing_ledger"_n) = this_module.attr("TimingLedger"_n)();
    self.attr("cost_per_shot"_n) = nb::dict();
    // The level is tested first so that the message, which calls str() on a Python object, is only
    // built when it will be logged.
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("SmartBackendRouter initialized with strategy=" + pyglue::str(strategy));
}

// The probe comes first: a backend whose get_capabilities() raises is not stored at all.
void register_backend(nb::handle self, nb::str name, nb::handle backend, double cost_per_shot) {
    nb::object capabilities = backend.attr("get_capabilities"_n)();
    // Assigning to an existing key keeps its place in the dictionary. That place matters, because
    // names are scored in registry order and equal totals keep that order: on a tie the earlier
    // registered backend ranks first.
    self.attr("backends"_n)[name] = backend;
    self.attr("capabilities"_n)[name] = capabilities;
    self.attr("cost_per_shot"_n)[name] = cost_per_shot;
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Registered backend: " + pyglue::str(name) + " (cost=" + pyglue::float_repr(cost_per_shot) +
                    "/1k shots)");
}

// An unknown name is a silent no-op, so calling this twice is harmless. The ledger is not touched,
// so a backend registered again under the same name starts from the averages of its earlier runs.
void unregister_backend(nb::handle self, nb::str name) {
    nb::object backends = self.attr("backends"_n);
    if (!pyglue::find_item(backends, name).is_valid()) return;
    nb::del(backends[name]);
    nb::del(self.attr("capabilities"_n)[name]);
    nb::object costs = self.attr("cost_per_shot"_n);
    // The cost entry may be absent, since cost_of reads a missing one as 0.0. The capabilities
    // entry is deleted without such a check and must therefore exist for every registered name.
    if (pyglue::find_item(costs, name).is_valid()) nb::del(costs[name]);
    if (logger.enabled(pyglue::logger::INFO)) logger.info("Unregistered backend: " + pyglue::str(name));
}

// ------------------------------------------------------------------ SmartBackendRouter: scoring

double capability_score(nb::handle self, nb::str backend_name, nb::handle complexity) {
    nb::object record = self.attr("capabilities"_n)[backend_name];
    nb::object n = complexity.attr("n_qubits"_n), max_qubits = record.attr("max_qubits"_n);
    // This comparison also guards the division below: a backend reporting `max_qubits` of 0
    // returns here for any circuit that has qubits.
    if (pyglue::greater(n, max_qubits)) return 0.0;
    nb::object utilization = pyglue::true_divide(n, max_qubits);
    return pyglue::less(utilization, nb::float_(0.3)) ? 0.8 : 1.0;
}

double speed_score(nb::handle self, nb::str backend_name, nb::handle complexity) {
    const double average =
        pyglue::to_float(self.attr("timing_ledger"_n).attr("get_avg_execution_time"_n)(backend_name));
    const double estimate = pyglue::to_float(complexity.attr("estimated_runtime"_n));
    // Taking the larger value means a fast history cannot hide a heavy circuit, nor a small
    // estimate a slow backend. A mean of 0.05 with an estimate of 0.081 gives 0.081 and scores
    // 1.0; without history the mean is 1.0, which is not below 1.0, and scores 0.7.
    const double t = average > estimate ? average : estimate;
    if (t < 0.1) return 1.0;
    if (t < 1.0) return 0.9;
    if (t < 5.0) return 0.7;
    if (t < 10.0) return 0.5;
    return 0.3;
}

// The result is a price per 1000 shots, so callers scale it by shots / 1000. A name without an
// entry counts as free.
double cost_of(nb::handle self, nb::handle backend_name) {
    nb::object cost = pyglue::find_item(self.attr("cost_per_shot"_n), backend_name);
    return cost.is_valid() ? pyglue::to_float(cost) : 0.0;
}

double cost_score(nb::handle self, nb::str backend_name, int64_t shots) {
    // A price of 0.05 and 500 shots make 0.05 * 0.5 = 0.025, which falls below 0.1 and scores 0.7.
    // A free backend, or a run of 0 shots, costs exactly 0 and scores 1.0.
    const double run = cost_of(self, backend_name) * (double(shots) / 1000.0);
    if (run == 0) return 1.0;
    if (run < 0.01) return 0.9;
    if (run < 0.1) return 0.7;
    if (run < 1.0) return 0.5;
    return 0.3;
}

double precision_score(nb::handle self, nb::str backend_name) {
    nb::object record = self.attr("capabilities"_n)[backend_name];
    // The comparison is on the enum member's `value` string, so `backend_type` must be an object
    // with that attribute. A value outside the three named here falls through to 0.7.
    nb::object kind = record.attr("backend_type"_n).attr("value"_n);
    if (kind.equal(nb::str("simulator")) || kind.equal(nb::str("noisy_simulator")))
        return pyglue::to_bool(record.attr("supports_state_vector"_n)) ? 0.95 : 0.85;
    if (kind.equal(nb::str("qpu"))) return 0.6;
    return 0.7;
}

// Returns the ledger's object as it is; score_backend converts it to a float for the total and
// stores the unconverted object in the record.
nb::object availability_score(nb::handle self, nb::str backend_name) {
    return self.attr("timing_ledger"_n).attr("get_success_rate"_n)(backend_name);
}

// Analyzes the circuit afresh on each call, so ranking several backends repeats the analysis for
// each of them. The sub-scores are called on `self` by name, which lets a subclass replace any one
// of them without touching the total.
nb::object score_backend(nb::handle self, nb::str backend_name, nb::handle circuit, int64_t shots) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "SmartBackendRouter.score_backend");
    nb::object complexity = this_module.attr("CircuitComplexity"_n).attr("analyze"_n)(circuit);
    nb::object capability = self.attr("_calculate_capability_score"_n)(backend_name, complexity);
    // A capability of zero ends the scoring before the ledger, price and precision are consulted.
    // The all-zero record is what select_among and execute_with_fallback recognize as unsuitable,
    // and its metadata holds a reason in place of the complexity and strategy.
    if (capability.equal(nb::int_(0))) {
        nb::dict metadata;
        metadata["reason"] = "insufficient_capability";
        nb::float_ zero(0.0);
        return backend_score.make({backend_name, zero, zero, zero, zero, zero, zero, metadata});
    }
    nb::object speed = self.attr("_calculate_speed_score"_n)(backend_name, complexity);
    nb::object cost = self.attr("_calculate_cost_score"_n)(backend_name, nb::int_(shots));
    nb::object precision = self.attr("_calculate_precision_score"_n)(backend_name);
    nb::object availability = self.attr("_calculate_availability_score"_n)(backend_name);
    // Only the total uses these conversions. The record keeps the objects the sub-score methods
    // returned.
    const double s = pyglue::to_float(speed), c = pyglue::to_float(cost), p = pyglue::to_float(precision),
                 a = pyglue::to_float(availability);
    nb::object strategy = self.attr("strategy"_n);
    nb::object members = this_module.attr("RoutingStrategy"_n);
    double total;
    // SPEED, COST and PRECISION add availability as a 30 % share, so a backend that has only
    // failed can still total above zero. BALANCED multiplies by it, so a success rate of 0 makes
    // the total 0 and rules the backend out. With the default weights, speed 0.7, cost 1.0,
    // precision 0.95 and availability 1.0 give 0.79 under SPEED (0.49 + 0.3) and 0.865 under
    // BALANCED (0.28 + 0.3 + 0.285).
    if (strategy.equal(members.attr("SPEED"_n)))
        total = s * 0.7 + a * 0.3;
    else if (strategy.equal(members.attr("COST"_n)))
        total = c * 0.7 + a * 0.3;
    else if (strategy.equal(members.attr("PRECISION"_n)))
        total = p * 0.7 + a * 0.3;
    else if (strategy.equal(members.attr("BALANCED"_n)))
        total =
            (s * pyglue::to_float(self.attr("performance_weight"_n)) +
             c * pyglue::to_float(self.attr("cost_weight"_n)) + p * pyglue::to_float(self.attr("precision_weight"_n))) *
            a;
    else if (pyglue::greater(complexity.attr("n_qubits"_n), nb::int_(20)))
        total = s * 0.6 + a * 0.4;
    else
        total = (s * 0.33 + c * 0.33 + p * 0.34) * a;
    nb::dict metadata;
    metadata["complexity"] = complexity;
    // The strategy is read from the router, so during select_backend this shows the one-call
    // override and not the router's usual strategy.
    metadata["strategy"] = self.attr("strategy"_n).attr("value"_n);
    return backend_score.make(
        {backend_name, nb::float_(total), speed, cost, precision, capability, availability, metadata});
}

/// `scores` sorted by total_score, highest first, equal totals in their order (a stable sort).
nb::object by_total(nb::handle scores) {
    return imports::builtins_sorted(scores, nb::arg("key") = imports::operator_attrgetter("total_score"),
                                    nb::arg("reverse") = true);
}

nb::object select_among(nb::handle self, nb::handle circuit, int64_t shots) {
    nb::list scores;
    // The bound method is looked up once and used for the whole walk, so every backend in one
    // selection is scored by the same function.
    nb::object score = self.attr("score_backend"_n);
    // The names are a list taken beforehand, so a change to the registry during scoring does not
    // disturb the loop. Unsuitable backends stay in the list with a total of 0 and sort behind
    // those with positive totals.
    for (nb::handle name : registered_names(self)) scores.append(score(name, circuit, nb::int_(shots)));
    nb::object ranked = by_total(scores);
    // The length is tested first, since an empty ranking has no first element. As the list is
    // sorted highest first, a total of 0 at the top means that no backend scored above it.
    if (nb::len(ranked) == 0 || ranked[0].attr("total_score"_n).equal(nb::int_(0)))
        pyglue::raise(PyExc_ValueError, "No suitable backend found for circuit");
    nb::object best = ranked[0];
    nb::object backend = self.attr("backends"_n)[best.attr("backend_name"_n)];
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Selected backend: " + pyglue::str(best.attr("backend_name"_n)) +
                    " (score=" + pyglue::format(best.attr("total_score"_n), ".3f") + ")");
    // The repr is built whatever the log level, so `__repr__` of up to three leading scores runs
    // on each successful selection.
    const std::string shown = pyglue::repr(pyglue::slice(ranked, nb::none(), nb::int_(3)));
    logger.debug("All scores: " + shown);
    return nb::make_tuple(backend, best);
}

nb::object select_backend(nb::handle self, nb::handle circuit, int64_t shots, nb::handle strategy) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "SmartBackendRouter.select_backend");
    // Checked before the strategy is touched, and reported apart from the case where backends
    // exist but none suits the circuit.
    if (nb::len(nb::object(self.attr("backends"_n))) == 0) pyglue::raise(PyExc_ValueError, "No backends registered");
    nb::object original = self.attr("strategy"_n);
    // The override is written to the attribute because score_backend takes no strategy argument
    // and reads it from the router. None, like any other false value, leaves the current strategy
    // in force.
    if (pyglue::to_bool(strategy)) self.attr("strategy"_n) = strategy;
    nb::object chosen;
    try {
        chosen = select_among(self, circuit, shots);
    } catch (...) {
        // Catching everything covers C++ exceptions as well as Python ones. The attribute must be
        // put back before the rethrow, or the override would govern later calls.
        self.attr("strategy"_n) = original;
        throw;
    }
    self.attr("strategy"_n) = original;
    return chosen;
}

// ------------------------------------------------------------------ SmartBackendRouter: execution

nb::object execute_with_fallback(nb::handle self, nb::handle circuit, int64_t shots, int64_t max_retries) {
    // Ranks under the router's current strategy, with no override for one call. It does its own
    // scoring and does not go through select_backend, so a change to one selection rule does not
    // reach the other.
    model::require_circuit_kind(circuit, model::circuit_kind::core, "SmartBackendRouter.execute_with_fallback");
    nb::list kept;
    nb::object score = self.attr("score_backend"_n);
    for (nb::handle name : registered_names(self)) {
        nb::object s = score(name, circuit, nb::int_(shots));
        // Unsuitable backends are dropped before the cut to `max_retries`, so they never use up an
        // attempt.
        if (pyglue::greater(s.attr("total_score"_n), nb::int_(0))) kept.append(s);
    }
    nb::object ranked = by_total(kept);
    if (nb::len(ranked) == 0) pyglue::raise(PyExc_ValueError, "No suitable backends available");
    // ranked[:max_retries], with Python's slice semantics (0 keeps none, -1 drops the last).
    nb::object candidates = pyglue::slice(ranked, nb::none(), nb::int_(max_retries));
    // Stays None until an attempt fails. If the slice leaves no candidate, the loop is skipped and
    // the final error reads "Last error: None".
    nb::object last_error = nb::none();
    int64_t attempt = 0;
    for (nb::handle candidate : candidates) {
        ++attempt;
        nb::object name = candidate.attr("backend_name"_n);
        // The backend is fetched just before its attempt and outside the try block, so a name that
        // has left the registry since scoring raises KeyError to the caller and is not recorded as
        // a failed run.
        nb::object backend = self.attr("backends"_n)[name];
        if (logger.enabled(pyglue::logger::INFO))
            logger.info("Attempting execution with " + pyglue::str(name) + " (attempt " + std::to_string(attempt) +
                        "/" + std::to_string(max_retries) + ")");
        // Taken outside the try block so that both the success and the failure path can measure
        // from it.
        const double start = pyglue::wall_time();
        try {
            nb::object result = backend.attr("execute"_n)(circuit, nb::arg("shots") = shots);
            const double elapsed = pyglue::wall_time() - start;
            // The price is per 1000 shots: 0.05 with 2000 shots records 0.1.
            const double cost = cost_of(self, name) * double(shots) / 1000.0;
            self.attr("timing_ledger"_n)
                .attr("record_execution"_n)(name, elapsed, nb::arg("success") = true, nb::arg("cost") = cost);
            if (logger.enabled(pyglue::logger::INFO))
                logger.info("Execution successful with " + pyglue::str(name) + " in " +
                            pyglue::format_float(elapsed, ".3f") + "s");
            return result;
        } catch (nb::python_error& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception. They leave at once,
            // without a ledger entry and without trying the next backend.
            if (!e.matches(PyExc_Exception)) throw;
            const double elapsed = pyglue::wall_time() - start;
            // Takes a reference of its own, because the error is still needed for the final
            // message after the caught exception object is gone.
            last_error = nb::borrow(e.value());
            // The time up to the failure counts in the mean execution time, and the 0.0 outcome
            // lowers the availability used in later scoring. A failure here therefore affects
            // later rankings but not the order of this run, which is already fixed.
            self.attr("timing_ledger"_n)
                .attr("record_execution"_n)(name, elapsed, nb::arg("success") = false, nb::arg("cost") = 0.0);
            if (logger.enabled(pyglue::logger::WARNING))
                logger.warning("Execution failed with " + pyglue::str(name) + ": " + pyglue::str(last_error));
        }
    }
    // Reached only when no candidate returned a result. Only the last error's text goes into the
    // message; the earlier ones appear in the warnings logged above.
    pyglue::raise(PyExc_RuntimeError, "All backends failed. Last error: " + pyglue::str(last_error));
}

// A backend that has never run reports the ledger's defaults: 1.0 s, a success rate of 1.0 and a
// cost of 0.0. These cannot be told apart from recorded values here. `capabilities` is the object
// stored at registration, not a fresh probe.
nb::object backend_statistics(nb::handle self) {
    nb::object ledger = self.attr("timing_ledger"_n), capabilities = self.attr("capabilities"_n);
    nb::dict report;
    for (nb::handle name : registered_names(self)) {
        nb::dict entry;
        entry["avg_execution_time"] = ledger.attr("get_avg_execution_time"_n)(name);
        entry["success_rate"] = ledger.attr("get_success_rate"_n)(name);
        entry["avg_cost"] = ledger.attr("get_avg_cost"_n)(name);
        entry["capabilities"] = capabilities[name];
        report[name] = entry;
    }
    return report;
}

const char* const router_doc =
    "Routes circuits to the best-scoring registered backend, with fallback to the next ones.\n\n"
    "Backends need the synchronous shape: get_capabilities() (called once at registration) and\n"
    "execute(circuit, shots=...), whose value is returned unchanged (an awaitable is not awaited).\n"
    "cost_per_shot is the cost of 1000 shots. The weights are normalized when their sum is positive.\n"
    "One router serves one selection at a time: select_backend overrides `strategy` for its call.";

// Depends on what earlier steps left behind: the names imported into the module, the two record
// classes and the BALANCED member. Defaults are fixed when the class is built.
void define_router(nb::module_& m) {
    const nb::handle str_ = pyglue::builtin(&PyUnicode_Type), float_ = pyglue::builtin(&PyFloat_Type),
                     int_ = pyglue::builtin(&PyLong_Type);
    const nb::object circuit = m.attr("UnifiedCircuit"_n);
    const nb::handle complexity = circuit_complexity.cls();
    pyglue::class_builder cls(m, "SmartBackendRouter");
    cls.doc(router_doc)
        .def("__init__",
             {"self",
              {"strategy", strategy_balanced.get()},
              {"performance_weight", nb::float_(0.4)},
              {"cost_weight", nb::float_(0.3)},
              {"precision_weight", nb::float_(0.3)}},
             router_init)
        .def("register_backend", {"self", "name", "backend", {"cost_per_shot", nb::float_(0.0)}}, register_backend,
             "Registers `backend` under `name` (replacing one of that name in its place) once its\n"
             "get_capabilities() has returned; if that raises, nothing changes.")
        .def("unregister_backend", {"self", "name"}, unregister_backend,
             "Removes the backend registered under `name`, if any; its history stays in the ledger.")
        .def("_calculate_capability_score", {"self", "backend_name", "complexity"}, capability_score,
             "0.0 when the circuit needs more qubits than the backend has, 0.8 below 30 % use, else 1.0.")
        .def("_calculate_speed_score", {"self", "backend_name", "complexity"}, speed_score,
             "By the larger of the mean recorded time and the estimate: <0.1 s 1.0, <1 s 0.9, <5 s 0.7,\n"
             "<10 s 0.5, else 0.3.")
        .def("_calculate_cost_score", {"self", "backend_name", {"shots", nb::int_(1000)}}, cost_score,
             "By the run's cost: 0 1.0, <0.01 0.9, <0.1 0.7, <1 0.5, else 0.3.")
        .def("_calculate_precision_score", {"self", "backend_name"}, precision_score,
             "Simulators 0.95 with state vectors (else 0.85), QPUs 0.6, anything else 0.7.")
        .def("_calculate_availability_score", {"self", "backend_name"}, availability_score,
             "The backend's recorded success rate.")
        .def("score_backend", {"self", "backend_name", "circuit", {"shots", nb::int_(1000)}}, score_backend,
             "The backend's sub-scores for the circuit and their total under the router's strategy.")
        .def("select_backend", {"self", "circuit", {"shots", nb::int_(1000)}, {"strategy", nb::none()}}, select_backend,
             "The best backend for the circuit and its score; `strategy` applies to this call only.")
        .def("execute_with_fallback", {"self", "circuit", {"shots", nb::int_(1000)}, {"max_retries", nb::int_(3)}},
             execute_with_fallback,
             "Runs the circuit on the best-scoring backends (total above 0, at most max_retries of them)\n"
             "in turn and returns the first success; every attempt is recorded in the ledger.")
        .def("get_backend_statistics", {"self"}, backend_statistics,
             "Per registered backend: avg_execution_time, success_rate, avg_cost and capabilities.");
    // As with the ledger, the annotations need the finished class, and its record types and
    // imported names go in as real objects, not as strings.
    nb::object router = cls.finish();
    pyglue::annotate(router.attr("__init__"_n),
                     {{"performance_weight", float_}, {"cost_weight", float_}, {"precision_weight", float_}});
    pyglue::annotate(
        router.attr("register_backend"_n),
        {{"name", str_}, {"backend", m.attr("QuantumBackend"_n)}, {"cost_per_shot", float_}, {"return", nb::none()}});
    pyglue::annotate(router.attr("unregister_backend"_n), {{"name", str_}, {"return", nb::none()}});
    for (const char* name : {"_calculate_capability_score", "_calculate_speed_score"})
        pyglue::annotate(router.attr(name), {{"backend_name", str_}, {"complexity", complexity}, {"return", float_}});
    pyglue::annotate(router.attr("_calculate_cost_score"_n),
                     {{"backend_name", str_}, {"shots", int_}, {"return", float_}});
    for (const char* name : {"_calculate_precision_score", "_calculate_availability_score"})
        pyglue::annotate(router.attr(name), {{"backend_name", str_}, {"return", float_}});
    pyglue::annotate(router.attr("score_backend"_n),
                     {{"backend_name", str_}, {"circuit", circuit}, {"shots", int_}, {"return", backend_score.cls()}});
    pyglue::annotate(router.attr("select_backend"_n),
                     {{"circuit", circuit},
                      {"shots", int_},
                      {"strategy", m.attr("Optional"_n)[m.attr("RoutingStrategy"_n)]},
                      {"return", m.attr("Tuple"_n)[nb::make_tuple(m.attr("QuantumBackend"_n), backend_score.cls())]}});
    pyglue::annotate(router.attr("execute_with_fallback"_n),
                     {{"circuit", circuit}, {"shots", int_}, {"max_retries", int_}});
    pyglue::annotate(router.attr("get_backend_statistics"_n),
                     {{"return", m.attr("Dict"_n)[nb::make_tuple(str_, pyglue::builtin(&PyDict_Type))]}});
}

// ------------------------------------------------------------------ create_backend_selector

nb::object create_backend_selector(std::optional<nb::dict> backends, nb::handle strategy) {
    // Only the strategy is passed, so the weights come from the constructor's defaults. The class
    // is read from the module, so a replacement set there is the one built.
    nb::object router = this_module.attr("SmartBackendRouter"_n)(nb::arg("strategy") = strategy);
    if (backends && nb::len(*backends) > 0) {
        nb::object add = router.attr("register_backend"_n);
        // Each call probes its backend. If one probe raises, the error leaves this function and
        // the caller gets no router, even for the backends registered before it.
        for (auto [name, backend] : *backends) add(name, backend);
    }
    return router;
}

void define_factory(nb::module_& m) {
    nb::object fn =
        pyglue::def(m, "create_backend_selector", {{"backends", nb::none()}, {"strategy", strategy_balanced.get()}},
                    create_backend_selector,
                    "A SmartBackendRouter with the given strategy and default weights, with every backend of\n"
                    "`backends` registered in the dictionary's order at cost 0.0.");
    pyglue::annotate(
        fn, {{"backends", m.attr("Optional"_n)[m.attr(
                              "Dict"_n)[nb::make_tuple(pyglue::builtin(&PyUnicode_Type), m.attr("QuantumBackend"_n))]]},
             {"strategy", m.attr("RoutingStrategy"_n)},
             {"return", m.attr("SmartBackendRouter"_n)}});
}

}  // namespace

NB_MODULE(backend_selector, m) {
    m.doc() = "Backend routing: scores backends for a circuit by strategy, selects one, and executes with fallback.";
    // Must precede any call that reads the module through this reference, such as building a
    // router or scoring a circuit.
    this_module.bind(m);
    m.attr("time"_n) = pyglue::import("time");
    m.attr("np"_n) = pyglue::import("numpy");
    // These imports come before the define_* calls, which read UnifiedCircuit, QuantumBackend and
    // the typing names back from the module for their annotations.
    pyglue::import_names(m, "typing", {"Dict", "List", "Optional", "Tuple", "Any"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    pyglue::import_names(m, "korvane.backends", {"QuantumBackend", "BackendCapabilities"});
    m.attr("logger"_n) = logger.object();
    // The order below is a dependency chain: the strategy default and both record classes must
    // exist before the router, and the factory's annotations read RoutingStrategy and
    // SmartBackendRouter from the module.
    define_strategy(m);
    define_score(m);
    define_complexity(m);
    define_ledger(m);
    define_router(m);
    define_factory(m);
}
