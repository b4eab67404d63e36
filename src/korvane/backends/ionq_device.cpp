// korvane.backends.ionq_device: IonQQuantumBackend, a standalone backend that runs Cirq circuits on IonQ's
// cloud service through cirq-ionq and returns its outcomes as CircuitResult records, and its builders of
// Cirq circuits.
//
// Invariants:
// - The module imports Cirq, cirq-ionq and NumPy at load, unguarded and in that order, so a missing one
//   fails the import with its own ImportError. It keeps no logger and logs nothing.
// - The API key goes to cirq-ionq's Service and is kept nowhere else. An empty key is refused before the
//   service exists (cirq-ionq would take one from the environment instead). Every argument is checked
//   before the service is touched.
// - cirq-ionq 1.7 accepts only "simulator" and "qpu" as a service's default target; another target goes
//   with each run. Either way the job runs on the constructor's target.
// - `service`, `target`, the hooks (`execute_circuit`, `_process_results`, `amplitude_encode`,
//   `_decompose_to_native_gates`) and the libraries' names (`cirq_ionq.Service`, `cirq.H`, ...) are looked
//   up at call time, so subclasses and patches take effect. No operation changes the backend or a circuit
//   it is given; the builders touch no service.
// - A job answer that lacks a field cirq-ionq reads, or whose histogram does not fit the job, is an error
//   naming the job (kit_answers, watching the service's client), never the kit's KeyError or a folded outcome.
// - Measurement rows are counted natively with the GIL released (measurement_rows); everything else is
//   calls into Cirq and NumPy with the GIL held.
#include "model/circuit_kinds.hpp"
#include "korvane/backends/kit_answers.hpp"
#include "korvane/backends/kit_deadline.hpp"
#include "measurement_rows.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// ------------------------------------------------------------ module state

constexpr const char* measurement_key = "result";
constexpr const char* job_name = "korvane_query";

// The libraries, kept from import; their attributes are read at call time.
pyglue::kept<> cirq, cirq_ionq, numpy;

nb::object cirq_attr(const pyglue::name& n) { return cirq.handle().attr(n); }

// f(*args, key="result")
nb::object call_with_key(nb::handle f, nb::handle args) {
    nb::dict kwargs;
    kwargs["key"_n] = measurement_key;
    return pyglue::apply(f, nb::tuple(args), kwargs);
}

// cirq.measure(*qubits, key="result")
nb::object measure_all(nb::handle qubits) { return call_with_key(cirq_attr("measure"_n), qubits); }

// ------------------------------------------------------------ CircuitResult

pyglue::record_type circuit_result;

void define_circuit_result(nb::module_& m) {
    circuit_result =
        pyglue::record_builder(m, "CircuitResult")
            .doc("Results from quantum circuit execution")
            .fields({{"counts", "dict[str, int]"}, {"total_shots", "int"}, {"probabilities", "dict[str, float]"}})
            .finish();
}

// ------------------------------------------------------------ IonQQuantumBackend: construction and runs

// The two targets cirq-ionq 1.7 takes as a service's default target (it asserts on any other).
bool is_default_target(nb::handle target) {
    if (!PyUnicode_Check(target.ptr())) return false;
    const std::string_view t = pyglue::utf8(target);
    return t == "simulator" || t == "qpu";
}

void init(nb::handle self, nb::str api_key, nb::str target, nb::handle timeout) {
    const double seconds = korvane::backends::kit_timeout(timeout);
    if (nb::len(api_key) == 0) pyglue::raise(PyExc_ValueError, "API key is empty");
    nb::dict kwargs;
    kwargs["api_key"_n] = api_key;
    if (is_default_target(target)) kwargs["default_target"_n] = target;
    // Its retry limit keeps the kit's own retries within the time-out (kit_retry_limit).
    kwargs["max_retry_seconds"_n] = korvane::backends::kit_retry_limit(seconds);
    nb::object service_class = cirq_ionq.handle().attr("Service"_n);
    nb::object service = service_class(**kwargs);
    nb::object client = pyglue::find_attr(service, "_client"_n);
    if (client.is_valid()) korvane::backends::watch_client(client, "get_job");
    self.attr("service"_n) = service;
    self.attr("target"_n) = target;
    self.attr("timeout"_n) = seconds;
}

