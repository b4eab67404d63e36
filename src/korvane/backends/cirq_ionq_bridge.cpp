// korvane.backends.cirq_ionq_bridge: CirqIonQBackend, the backend that runs backend-interface circuits on
// IonQ's cloud service through Cirq and cirq-ionq.
//
// Invariants:
// - The module loads without Cirq and cirq-ionq; the operations that need them import them when they run.
// - The blocking cirq-ionq calls (job submission, the wait for results, job look-ups) run in the event
//   loop's default executor, so executions on one loop overlap; conversion, logging and errors happen on
//   the loop. Only the tally of measurement rows runs without the GIL.
// - Outcome keys put qubit 0 leftmost. The API key never enters a message: vendor texts are masked.
// - A job answer that lacks a field cirq-ionq reads, or whose histogram does not fit the job, is an error
//   naming the job (kit_answers), never the kit's KeyError or outcomes it folded into range.
// - Conversions and helpers are reached through the instance (`_convert_to_cirq`, `_gate_to_cirq`,
//   `_convert_result`, `initialize`), so a subclass or patch takes effect.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "korvane/backends/ionq_adapter_kit.hpp"
#include "korvane/backends/kit_answers.hpp"
#include "korvane/backends/kit_deadline.hpp"
#include "korvane/backends/measurement_rows.hpp"
#include "imports.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::backends::imports;
using namespace korvane::backends;

