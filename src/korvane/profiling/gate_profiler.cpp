// korvane.profiling.gate_profiler: per-gate profiling of a core circuit. The records GateProfile and
// CircuitProfile, CircuitProfiler (profiling, per-type times, bottlenecks, comparison, summary) and
// profile_circuit.
//
// Invariants:
// - Every reading comes from the monotonic clock time.perf_counter reads. A gate's window holds only the
//   truth test of execute_fn and its call (or the default one-microsecond sleep, with the GIL released);
//   building the records and counting lie outside the windows but inside total_time.
// - circuit.gates is walked as Python's `for` walks it (a list by index, its length re-read at each step,
//   each gate held by a strong reference), since execute_fn is caller code that may change the list.
// - The record classes are looked up in this module at each use, so replacing GateProfile or
//   CircuitProfile takes effect; the module's own GateProfile is filled directly.
// - Gate counts follow dict semantics (keys compared by hash and equality, in first-appearance order),
//   with each distinct key object hashed once per run.
// - A profile is appended to `profiles` only once it is complete; whatever execute_fn raises propagates.
// - The analyses read only the profiles passed to them; the summary's standard deviation is NumPy's.
#include "pyglue/numbers.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"
#include "model/circuit_kinds.hpp"

#include <chrono>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::module_ref this_module;
pyglue::kept<> module_dict, np_std, builtin_min, builtin_max;

pyglue::record_type gate_record, circuit_record;

// ------------------------------------------------------------------ records

void circuit_profile_post_init(nb::handle self) {
    nb::object records = self.attr("gate_profiles"_n);
    if (pyglue::to_bool(records))
        self.attr("avg_gate_time"_n) = pyglue::true_divide(self.attr("total_time"_n), nb::int_(nb::len(records)));
}

void define_records(nb::module_& m) {
    nb::object list_type = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    nb::object dict_type = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
    gate_record =
        pyglue::record_builder(m, "GateProfile")
            .doc("Profile data for a single gate.")
            .fields(
                {{"gate_type", "GateType"}, {"targets", "List[int]"}, {"execution_time", "float"}, {"position", "int"}})
            .finish();
    circuit_record = pyglue::record_builder(m, "CircuitProfile")
                         .doc("Profile data for an entire circuit.")
                         .fields({{"n_qubits", "int"},
                                  {"n_gates", "int"},
                                  {"depth", "int"},
                                  {"total_time", "float"},
                                  pyglue::field::factory("gate_profiles", "List[GateProfile]", list_type),
                                  pyglue::field::factory("gate_counts", "Dict[GateType, int]", dict_type),
                                  {"avg_gate_time", "float", nb::float_(0.0)}})
                         .def("__post_init__", {"self"}, circuit_profile_post_init,
                              "avg_gate_time becomes total_time / len(gate_profiles) when there are gate records.")
                         .finish();
}

// ------------------------------------------------------------------ CircuitProfiler

void profiler_init(nb::handle self) { self.attr("profiles"_n) = nb::list(); }

// A module global as Python code of this module would read it: NameError when it is gone.
nb::object module_global(const pyglue::name& name) {
    if (nb::object found = pyglue::find_item(module_dict, name); found.is_valid()) return found;
    return this_module.attr(name);  // raises the NameError
}

// Gate counts keyed as a dict keys them, each distinct key object hashed once: a new object is looked up
// among the keys seen so far by hash and equality and then remembered by identity.
class type_counter {
public:
    void add(nb::handle type) {
        auto known = by_identity_.find(type.ptr());
        if (known != by_identity_.end()) {
            ++counts_[known->second];
            return;
        }
        nb::object slot = pyglue::find_item(slots_, type);
        size_t index;
        if (slot.is_valid()) {
            index = PyLong_AsSize_t(slot.ptr());
        } else {
            index = counts_.size();
            slots_[type] = nb::int_(index);
            keys_.push_back(nb::borrow(type));
            counts_.push_back(0);
        }
        seen_.push_back(nb::borrow(type));  // keeps the identity valid
        by_identity_.emplace(type.ptr(), index);
        ++counts_[index];
    }

    nb::dict counts() const {
        nb::dict out;
        for (size_t i = 0; i < keys_.size(); ++i) out[keys_[i]] = nb::int_(counts_[i]);
        return out;
    }

private:
    nb::dict slots_;  // key -> index, with dict semantics
    std::vector<nb::object> keys_, seen_;
    std::vector<int64_t> counts_;
    std::unordered_map<PyObject*, size_t> by_identity_;
};

