// korvane.backends.qsim_simulator: QsimBackend, core circuits on qsim through its Cirq binding qsimcirq.
//
// Invariants:
// - Every declared qubit is simulated and measured, in order: the measurement and the state vector use the
//   line qubits 0 .. n_qubits - 1, so bitstring character i is qubit i and qubit 0 is the most significant
//   bit of a state-vector index, as on every other backend.
// - cirq, qsimcirq, HAS_QSIM, ExecutionResult and QsimBackend are read from this module at each call, so
//   assigning them takes effect at once.
// - Only the <Z> expectation runs without the GIL, over the state qsim returned.
// - A run of many shots calls the simulator's run a bounded number of repetitions at a time.
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "model/circuit_kinds.hpp"
#include "model/run_checks.hpp"
#include "native/measures.hpp"
#include "korvane/backends/sync_simulator.hpp"
#include "imports.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

namespace nb = nanobind;
namespace imports = korvane::backends::imports;
using namespace pyglue::literals;
using namespace korvane::backends;

namespace {

const pyglue::logger logger("korvane.backends.qsim_simulator");
pyglue::module_ref this_module;

nb::object qsimcirq() { return this_module.attr("qsimcirq"_n); }
nb::object cirq() { return this_module.attr("cirq"_n); }

// ------------------------------------------------------------------ construction

// A one-qubit run, so a GPU simulator that qsim creates but cannot drive is found at construction.
void probe(nb::handle simulator) {
    nb::object c = cirq();
    nb::object op = c.attr("X"_n)(c.attr("LineQubit"_n)(0));
    simulator.attr("simulate"_n)(c.attr("Circuit"_n)(op));
}

void init(nb::handle self, std::optional<nb::int_> thread_count, bool use_gpu, nb::int_ verbosity) {
    pyglue::require(this_module.attr("HAS_QSIM"_n),
                    "qsim is required for QsimBackend. Install with: pip install qsimcirq");
    nb::object num_threads = thread_count ? nb::object(*thread_count) : nb::none();
    self.attr("num_threads"_n) = num_threads;
    self.attr("use_gpu"_n) = use_gpu;
    self.attr("verbosity"_n) = verbosity;
    int64_t threads = thread_count ? pyglue::to_int(*thread_count, "num_threads") : 0;
    // Without a positive count qsim gets every processor this process may run on: qsim itself would run a
    // count of 0 on one thread and fail every run with a negative one.
    nb::object cpu_threads = threads > 0 ? num_threads : nb::object(nb::int_(native::parallel_for::hardware_threads()));

    nb::object q = qsimcirq();
    nb::object options =
        q.attr("QSimOptions"_n)(nb::arg("cpu_threads") = cpu_threads, nb::arg("verbosity") = verbosity);
    self.attr("qsim_options"_n) = options;
    nb::object make = q.attr("QSimSimulator"_n);
    if (use_gpu) {
        try {
            // GPU use is a field of the options; the simulator itself has no GPU keyword.
            nb::object gpu_options = q.attr("QSimOptions"_n)(
                nb::arg("cpu_threads") = cpu_threads, nb::arg("verbosity") = verbosity, nb::arg("use_gpu") = true);
            nb::object simulator = make(nb::arg("qsim_options") = gpu_options);
            probe(simulator);
            self.attr("simulator"_n) = simulator;
            logger.info("qsim GPU simulator initialized");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger.warning("GPU initialization failed: " + pyglue::str(e.value()) + ", falling back to CPU");
            self.attr("use_gpu"_n) = false;
            self.attr("simulator"_n) = make(nb::arg("qsim_options") = options);
        }
    } else {
        self.attr("simulator"_n) = make(nb::arg("qsim_options") = options);
        std::string shown = threads != 0 ? std::to_string(threads) : "auto";
        logger.info("qsim CPU simulator initialized (threads=" + shown + ")");
    }
    self.attr("_initialized"_n) = true;
}

nb::object get_capabilities(nb::handle) { return capabilities(this_module.module(), 30); }

nb::dict get_backend_info(nb::handle self) {
    nb::dict info;
    info["backend"] = "qsim";
    info["backend_type"] = "simulator";
    info["version"] = qsimcirq().attr("__version__"_n);
    info["num_threads"] = self.attr("num_threads"_n);
    info["use_gpu"] = self.attr("use_gpu"_n);
    return info;
}

void close_now(nb::handle self) {
    self.attr("_initialized"_n) = false;
    logger.info("qsim backend closed");
}

// ------------------------------------------------------------------ execution

// qsim's complex64 state and the copy a state vector is returned in.
constexpr uint64_t bytes_per_amplitude = 16;

// The int64 samples a run returns, per shot and qubit: the rows of each call to run are copied into them.
constexpr uint64_t bytes_per_sample = 8;

/// Repetitions of one call to the simulator's run. qsimcirq makes a Python list per row before its array, so
/// a call is held to a million rows and about four million measured bits: what a run holds beyond the
/// samples it returns then does not grow with the shots, and no call outlasts a Ctrl-C for long.
int64_t repetitions_per_call(int64_t n_qubits) {
    constexpr int64_t max_rows = 1'000'000, max_bits = 4'000'000;
    return std::clamp<int64_t>(max_bits / std::max<int64_t>(n_qubits, 1), 1, max_rows);
}

/// The measurements under "result" of `shots` repetitions of `program`: one call to run when they fit in one,
/// else calls of at most `per_call` repetitions whose rows are copied, in order, into one array of the first
/// call's columns and type. Ctrl-C is looked for between calls. The cyclic collector is paused meanwhile:
/// qsimcirq's rows are lists without cycles, and its collections took about 40% of a run.
nb::object sample(nb::handle simulator, nb::handle program, int64_t shots, int64_t per_call) {
    const pyglue::gc_pause rows_without_cycles;
    nb::object run = simulator.attr("run"_n);
    auto measurements = [&](int64_t repetitions) -> nb::object {
        return run(program, nb::arg("repetitions") = repetitions).attr("measurements"_n)["result"];
    };
    if (shots <= per_call) return measurements(shots);
    native::interrupt_poller interrupts;
    nb::object samples;
    for (int64_t done = 0; done < shots;) {
        const int64_t repetitions = std::min(per_call, shots - done);
        nb::object rows = imports::np_asarray(measurements(repetitions));
        nb::object shape = rows.attr("shape"_n);
        if (nb::len(shape) != 2)
            pyglue::raise(PyExc_ValueError, "samples must be a two-dimensional array, got " +
                                                std::to_string(nb::len(shape)) + " dimensions");
        if (!samples.is_valid())
            samples = imports::np_empty(nb::make_tuple(shots, shape[1]), nb::arg("dtype") = rows.attr("dtype"_n));
        samples[nb::slice(done, done + repetitions)] = rows;
        done += repetitions;
        interrupts.poll();
    }
    return samples;
}

void require_open(nb::handle self) {
    if (!pyglue::to_bool(self.attr("_initialized"_n))) pyglue::raise(PyExc_RuntimeError, "QsimBackend not initialized");
}

bool is_measurement(nb::handle op, nb::handle measurement_gate) {
    nb::object gate = pyglue::find_attr(op, "gate"_n);
    if (!gate.is_valid()) return false;
    // The type's own ancestry: isinstance would go through ABCMeta.__instancecheck__ for every operation.
    return pyglue::type_check(gate, measurement_gate);
}

bool has_measurement(nb::handle circuit, nb::handle measurement_gate) {
    for (nb::handle moment : circuit.attr("moments"_n))
        for (nb::handle op : moment.attr("operations"_n))
            if (is_measurement(op, measurement_gate)) return true;
    return false;
}

/// The circuit with its measurement operations removed; every other operation stays in its moment.
nb::object without_measurements(nb::object circuit, nb::handle c) {
    nb::handle measurement_gate = c.attr("MeasurementGate"_n);
    if (!has_measurement(circuit, measurement_gate)) return circuit;
    nb::object moment_type = c.attr("Moment"_n);
    nb::list moments;
    for (nb::handle moment : circuit.attr("moments"_n)) {
        nb::list kept;
        for (nb::handle op : moment.attr("operations"_n))
            if (!is_measurement(op, measurement_gate)) kept.append(op);
        moments.append(moment_type(kept));
    }
    return c.attr("Circuit"_n).attr("from_moments"_n)(*moments);
}

nb::object line_qubits(nb::handle c, int64_t n) { return nb::list(c.attr("LineQubit"_n).attr("range"_n)(n)); }

nb::object execute(nb::handle self, nb::handle unbound, nb::int_ shots_obj, std::optional<nb::dict> parameters) {
    model::require_circuit_kind(unbound, model::circuit_kind::core, "QsimBackend.execute");
    int64_t shots = pyglue::to_int(shots_obj, "shots");
    require_open(self);
    model::check_shots(shots);
    nb::object circuit = with_parameters(unbound, parameters);
    int64_t n = check_run(self, circuit, shots, bytes_per_amplitude, bytes_per_sample);
    nb::object c = cirq();
    nb::object cirq_circuit = self.attr("_unified_to_cirq"_n)(circuit);
    nb::object qubits = line_qubits(c, n);
    // A circuit without qubits has nothing to measure: every shot gives the empty bitstring.
    bool measured = n == 0 || has_measurement(cirq_circuit, c.attr("MeasurementGate"_n));
    if (!measured) cirq_circuit.attr("append"_n)(c.attr("measure"_n)(*qubits, nb::arg("key") = "result"));

    return guarded(logger, "qsim execution failed: ", [&] {
        nb::object samples;
        if (n == 0 || shots == 0) {
            samples = no_samples(shots_obj, n);
        } else {
            samples = sample(self.attr("simulator"_n), cirq_circuit, shots, repetitions_per_call(n));
        }
        nb::dict metadata;
        metadata["backend"] = "qsim";
        metadata["shots"] = shots_obj;
        metadata["num_qubits"] = n;
        metadata["num_threads"] = self.attr("num_threads"_n);
        metadata["use_gpu"] = self.attr("use_gpu"_n);
        return make_result(this_module.attr("ExecutionResult"_n), samples, shots, metadata);
    });
}

nb::object get_state_vector(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "QsimBackend.get_state_vector");
    require_open(self);
    int64_t n = check_run(self, circuit, -1, bytes_per_amplitude, 0);
    nb::object c = cirq();
    nb::object program = without_measurements(self.attr("_unified_to_cirq"_n)(circuit), c);
    nb::object qubits = line_qubits(c, n);
    nb::object result = self.attr("simulator"_n).attr("simulate"_n)(program, nb::arg("qubit_order") = qubits);
    return result.attr("state_vector"_n)();
}