namespace {

const pyglue::logger module_log("korvane.backends.cirq_ionq_bridge");

constexpr const char* install_hint = "cirq-ionq not installed. Install with: pip install cirq-ionq";
constexpr const char* init_failure = "Failed to initialize Cirq-IonQ backend: ";
constexpr const char* measurement_key = "result";
constexpr const char* execution_job_name = "quantum_db_query";
constexpr const char* task_job_prefix = "davovad_ad_";
constexpr const char* outside_task_name = "unnamed";
constexpr int default_job_shots = 1000;
// What a submission reads of the job's answer.
constexpr const char* submitted_job_fields[] = {"id"};

bool callable(const nb::object& value) { return value.is_valid() && PyCallable_Check(value.ptr()); }

// `mapping.get("result")` as a null object when the entry is missing or None.
nb::object result_entry(nb::handle mapping) {
    nb::object entry = mapping.attr("get"_n)(measurement_key);
    return entry.is_none() ? nb::object() : entry;
}

// A job's results() value: the first of a list, or the value itself.
nb::object first_result(nb::handle results) {
    if (!PyList_Check(results.ptr())) return nb::borrow(results);
    if (PyList_GET_SIZE(results.ptr()) == 0) pyglue::raise(PyExc_ValueError, "No results returned from IonQ job");
    return nb::borrow(PyList_GET_ITEM(results.ptr(), 0));
}

// "davovad_ad_" + the name of the asyncio task running the submission.
nb::object task_job_name() {
    nb::object task = imports::asyncio_current_task();
    std::string name = task.is_none() ? outside_task_name : pyglue::str(task.attr("get_name"_n)());
    return nb::str((task_job_prefix + name).c_str());
}

// ----------------------------------------------------------------- result conversion

// The outcome key of one entry of a cirq-ionq histogram: an integer state index (qubit 0 the most
// significant bit) becomes a bitstring of `width` characters; a text key stays as it is.
nb::object outcome_key(nb::handle key, int64_t width) {
    if (PyUnicode_Check(key.ptr())) return nb::borrow(key);
    if (!PyIndex_Check(key.ptr()))
        pyglue::raise(PyExc_RuntimeError, "Unexpected result format: outcome key " + pyglue::repr(key));
    nb::object index = pyglue::index(key);
    std::string bits;
    if (width > 0) bits = pyglue::format(index, ("0" + std::to_string(width) + "b").c_str());
    bool fits = width > 0 ? bits.size() == (size_t) width && bits[0] != '-' : index.equal(nb::int_(0));
    if (!fits)
        pyglue::raise(PyExc_RuntimeError, "Unexpected result format: outcome " + pyglue::str(index) + " does not fit " +
                                              std::to_string(width) + " qubits");
    return nb::str(bits.c_str(), bits.size());
}

nb::object make_result(nb::handle self, nb::dict counts, nb::dict probabilities, int64_t total_shots) {
    nb::dict meta = metadata("cirq_ionq", self.attr("target"_n), "noise_model", self.attr("noise_model"_n));
    return protocol.execution_result(nb::arg("counts") = counts, nb::arg("probabilities") = probabilities,
                                     nb::arg("total_shots") = total_shots, nb::arg("metadata") = meta);
}

// The histogram width of integer outcome keys: the result's own qubit count, else the circuit's.
int64_t key_width(nb::handle result, nb::handle original_circuit) {
    nb::object num_qubits = pyglue::find_attr(result, "num_qubits"_n);
    if (callable(num_qubits)) return pyglue::to_int(num_qubits(), "num_qubits");
    if (!original_circuit.is_none()) return model::circuit_width(original_circuit);
    nb::handle type((PyObject*) Py_TYPE(result.ptr()));
    pyglue::raise(PyExc_RuntimeError,
                  "Unexpected result format: integer outcomes of " + pyglue::str(type) + " without a qubit count");
}

nb::object convert_result(nb::handle self, nb::handle result, int64_t total_shots, nb::handle original) {
    nb::dict counts, probabilities;

    // A QPU result of cirq-ionq: counts() keyed by state index, and a measurement_dict() method.
    nb::object counts_fn = pyglue::find_attr(result, "counts"_n),
               measurement_dict = pyglue::find_attr(result, "measurement_dict"_n);
    if (callable(counts_fn) && callable(measurement_dict)) {
        nb::object shots = nb::int_(total_shots);
        int64_t width = -1;
        for (nb::handle item : counts_fn().attr("items"_n)()) {
            nb::object key = item[0], count = nb::int_(item[1]);
            if (!PyUnicode_Check(key.ptr()) && width < 0) width = key_width(result, original);
            nb::object text = outcome_key(key, width);
            counts[text] = count;
            probabilities[text] = pyglue::true_divide(count, shots);
        }
        return make_result(self, counts, probabilities, total_shots);
    }

    // A simulator result: probabilities() keyed by state index. Counts are int(p x shots), so they need
    // not add up to the shots.
    nb::object probabilities_fn = pyglue::find_attr(result, "probabilities"_n);
    if (callable(probabilities_fn)) {
        try {
            nb::object shots = nb::int_(total_shots);
            int64_t width = -1;
            for (nb::handle item : probabilities_fn().attr("items"_n)()) {
                nb::object key = item[0], p = item[1];
                if (!PyUnicode_Check(key.ptr()) && width < 0) width = key_width(result, original);
                nb::object text = outcome_key(key, width);
                counts[text] = nb::int_(pyglue::multiply(p, shots));
                probabilities[text] = p;
            }
            return make_result(self, counts, probabilities, total_shots);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            module_log.warning("Could not call probabilities() method: " + error_text(e));
            counts.clear();
            probabilities.clear();
        }
    }

    // Measurement rows: under "result" of a measurement map, a measurements member, data or the result
    // itself when it is a map; each shape that holds none (a member that is None included) hands on to
    // the next.
    auto present = [](const nb::object& value) { return value.is_valid() && !value.is_none(); };
    nb::object data;
    if (present(measurement_dict) && !callable(measurement_dict) && is_mapping(measurement_dict))
        data = result_entry(measurement_dict);
    if (!data.is_valid()) {
        nb::object measurements = pyglue::find_attr(result, "measurements"_n);
        if (present(measurements)) data = is_mapping(measurements) ? result_entry(measurements) : measurements;
    }
    if (!data.is_valid()) {
        nb::object table = pyglue::find_attr(result, "data"_n);
        if (present(table)) data = result_entry(table);
    }
    if (!data.is_valid() && is_mapping(result)) data = result_entry(result);
    if (!data.is_valid()) unexpected_format(result);

    count_rows(data, total_shots, counts, probabilities);
    return make_result(self, counts, probabilities, total_shots);
}

// ----------------------------------------------------------------- circuit conversion

// Cirq's line qubits 0 to n_qubits - 1, as a list.
nb::object line_qubits(nb::handle cirq, nb::handle circuit) {
    return pyglue::list_of(cirq.attr("LineQubit"_n).attr("range"_n)(circuit.attr("n_qubits"_n)));
}

nb::object convert_to_cirq(nb::handle self, nb::handle circuit) {
    nb::object cirq = pyglue::import("cirq");
    nb::object qubits = line_qubits(cirq, circuit);
    nb::object out = cirq.attr("Circuit"_n)();
    nb::object gate_to_cirq = self.attr("_gate_to_cirq"_n), append = out.attr("append"_n);
    for (nb::handle gate : circuit.attr("gates"_n)) {
        nb::object op = gate_to_cirq(gate, qubits);
        if (op.is_none()) continue;
        if (PyList_Check(op.ptr())) {
            for (nb::handle part : op) append(part);
        } else {
            append(op);
        }
    }
    return out;
}

nb::object gate_to_cirq(nb::handle, nb::handle gate, nb::list qubits) {
    nb::object cirq = pyglue::import("cirq");

    // The gate's qubits, checked against the circuit's: a negative index is an error, never a wrap.
    const size_t n = nb::len(qubits);
    nb::list picked;
    for (nb::handle index : gate.attr("qubits"_n)) picked.append(qubits[qubit_index(index, n)]);
    nb::tuple targets = nb::tuple(picked);

    nb::object gate_type = gate.attr("gate_type"_n);
    auto apply = [&](nb::handle cirq_gate) { return cirq_gate(*targets); };
    auto rotation = [&](const char* factory) {
        nb::object angle = nb::object(nb::handle(gate.attr("parameters"_n))[nb::str("angle")]);
        return apply(cirq.attr(factory)(angle));
    };
    switch (kind_of(gate_type).value_or(gate_kind::count)) {
        case gate_kind::measure:
            return nb::none();
        case gate_kind::hadamard:
            return apply(cirq.attr("H"_n));
        case gate_kind::pauli_x:
            return apply(cirq.attr("X"_n));
        case gate_kind::pauli_y:
            return apply(cirq.attr("Y"_n));
        case gate_kind::pauli_z:
            return apply(cirq.attr("Z"_n));
        case gate_kind::s:
            return apply(cirq.attr("S"_n));
        case gate_kind::t:
            return apply(cirq.attr("T"_n));
        case gate_kind::rx:
            return rotation("rx");
        case gate_kind::ry:
            return rotation("ry");
        case gate_kind::rz:
            return rotation("rz");
        case gate_kind::cnot:
            return apply(cirq.attr("CNOT"_n));
        case gate_kind::cz: {
            // cirq-ionq cannot serialize CZ: send the identity H(t) CNOT(c, t) H(t) instead, after Cirq
            // has checked the qubits as it would for CZ itself.
            apply(cirq.attr("CZ"_n));
            nb::object h = cirq.attr("H"_n), control = targets[0], target = targets[1];
            nb::list ops;
            ops.append(h(target));
            ops.append(cirq.attr("CNOT"_n)(control, target));
            ops.append(h(target));
            return ops;
        }
        case gate_kind::swap:
            return apply(cirq.attr("SWAP"_n));
        default:
            module_log.warning("Unsupported gate type: " + pyglue::str(gate_type));
            return nb::none();
    }
}

// The converted circuit followed by one measurement of every qubit under "result".
nb::object measured_cirq_circuit(nb::handle self, nb::handle circuit) {
    nb::object cirq = pyglue::import("cirq");
    nb::object converted = self.attr("_convert_to_cirq"_n)(circuit);
    nb::tuple qubits(line_qubits(cirq, circuit));
    nb::dict key;
    key["key"] = measurement_key;
    converted.attr("append"_n)(pyglue::apply(cirq.attr("measure"_n), qubits, key));
    return converted;
}

// An operation's bound (operation_bound, made when it starts to run) naming the service's address once it
// exists.
kit_bound at_service(const kit_bound& bound, nb::handle self) {
    return bound.at(cirq_service_endpoint(self.attr("_service"_n)));
}

// `fn`, reporting the job answers it receives to `answers` when given.
nb::object watched_by(const job_answers* answers, nb::handle fn) {
    return answers ? answers->watching(fn) : nb::borrow(fn);
}

nb::object create_job_call(nb::handle self, const kit_bound& bound, nb::handle cirq_circuit, int64_t shots,
                           nb::handle name, const job_answers* answers = nullptr) {
    nb::dict kwargs;
    kwargs["circuit"] = cirq_circuit;
    kwargs["repetitions"] = shots;
    kwargs["target"] = self.attr("target"_n);
    kwargs["name"] = name;
    return in_worker(at_service(bound, self), watched_by(answers, self.attr("_service"_n).attr("create_job"_n)),
                     nb::tuple(), kwargs);
}

nb::object get_job_call(nb::handle self, const kit_bound& bound, nb::handle job_id,
                        const job_answers* answers = nullptr) {
    return in_worker(at_service(bound, self), watched_by(answers, self.attr("_service"_n).attr("get_job"_n)),
                     nb::make_tuple(job_id));
}

// The job's results() in a worker thread, its answers kept in `answers`.
nb::object results_call(nb::handle self, const kit_bound& bound, const job_answers& answers, nb::handle job) {
    return in_worker(at_service(bound, self), answers.watching(job.attr("results"_n)));
}

// ----------------------------------------------------------------- life cycle

pyglue::task initialize(nb::object self) {
    if (pyglue::to_bool(self.attr("_initialized"_n))) co_return nb::none();
    std::string key = key_of(self);
    try {
        pyglue::import("cirq");
        nb::object service_cls = pyglue::import("cirq_ionq").attr("Service"_n);
        // Without a key cirq-ionq would read one from the environment.
        nb::object api_key = self.attr("api_key"_n);
        if (!PyUnicode_Check(api_key.ptr())) pyglue::raise(PyExc_TypeError, "API key must be text");
        if (key.empty()) pyglue::raise(PyExc_ValueError, "API key is empty");
        // Building the service is local (no request is made), so it stays on the loop: initialize never
        // suspends, and overlapping calls cannot make two services.
        // Its retry limit keeps the kit's own retries within the time-out (kit_retry_limit).
        const double retry_limit = kit_retry_limit(kit_timeout(self.attr("timeout"_n)));
        nb::object service = service_cls(nb::arg("api_key") = api_key, nb::arg("max_retry_seconds") = retry_limit);
        nb::object client = pyglue::find_attr(service, "_client"_n);
        if (client.is_valid()) watch_client(client, "get_job");
        self.attr("_service"_n) = service;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) raise_import_hint(e, install_hint);
        if (!e.matches(PyExc_Exception)) throw;
        pyglue::raise(PyExc_RuntimeError, init_failure + masked(error_text(e), key));
    }
    self.attr("_initialized"_n) = true;
    module_log.info("Initialized Cirq-IonQ backend: " + target_of(self));
    co_return nb::none();
}