nb::object execute_circuit(nb::handle self, nb::handle circuit, int64_t repetitions) {
    model::require_circuit_kind(circuit, model::circuit_kind::cirq, "IonQQuantumBackend.execute_circuit");
    nb::dict kwargs;
    kwargs["circuit"_n] = circuit;
    kwargs["repetitions"_n] = repetitions;
    kwargs["name"_n] = job_name;
    nb::object target = self.attr("target"_n);
    if (!is_default_target(target)) kwargs["target"_n] = target;
    // The run and the results it may still have to fetch share one bound, counted from here.
    nb::object service = self.attr("service"_n);
    const auto bound = korvane::backends::operation_bound(self).at(korvane::backends::cirq_service_endpoint(service));
    // The job answers the run receives are checked: a field cirq-ionq needs that is missing, or an outcome
    // beyond the job's qubits (which cirq-ionq would fold into range), fails naming the job.
    const korvane::backends::job_answers answers;
    nb::object raw;
    try {
        raw = korvane::backends::bounded_kit_call(bound, answers.watching(service.attr("run"_n)), nb::tuple(), kwargs);
        // cirq-ionq's run waits for the job and returns a cirq.Result; a value with a callable results() (a
        // job) is asked for its results first.
        nb::object results = pyglue::find_attr(raw, "results"_n);
        if (results.is_valid() && PyCallable_Check(results.ptr()))
            raw = korvane::backends::bounded_kit_call(bound, answers.watching(results));
    } catch (nb::python_error& e) {
        answers.raise_for_answer(e, korvane::backends::cirq_job_fields);
        throw;
    }
    answers.check(korvane::backends::cirq_job_fields);
    return self.attr("_process_results"_n)(raw, repetitions);
}

nb::object process_results(nb::handle, nb::handle results, int64_t total_shots) {
    nb::object shots = results.attr("measurements"_n).attr("get"_n)(measurement_key, nb::list());
    nb::dict counts, probabilities;
    korvane::backends::count_rows(shots, total_shots, counts, probabilities);
    return circuit_result.make({counts, nb::int_(total_shots), probabilities});
}

// ------------------------------------------------------------ measurement in a basis

bool holds(const std::vector<nb::object>& ops, nb::handle op) {
    return std::any_of(ops.begin(), ops.end(), [&](const nb::object& o) { return o.ptr() == op.ptr(); });
}

// A new circuit: `circuit` without its terminal measurements (moments they leave empty dropped), one
// Hadamard per qubit in ascending qubit order in a moment of its own, then those measurements in one
// moment, or a measurement of every qubit under "result" when there were none.
nb::object hadamard_layered(nb::handle circuit) {
    nb::list qubits = pyglue::list_of(circuit.attr("all_qubits"_n)());
    qubits.sort();

    // A measurement is terminal when no later moment acts on its qubits.
    std::vector<std::vector<nb::object>> removed;  // by moment index
    std::vector<nb::object> terminal;
    nb::object next_moment = circuit.attr("next_moment_operating_on"_n);
    nb::object found = circuit.attr("findall_operations"_n)(cirq_attr("is_measurement"_n));
    for (nb::handle item : found) {
        nb::object op = item[1];
        const size_t i = pyglue::scalar<size_t>(item[0], "moment");
        if (!next_moment(op.attr("qubits"_n), i + 1).is_none()) continue;
        if (removed.size() <= i) removed.resize(i + 1);
        removed[i].push_back(op);
        terminal.push_back(op);
    }

    nb::object moment_class = cirq_attr("Moment"_n);
    nb::list moments;
    size_t i = 0;
    for (nb::handle moment : circuit.attr("moments"_n)) {
        if (i >= removed.size() || removed[i].empty()) {
            moments.append(moment);
        } else {
            nb::list kept;
            for (nb::handle op : moment.attr("operations"_n))
                if (!holds(removed[i], op)) kept.append(op);
            if (nb::len(kept)) moments.append(moment_class(kept));
        }
        ++i;
    }
    nb::object out = cirq_attr("Circuit"_n)(moments);
    if (nb::len(qubits) == 0) return out;
    nb::object append = out.attr("append"_n), h = cirq_attr("H"_n);
    nb::list layer;
    for (nb::handle q : qubits) layer.append(h(q));
    append(moment_class(layer));
    if (terminal.empty()) {
        append(measure_all(qubits));
    } else {
        nb::list measurements;
        for (const nb::object& op : terminal) measurements.append(op);
        append(moment_class(measurements));
    }
    return out;
}