// <Z> on qubit 0, the most significant bit of the index, by the native engine's Pauli expectation: one pass
// over the amplitudes (qsim's complex64 state is widened once to complex128).
double z0_expectation(nb::handle state) {
    pyglue::complex_array amplitudes(state);
    const size_t size = amplitudes.size();
    if (amplitudes.ndim() != 1 || size < 2 || !std::has_single_bit(size))
        pyglue::raise(PyExc_ValueError,
                      "Observable Z acts on qubit 0, which needs a one-dimensional state vector of 2**n "
                      "amplitudes, n >= 1; got the shape " +
                          pyglue::str(amplitudes.object().attr("shape"_n)));
    const native::qubit_layout layout{std::countr_zero(size), native::qubit_order::msb_first, 0};
    const std::pair<int, char> z0[] = {{0, 'Z'}};
    const native::pauli_string z = native::pauli_from_terms(z0, layout);
    nb::gil_scoped_release unlocked;
    return native::expectation(amplitudes.data(), z, native::engine());
}

nb::object compute_expectation(nb::handle self, nb::handle unbound, nb::handle observable,
                               std::optional<nb::dict> parameters) {
    model::require_circuit_kind(unbound, model::circuit_kind::core, "QsimBackend.compute_expectation");
    nb::object circuit = with_parameters(unbound, parameters);
    nb::object state = self.attr("get_state_vector"_n)(circuit);
    if (is_z(observable)) return nb::float_(z0_expectation(state));
    std::string type = pyglue::str((PyObject*) Py_TYPE(observable.ptr()));
    pyglue::raise(PyExc_NotImplementedError, "Observable type " + type + " not yet supported");
}