pyglue::task close(nb::object self) {
    self.attr("_service"_n) = nb::none();
    self.attr("_initialized"_n) = false;
    module_log.info("Closed Cirq-IonQ backend");
    co_return nb::none();
}

// ----------------------------------------------------------------- execution and jobs

// The "name" option of an execution or submission, None when not given.
nb::object name_option(nb::dict options) {
    nb::object name = pyglue::find_item(options, "name"_n);
    return name.is_valid() ? name : nb::none();
}

pyglue::task execute_circuit(nb::object self, nb::object circuit, int64_t shots, nb::dict options) {
    model::require_circuit_kind(circuit, model::circuit_kind::backend, "CirqIonQBackend.execute_circuit");
    nb::object name = name_option(options);
    const kit_bound bound = operation_bound(self);
    if (!pyglue::to_bool(self.attr("_initialized"_n))) co_await pyglue::await(self.attr("initialize"_n)());
    nb::object cirq_circuit = measured_cirq_circuit(self, circuit);
    const int64_t n_qubits = model::circuit_width(circuit);
    const job_answers answers;
    nb::object out;
    try {
        nb::object job_name = name.is_none() ? nb::str(execution_job_name) : name;
        nb::object result;
        try {
            nb::object job =
                co_await pyglue::await(create_job_call(self, bound, cirq_circuit, shots, job_name, &answers));
            result = first_result(co_await pyglue::await(results_call(self, bound, answers, job)));
        } catch (nb::python_error& e) {
            answers.raise_for_answer(e, cirq_job_fields, n_qubits);
            throw;
        }
        answers.check(cirq_job_fields, n_qubits);
        out = self.attr("_convert_result"_n)(result, shots, circuit);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_log.error("Circuit execution failed: " + masked(error_text(e), key_of(self)));
        throw;
    }
    co_return out;
}