nb::object measure_in_basis(nb::handle self, nb::handle circuit, nb::str basis) {
    model::require_circuit_kind(circuit, model::circuit_kind::cirq, "IonQQuantumBackend.measure_in_basis");
    nb::object run = nb::borrow(circuit);
    if (basis.equal(nb::str("hadamard"))) run = hadamard_layered(circuit);
    return self.attr("execute_circuit"_n)(run);  // its default of 1000 repetitions
}

// ------------------------------------------------------------ builders

// ceil(log2(n)) in integers (0 for n <= 1).
int qubits_for(size_t n) {
    int k = 0;
    while (k < 63 && (size_t(1) << k) < n) ++k;
    return k;
}

nb::list line_qubits(int n) {
    nb::object range = cirq_attr("LineQubit"_n).attr("range"_n)(n);
    return pyglue::list_of(range);
}

nb::list on_each(nb::handle gate, nb::handle qubits) {
    nb::list ops;
    for (nb::handle q : qubits) ops.append(gate(q));
    return ops;
}

struct checked_vector {
    nb::object array;
    size_t size;
    double norm;
};

// The vector as a NumPy array, with its Euclidean norm (numpy.linalg.norm). Refuses what would give
// not-a-number amplitudes: no element, a norm of zero or one that is not finite.
checked_vector read_vector(nb::handle vector) {
    nb::object array = numpy.handle().attr("asarray"_n)(vector);
    const int64_t ndim = pyglue::to_int(array.attr("ndim"_n), "ndim");
    if (ndim != 1)
        pyglue::raise(PyExc_ValueError, "Vector must be one-dimensional, got " + std::to_string(ndim) + " dimensions");
    const size_t size = nb::len(array);
    if (size == 0) pyglue::raise(PyExc_ValueError, "Vector is empty");
    const double norm = pyglue::to_float(numpy.handle().attr("linalg"_n).attr("norm"_n)(array));
    if (!std::isfinite(norm) || norm == 0.0)
        pyglue::raise(PyExc_ValueError, "Vector norm must be finite and non-zero, got " + pyglue::float_repr(norm));
    return {array, size, norm};
}

nb::object amplitude_encode(nb::handle self, nb::handle vector) {
    checked_vector v = read_vector(vector);
    nb::object normalized = pyglue::true_divide(v.array, nb::float_(v.norm));
    const int n_qubits = qubits_for(v.size);
    nb::object padded = numpy.handle().attr("pad"_n)(normalized, nb::make_tuple(0, (size_t(1) << n_qubits) - v.size));
    nb::object circuit = cirq_attr("Circuit"_n)();
    circuit.attr("append"_n)(self.attr("_decompose_to_native_gates"_n)(padded, line_qubits(n_qubits)));
    return circuit;
}

nb::list decompose_to_native_gates(nb::handle, nb::handle state, nb::list qubits) {
    if (nb::len(qubits) != 1) return on_each(cirq_attr("H"_n), qubits);
    nb::object first = nb::object(state[nb::int_(0)]);
    const double magnitude = pyglue::to_float(pyglue::absolute(first));
    // A normalised amplitude may exceed 1 by rounding alone; anything more has no rotation angle.
    if (!(magnitude <= 1.0 + 1e-9))
        pyglue::raise(PyExc_ValueError,
                      "The first amplitude must have a magnitude of at most 1, got " + pyglue::float_repr(magnitude));
    const double angle = 2.0 * std::acos(std::min(magnitude, 1.0));
    nb::list ops;
    ops.append(cirq_attr("ry"_n)(angle)(qubits[0]));
    return ops;
}