// The default action: one microsecond of sleep without the GIL, then pending signals, as time.sleep does.
void default_action() {
    {
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    pyglue::check_signals();
}

nb::object gate_profile(nb::handle type, nb::handle targets, double seconds, size_t position) {
    nb::object cls = module_global("GateProfile"_n);
    nb::object time = nb::float_(seconds), index = nb::int_(position);
    if (cls.is(gate_record.cls())) return gate_record.make({type, targets, time, index});
    return cls(nb::arg("gate_type") = type, nb::arg("targets") = targets, nb::arg("execution_time") = time,
               nb::arg("position") = index);
}

nb::object profile_circuit(nb::handle self, nb::handle circuit, nb::handle execute_fn) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitProfiler.profile_circuit");
    const int64_t run_start = pyglue::monotonic_ns();
    nb::list records;
    type_counter counter;
    nb::object gates = circuit.attr("gates"_n);
    nb::object walk = nb::iter(gates);
    size_t position = 0;
    while (PyObject* next = PyIter_Next(walk.ptr())) {
        nb::object gate = nb::steal(next);
        const int64_t start = pyglue::monotonic_ns();
        if (pyglue::to_bool(execute_fn)) {
            execute_fn(gate);
        } else {
            default_action();
        }
        const int64_t end = pyglue::monotonic_ns();
        nb::object type = gate.attr("gate_type"_n);
        records.append(gate_profile(type, gate.attr("targets"_n), pyglue::seconds_between(start, end), position++));
        counter.add(type);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict counts = counter.counts();
    const double total = pyglue::seconds_between(run_start, pyglue::monotonic_ns());

    nb::object n_qubits = circuit.attr("n_qubits"_n);
    nb::object n_gates = nb::int_(nb::len(nb::object(circuit.attr("gates"_n))));
    nb::object depth = circuit.attr("depth"_n);
    nb::object cls = module_global("CircuitProfile"_n);
    nb::object profile =
        cls(nb::arg("n_qubits") = n_qubits, nb::arg("n_gates") = n_gates, nb::arg("depth") = depth,
            nb::arg("total_time") = total, nb::arg("gate_profiles") = records, nb::arg("gate_counts") = counts);
    self.attr("profiles"_n).attr("append"_n)(profile);
    return profile;
}

nb::dict gate_time_distribution(nb::handle, nb::handle profile) {
    nb::dict out;
    for (nb::handle record : profile.attr("gate_profiles"_n)) {
        nb::object type = record.attr("gate_type"_n);
        nb::object old = pyglue::find_item(out, type);
        nb::object sum = pyglue::add(old.is_valid() ? old : nb::float_(0.0), record.attr("execution_time"_n));
        out[type] = sum;
    }
    return out;
}

nb::list get_bottlenecks(nb::handle, nb::handle profile, double threshold) {
    nb::object cutoff = pyglue::multiply(profile.attr("total_time"_n), nb::float_(threshold));
    nb::list found, times;
    for (nb::handle record : profile.attr("gate_profiles"_n)) {
        nb::object time = record.attr("execution_time"_n);
        if (pyglue::greater(time, cutoff)) {
            found.append(record);
            times.append(time);
        }
    }
    nb::list out;
    for (size_t i : pyglue::stable_descending_order(times)) out.append(found[i]);
    return out;
}

// a / b when b is above 0, else `otherwise`.
nb::object ratio_or(nb::handle a, nb::handle b, double otherwise) {
    return pyglue::greater(b, nb::int_(0)) ? pyglue::true_divide(a, b) : nb::object(nb::float_(otherwise));
}

nb::dict compare_profiles(nb::handle, nb::handle profile1, nb::handle profile2) {
    const double inf = std::numeric_limits<double>::infinity();
    nb::object t1 = profile1.attr("total_time"_n), t2 = profile2.attr("total_time"_n);
    nb::dict out;
    out["time_diff"_n] = pyglue::subtract(t2, t1);
    out["time_ratio"_n] = ratio_or(t2, t1, inf);
    out["gate_count_diff"_n] = pyglue::subtract(profile2.attr("n_gates"_n), profile1.attr("n_gates"_n));
    out["depth_diff"_n] = pyglue::subtract(profile2.attr("depth"_n), profile1.attr("depth"_n));
    out["speedup"_n] = ratio_or(t1, t2, inf);
    return out;
}

nb::dict get_summary(nb::handle, nb::handle profile) {
    nb::list times;
    for (nb::handle record : profile.attr("gate_profiles"_n)) times.append(record.attr("execution_time"_n));
    const bool any = nb::len(times) > 0;
    nb::object zero = nb::float_(0.0);
    nb::object total = profile.attr("total_time"_n);
    nb::dict out;
    out["n_qubits"_n] = profile.attr("n_qubits"_n);
    out["n_gates"_n] = profile.attr("n_gates"_n);
    out["depth"_n] = profile.attr("depth"_n);
    out["total_time"_n] = total;
    out["avg_gate_time"_n] = profile.attr("avg_gate_time"_n);
    out["min_gate_time"_n] = any ? builtin_min(times) : zero;
    out["max_gate_time"_n] = any ? builtin_max(times) : zero;
    out["std_gate_time"_n] = any ? nb::object(nb::float_(pyglue::to_float(np_std(times)))) : zero;
    out["gate_counts"_n] = profile.attr("gate_counts"_n);
    out["time_per_qubit"_n] = ratio_or(total, profile.attr("n_qubits"_n), 0.0);
    out["time_per_gate"_n] = ratio_or(total, profile.attr("n_gates"_n), 0.0);
    return out;
}

/// circuit: UnifiedCircuit, execute_fn: Optional[Callable], returning a CircuitProfile.
void annotate_profile_circuit(nb::module_& m, nb::handle fn) {
    nb::module_ typing = nb::module_::import_("typing");
    pyglue::annotate(fn, {{"circuit", m.attr("UnifiedCircuit"_n)},
                          {"execute_fn", typing.attr("Optional"_n)[typing.attr("Callable"_n)]},
                          {"return", m.attr("CircuitProfile"_n)}});
}

void define_profiler(nb::module_& m) {
    nb::object none = nb::none();
    nb::object profiler =
        pyglue::class_builder(m, "CircuitProfiler")
            .doc("Profiler for quantum circuits.")
            .def("__init__", {"self"}, profiler_init)
            .def("profile_circuit", {"self", "circuit", {"execute_fn", none}}, profile_circuit,
                 "Time execute_fn(gate) for each gate in program order and return the CircuitProfile, also appended\n"
                 "to `profiles` once complete. Times are seconds on the monotonic clock of time.perf_counter.\n"
                 "Without execute_fn each gate is timed around a one-microsecond sleep, so the figures then\n"
                 "measure that pause (tens of microseconds on Linux), not the gate.")
            .def("get_gate_time_distribution", {"self", "profile"}, gate_time_distribution,
                 "Total seconds per gate type, in first-appearance order.")
            .def("get_bottlenecks", {"self", "profile", {"threshold", nb::float_(0.1)}}, get_bottlenecks,
                 "The gate records slower than threshold * total_time (strictly), slowest first; equal times keep\n"
                 "their circuit order.")
            .def("compare_profiles", {"self", "profile1", "profile2"}, compare_profiles,
                 "Time, gate-count and depth differences (second minus first), the time ratio and the speedup\n"
                 "(inf when the divisor is not above 0).")
            .def("get_summary", {"self", "profile"}, get_summary,
                 "Sizes, times and the per-gate extremes and population standard deviation of one profile; its\n"
                 "gate_counts is the profile's own dictionary.")
            .finish();
    annotate_profile_circuit(m, profiler.attr("profile_circuit"_n));
}

nb::object profile_circuit_once(nb::handle circuit, nb::handle execute_fn) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "profile_circuit");
    nb::object profiler = module_global("CircuitProfiler"_n)();
    return profiler.attr("profile_circuit"_n)(circuit, execute_fn);
}

void define_profile_circuit(nb::module_& m) {
    annotate_profile_circuit(m, pyglue::def(m, "profile_circuit", {"circuit", {"execute_fn", nb::none()}},
                                            profile_circuit_once, "Profile a circuit with a new CircuitProfiler."));
}

}  // namespace

NB_MODULE(gate_profiler, m) {
    m.doc() = "Per-gate circuit profiling: timings, gate counts, bottlenecks, summaries and comparisons.";
    this_module.bind(m);
    module_dict = m.attr("__dict__"_n);
    nb::object np = pyglue::import("numpy");
    m.attr("np"_n) = np;
    np_std = np.attr("std"_n);
    nb::object builtins = pyglue::import("builtins");
    builtin_min = builtins.attr("min"_n);
    builtin_max = builtins.attr("max"_n);
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    define_records(m);
    define_profiler(m);
    define_profile_circuit(m);
}