pyglue::task submit_job_async(nb::object self, nb::object circuit, int64_t shots, nb::dict options) {
    model::require_circuit_kind(circuit, model::circuit_kind::backend, "CirqIonQBackend.submit_job_async");
    nb::object name = name_option(options);
    const kit_bound bound = operation_bound(self);
    if (!pyglue::to_bool(self.attr("_initialized"_n))) co_await pyglue::await(self.attr("initialize"_n)());
    nb::object cirq_circuit = measured_cirq_circuit(self, circuit);
    nb::object job_id;
    try {
        // The task name is read here, on the loop, before the call is handed to a worker thread.
        nb::object job_name = name.is_none() ? task_job_name() : name;
        const job_answers answers;
        try {
            nb::object job =
                co_await pyglue::await(create_job_call(self, bound, cirq_circuit, shots, job_name, &answers));
            job_id = job.attr("job_id"_n)();
        } catch (nb::python_error& e) {
            answers.raise_for_answer(e, submitted_job_fields);
            throw;
        }
        module_log.debug("Submitted job: " + pyglue::str(job_id));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_log.error("Job submission failed: " + masked(error_text(e), key_of(self)));
        throw;
    }
    co_return job_id;
}

const char* status_word(const std::string& status) {
    auto has = [&](const char* word) { return status.find(word) != std::string::npos; };
    if (has("complete") || has("success")) return "completed";
    if (has("fail") || has("error") || has("cancel")) return "failed";
    // IonQ's jobs interface calls a running job "started".
    if (has("running") || has("started")) return "running";
    return "submitted";
}