nb::object create_entangled_state(nb::handle self, nb::list vectors) {
    nb::tuple given(vectors);  // the list may change while its vectors are encoded
    const size_t n_vectors = nb::len(given);
    if (n_vectors == 0) pyglue::raise(PyExc_ValueError, "create_entangled_state needs at least one vector");
    const size_t first = nb::len(nb::handle(given[0]));
    if (first < 2)
        pyglue::raise(PyExc_ValueError, "The first vector needs at least 2 elements, got " + std::to_string(first));
    for (size_t i = 1; i < n_vectors; ++i) {
        const size_t size = nb::len(nb::handle(given[i]));
        if (size > first)
            pyglue::raise(PyExc_ValueError, "Vector " + std::to_string(i) + " has " + std::to_string(size) +
                                                " elements, longer than the first vector's " + std::to_string(first));
    }
    const size_t per_vector = (size_t) qubits_for(first);
    nb::list qubits = line_qubits(int(n_vectors * per_vector));
    nb::object circuit = cirq_attr("Circuit"_n)();
    nb::object append = circuit.attr("append"_n), encode = self.attr("amplitude_encode"_n);
    nb::object line_qubit = cirq_attr("LineQubit"_n);
    for (size_t i = 0; i < n_vectors; ++i) {
        nb::dict qubit_map;
        for (size_t j = 0; j < per_vector; ++j) qubit_map[line_qubit(j)] = qubits[i * per_vector + j];
        append(encode(given[i]).attr("transform_qubits"_n)(qubit_map));
    }
    append(cirq_attr("H"_n)(qubits[0]));
    nb::object cnot = cirq_attr("CNOT"_n);
    for (size_t i = 0; i + 1 < n_vectors; ++i) append(cnot(qubits[i * per_vector], qubits[(i + 1) * per_vector]));
    return circuit;
}

nb::object quantum_tunneling_circuit(nb::handle self, nb::handle source, nb::handle /*target*/, double barrier) {
    if (!(barrier >= 0.0))
        pyglue::raise(PyExc_ValueError, "barrier must be a non-negative number, got " + pyglue::float_repr(barrier));
    const int n_qubits = qubits_for(nb::len(source));
    nb::list qubits = line_qubits(n_qubits);
    nb::object circuit = cirq_attr("Circuit"_n)();
    nb::object append = circuit.attr("append"_n);
    append(self.attr("amplitude_encode"_n)(source));
    if (n_qubits == 0) return circuit;  // nothing to search over or measure

    const int iterations = int(std::numbers::pi / 4 * std::sqrt(std::ldexp(1.0, n_qubits)));
    const double kappa = std::sqrt(2.0 * barrier), transmission = std::exp(-2.0 * kappa);
    const double angle = 2.0 * std::asin(std::sqrt(transmission));

    // Operations are values: each is made once and appended in every iteration.
    nb::object oracle = cirq_attr("Z"_n)(qubits[0]);
    nb::list hadamards = on_each(cirq_attr("H"_n), qubits), flips = on_each(cirq_attr("X"_n), qubits);
    nb::object marked;
    if (n_qubits > 1) {
        nb::list others;
        for (int q = 0; q + 1 < n_qubits; ++q) others.append(qubits[q]);
        nb::tuple controls(others);
        nb::object z_last = cirq_attr("Z"_n)(qubits[n_qubits - 1]);
        marked = nb::object(z_last.attr("controlled_by"_n))(*controls);
    }
    nb::list rotations = on_each(cirq_attr("ry"_n)(angle), qubits);
    for (int i = 0; i < iterations; ++i) {
        append(oracle);
        append(hadamards);
        append(flips);
        if (marked.is_valid()) append(marked);
        append(flips);
        append(hadamards);
        for (nb::handle rotation : rotations) append(rotation);
    }
    append(measure_all(qubits));
    return circuit;
}