// ------------------------------------------------------------------ QsimBackend, create_qsim_simulator

nb::object create_simulator(std::optional<nb::int_> num_threads, nb::handle use_gpu) {
    return this_module.attr("QsimBackend"_n)(
        nb::arg("num_threads") = num_threads ? nb::object(*num_threads) : nb::none(), nb::arg("use_gpu") = use_gpu);
}

pyglue::kept<> quantum_backend;

void define_backend(nb::module_& m) {
    nb::none none;
    pyglue::class_builder cls(m, "QsimBackend");
    cls.doc(
           "Core circuits on the qsim state-vector simulator (qsimcirq), on CPU threads or a GPU.\n\n"
           "Every declared qubit is simulated and measured: bitstring character i is qubit i, and qubit 0\n"
           "is the most significant bit of a state-vector index. qsim computes in single precision, so\n"
           "state vectors are complex64.")
        .def("__init__", {"self", {"num_threads", none}, {"use_gpu", nb::bool_(false)}, {"verbosity", nb::int_(0)}},
             init,
             "num_threads: CPU threads for qsim; None or a count <= 0 uses every processor the process\n"
             "may run on;\n"
             "use_gpu: run on a GPU, falling back to the CPU with a warning when qsim cannot;\n"
             "verbosity: qsim's log verbosity.")
        .def("get_capabilities", {"self"}, get_capabilities, "The fixed description of the backend.")
        .def("get_backend_info", {"self"}, get_backend_info, "A new dictionary describing the backend.")
        .def(
            "_unified_to_cirq", {"self", "circuit"},
            [](nb::handle, nb::handle circuit) { return circuit.attr("to_cirq"_n)(); },
            "The circuit's Cirq form, circuit.to_cirq().")
        .def("execute", {"self", "circuit", {"shots", nb::int_(1000)}, {"parameters", none}}, execute,
             "Samples the circuit shots times, after binding parameters when they are given.\n\n"
             "Returns an ExecutionResult with samples (one row per shot, one column per qubit), counts and\n"
             "probabilities by bitstring in ascending order, and metadata.")
        .def("get_state_vector", {"self", "circuit"}, get_state_vector,
             "The final state of the circuit without its measurements: 2**n_qubits complex64 amplitudes,\n"
             "qubit 0 the most significant bit of the index.")
        .def("compute_expectation", {"self", "circuit", "observable", {"parameters", none}}, compute_expectation,
             "<Z> on qubit 0 for the observable \"Z\" (the only one supported), from get_state_vector().")
        .def("reset", {"self"}, [](nb::handle) {}, "Nothing to reset.");
    add_contract(cls, close_now);
    cls.finish({quantum_backend});

    pyglue::def(m, "create_qsim_simulator", {{"num_threads", none}, {"use_gpu", nb::bool_(false)}}, create_simulator,
                "A QsimBackend with these settings.");
}

}  // namespace

NB_MODULE(qsim_simulator, m) {
    m.doc() = "The qsim simulator backend: QsimBackend, create_qsim_simulator and the flag HAS_QSIM.";
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    if (!pyglue::guarded_import(m, "cirq", "HAS_QSIM"))
        m.attr("qsimcirq"_n) = nb::none();
    else
        pyglue::guarded_import(m, "qsimcirq", "HAS_QSIM");
    pyglue::import_names(m, "korvane.core.circuit_model", {"UnifiedCircuit", "GateType"});
    pyglue::import("korvane.core.framework_bridges");  // attaches UnifiedCircuit.to_cirq
    pyglue::import_names(
        m, "korvane.backends.backend_protocol",
        {{"QuantumBackend", quantum_backend}, "BackendType", "BackendCapabilities", "ExecutionResult"});

    m.attr("logger"_n) = logger.object();
    define_backend(m);
}