pyglue::task check_job_status(nb::object self, nb::str job_id) {
    const kit_bound bound = operation_bound(self);
    if (!pyglue::to_bool(self.attr("_initialized"_n))) co_await pyglue::await(self.attr("initialize"_n)());
    const char* word = "failed";
    try {
        nb::object job = co_await pyglue::await(get_job_call(self, bound, job_id));
        nb::object status = co_await pyglue::await(in_worker(at_service(bound, self), job.attr("status"_n)));
        word = status_word(pyglue::str(nb::str(status).attr("lower"_n)()));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_log.error("Error checking job status: " + masked(error_text(e), key_of(self)));
    }
    co_return nb::str(word);
}

pyglue::task get_job_result(nb::object self, nb::str job_id, nb::object original_circuit) {
    const kit_bound bound = operation_bound(self);
    if (!pyglue::to_bool(self.attr("_initialized"_n))) co_await pyglue::await(self.attr("initialize"_n)());
    const job_answers answers;
    nb::object out;
    try {
        nb::object result, shots;
        try {
            nb::object job = co_await pyglue::await(get_job_call(self, bound, job_id, &answers));
            result = first_result(co_await pyglue::await(results_call(self, bound, answers, job)));
            nb::object repetitions = pyglue::find_attr(job, "repetitions"_n);
            shots = repetitions.is_valid() ? repetitions() : nb::int_(default_job_shots);
        } catch (nb::python_error& e) {
            answers.raise_for_answer(e, cirq_job_fields);
            throw;
        }
        answers.check(cirq_job_fields);  // outcomes against the job's own qubit count
        out = self.attr("_convert_result"_n)(result, shots, original_circuit);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_log.error("Error fetching job result: " + masked(error_text(e), key_of(self)));
        throw;
    }
    co_return out;
}