void define_backend(nb::module_& m) {
    pyglue::class_builder cls(m, "IonQQuantumBackend");
    cls.doc(
        "Runs Cirq circuits on IonQ's cloud service through cirq-ionq and builds a few Cirq circuits.\n\n"
        "The API key is handed to cirq-ionq's Service and kept nowhere else. Outcomes are read under the\n"
        "measurement key 'result'; a key's characters follow the measured qubits, and probabilities are\n"
        "counts over the requested shots. Each call to the service ends within `timeout` seconds.");
    cls.def("__init__",
            {"self",
             "api_key",
             {"target", nb::str("simulator")},
             "*",
             {"timeout", nb::float_(korvane::backends::default_kit_timeout)}},
            init)
        .def("execute_circuit", {"self", "circuit", {"repetitions", nb::int_(1000)}}, execute_circuit,
             "Run a Cirq circuit on the IonQ target as the job 'korvane_query' and return its CircuitResult.")
        .def("amplitude_encode", {"self", "vector"}, amplitude_encode,
             "A circuit on ceil(log2(len(vector))) line qubits built from the normalised vector.\n\n"
             "It does not prepare the vector's state: one qubit gets a Y rotation set by the magnitude of the\n"
             "first amplitude alone, two or more get a Hadamard each (the uniform superposition).")
        .def("create_entangled_state", {"self", "vectors"}, create_entangled_state,
             "Encode each vector on a block of qubits sized by the first vector, then a Hadamard on qubit 0\n"
             "and a CNOT chain from the first qubit of each block to the first of the next.")
        .def("quantum_tunneling_circuit", {"self", "source", "target", "barrier"}, quantum_tunneling_circuit,
             "A Grover-like search over the encoded source, marked by qubit 0, with a tunnelling rotation of\n"
             "every qubit in each iteration, measured under 'result'. `target` is not used.")
        .def("measure_in_basis", {"self", "circuit", {"basis", nb::str("computational")}}, measure_in_basis,
             "Run the circuit with 1000 repetitions, measured in the given basis.\n\n"
             "'hadamard' runs a copy with one Hadamard per qubit before its terminal measurements (or a\n"
             "measurement of every qubit under 'result' when it has none); any other basis runs the circuit\n"
             "as it is. The circuit given is never changed.")
        .def("_decompose_to_native_gates", {"self", "state", "qubits"}, decompose_to_native_gates,
             "The operations of amplitude_encode: a Y rotation for one qubit, a Hadamard per qubit otherwise.")
        .def("_process_results", {"self", "results", "total_shots"}, process_results,
             "A CircuitResult of the shots under 'result', keys in order of first occurrence.");
    cls.finish();
}

}  // namespace

// The module's body. Its libraries are imported before it, by PyInit_ionq_device below.
NB_MODULE(ionq_device_body, m) {
    m.doc() = "The standalone IonQ backend on cirq-ionq: CircuitResult and IonQQuantumBackend.";
    cirq = pyglue::import("cirq");
    cirq_ionq = pyglue::import("cirq_ionq");
    numpy = pyglue::import("numpy");
    m.attr("cirq"_n) = cirq.handle();
    m.attr("cirq_ionq"_n) = cirq_ionq.handle();
    m.attr("np"_n) = numpy.handle();
    define_circuit_result(m);
    define_backend(m);
}

// NB_MODULE turns any error of a module's body into ImportError("Encountered an error while initializing
// the extension."). Importing the libraries here first, unguarded and in this order, lets a missing one
// fail the import with its own error, as `import cirq` at the top of a Python module would.
extern "C" NB_EXPORT PyObject* PyInit_ionq_device(void) {
    for (const char* library : {"cirq", "cirq_ionq", "numpy"}) {
        try {
            pyglue::import(library);
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
    }
    return PyInit_ionq_device_body();
}