nb::object execute_circuit_sync(nb::handle self, nb::handle circuit, int64_t shot_count) {
    nb::object shots = nb::int_(shot_count);
    if (!imports::asyncio__get_running_loop().is_none())
        pyglue::raise(PyExc_RuntimeError, "This event loop is already running");
    if (!nb::isinstance(circuit, protocol.quantum_circuit)) {
        module_log.warning("Sync execution with native circuit - may not work correctly");
        pyglue::raise(PyExc_NotImplementedError, "Sync execution with native circuit not fully supported");
    }
    // A private loop, so a loop the thread already has is left as it is.
    nb::object runner = imports::asyncio_Runner(nb::arg("loop_factory") = imports::asyncio_new_event_loop.get());
    nb::object out;
    try {
        out = runner.attr("run"_n)(self.attr("execute_circuit"_n)(circuit, shots));
    } catch (...) {
        runner.attr("close"_n)();
        throw;
    }
    runner.attr("close"_n)();
    return out;
}

// ----------------------------------------------------------------- CirqIonQBackend

void init(nb::handle self, nb::str api_key, nb::str target, std::optional<nb::str> noise_model, nb::handle timeout) {
    const double seconds = kit_timeout(timeout);
    self.attr("api_key"_n) = api_key;
    self.attr("target"_n) = target;
    self.attr("noise_model"_n) = noise_model ? nb::object(*noise_model) : nb::none();
    self.attr("timeout"_n) = seconds;
    self.attr("_service"_n) = nb::none();
    self.attr("_initialized"_n) = false;
}

const adapter_kit kit{
    {gate_kind::hadamard, gate_kind::pauli_x, gate_kind::pauli_y, gate_kind::pauli_z, gate_kind::rx, gate_kind::ry,
     gate_kind::rz, gate_kind::cnot, gate_kind::cz, gate_kind::swap, gate_kind::s, gate_kind::t, gate_kind::measure},
    "cirq",
    "Could not determine Cirq version: ",
    &module_log,
    close,
    "Drop the connection.",
    [](nb::handle self) { return pyglue::to_bool(self.attr("_initialized"_n)); },
};

void define_backend(nb::module_& m) {
    const nb::object shots_1000 = nb::int_(1000), none = nb::none();
    pyglue::class_builder cls(m, "CirqIonQBackend");
    cls.doc(
        "IonQ backend reached through Cirq and cirq-ionq.\n\n"
        "Connects lazily: `initialize` (or the first execution) creates the cirq-ionq service. Every\n"
        "qubit is measured at the end of each job; outcome keys put qubit 0 leftmost. Every call to the\n"
        "service (a submission, a job look-up, the wait for a job) ends within `timeout` seconds.");
    cls.def("__init__",
            {"self",
             "api_key",
             {"target", nb::str("simulator")},
             {"noise_model", none},
             "*",
             {"timeout", nb::float_(default_kit_timeout)}},
            init)
        .def("initialize", {"self"}, initialize, "Connect to IonQ's service through cirq-ionq.")
        .def("_convert_to_cirq", {"self", "circuit"}, convert_to_cirq, "Convert a backend circuit to a Cirq circuit.")
        .def("_gate_to_cirq", {"self", "gate", "qubits"}, gate_to_cirq,
             "Convert one gate to a Cirq operation (a list of them for CZ), or None.")
        .def("execute_circuit", {"self", "circuit", {"shots", shots_1000}, "**options"}, execute_circuit,
             "Run a circuit on the IonQ target and return its ExecutionResult.")
        .def("_convert_result", {"self", "cirq_result", "total_shots", {"original_circuit", none}}, convert_result,
             "Turn a cirq-ionq result into an ExecutionResult.");
    add_contract(cls, kit);
    cls.def("submit_job_async", {"self", "circuit", {"shots", shots_1000}, "**options"}, submit_job_async,
            "Submit a circuit without waiting and return the IonQ job id.")
        .def("check_job_status", {"self", "job_id"}, check_job_status,
             "Status word of a job: 'completed', 'failed', 'running' or 'submitted'.")
        .def("get_job_result", {"self", "job_id", {"original_circuit", none}}, get_job_result,
             "Fetch a submitted job's results as an ExecutionResult.")
        .def("execute_circuit_sync", {"self", "circuit", {"shots", shots_1000}}, execute_circuit_sync,
             "Run execute_circuit to completion from code without a running event loop.");
    cls.finish({protocol.quantum_backend});
}

}  // namespace

NB_MODULE(cirq_ionq_bridge, m) {
    import_protocol(m);
    m.attr("logger"_n) = module_log.object();
    define_backend(m);
}
