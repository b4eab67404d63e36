// korvane.backends.qiskit_ionq_bridge: QiskitIonQBackend, the backend that runs backend-interface circuits
// on IonQ's cloud service through Qiskit and qiskit-ionq.
//
// The module loads without Qiskit and qiskit-ionq; the operations that need them import them when they
// run. qiskit-ionq makes requests when the provider and its backend are built, when a job is submitted
// and while its result is awaited: those calls run in the event loop's default executor, so executions
// on one loop overlap. Qiskit reports outcomes with classical bit 0 rightmost; the adapter reverses them,
// so character i of every outcome key is qubit i, as on every other backend.
//
// Invariants:
// - Overlapping initialize calls await one connection task; close drops it, and a connection finishing
//   after close leaves the backend closed.
// - The API key never enters a message: vendor texts are masked.
// - A job answer without its shot count, or whose histogram does not fit the circuit, is an error naming
//   the job (kit_answers), never a result qiskit-ionq made up or folded into range.
// - Conversions are reached through the instance (`_convert_to_qiskit`, `_add_gate_to_qiskit`,
//   `_convert_result`), so a subclass or patch takes effect. Everything runs with the GIL held.
#include "model/circuit_kinds.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/core_circuit.hpp"
#include "korvane/backends/ionq_adapter_kit.hpp"
#include "korvane/backends/kit_answers.hpp"
#include "korvane/backends/kit_deadline.hpp"
#include "imports.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::backends::imports;
using namespace korvane::backends;

namespace {

const pyglue::logger module_log("korvane.backends.qiskit_ionq_bridge");

constexpr const char* install_hint = "qiskit-ionq not installed. Install with: pip install qiskit-ionq";
constexpr const char* init_failure = "Failed to initialize Qiskit-IonQ backend: ";
constexpr const char* missing_key = "IonQ API key required (pass api_key or set IONQ_API_KEY env var)";
// The field of a job resource qiskit-ionq reads the job's shot count from (it assumes 1024 without it).
constexpr const char* job_fields[] = {"metadata.shots"};

// The name asked of the provider: "ionq_simulator" for "simulator", "qpu." spelt "ionq_qpu." otherwise.
std::string provider_backend_name(std::string target) {
    if (target == "simulator") return "ionq_simulator";
    if (target.find("qpu") == std::string::npos) return target;
    std::string out;
    for (size_t at = 0;;) {
        size_t next = target.find("qpu.", at);
        out.append(target, at, next == std::string::npos ? std::string::npos : next - at);
        if (next == std::string::npos) return out;
        out += "ionq_qpu.";
        at = next + 4;
    }
}

// True while the running task is the backend's current connection: `close` drops the marker, and a
// connection that finishes after it leaves the backend closed.
bool current_connection(nb::handle self) { return self.attr("_connecting"_n).is(imports::asyncio_current_task()); }

// The address a qiskit-ionq provider calls (its credentials' "url"); None before there is a provider.
nb::object provider_endpoint(nb::handle provider) {
    if (provider.is_none()) return nb::none();
    nb::object credentials = pyglue::find_attr(provider, "credentials"_n);
    if (!credentials.is_valid() || !is_mapping(credentials)) return nb::none();
    return credentials.attr("get"_n)("url");
}

// ----------------------------------------------------------------- life cycle

// Builds the provider and looks up its backend, both in a worker thread; run as its own asyncio task so
// that every overlapping initialize awaits the same connection.
pyglue::task connect(nb::object self, nb::object provider_cls, nb::object key, nb::object name) {
    try {
        const kit_bound bound = operation_bound(self);
        nb::object provider = co_await pyglue::await(in_worker(bound, provider_cls, nb::make_tuple(key)));
        if (!current_connection(self)) co_return nb::none();
        self.attr("_provider"_n) = provider;
        nb::object lookup =
            in_worker(bound.at(provider_endpoint(provider)), provider.attr("get_backend"_n), nb::make_tuple(name));
        nb::object backend = co_await pyglue::await(lookup);
        if (!current_connection(self)) co_return nb::none();
        // The backend's REST client, made without a request, is the one its jobs use.
        nb::object client = pyglue::find_attr(backend, "client"_n);
        if (client.is_valid()) watch_client(client, "retrieve_job");
        self.attr("_backend"_n) = backend;
    } catch (nb::python_error& e) {
        if (current_connection(self)) self.attr("_connecting"_n) = nb::none();
        if (e.matches(PyExc_ImportError)) raise_import_hint(e, install_hint);
        if (!e.matches(PyExc_Exception)) throw;
        pyglue::raise(PyExc_RuntimeError, init_failure + masked(error_text(e), key_of(self)));
    }
    self.attr("_connecting"_n) = nb::none();
    self.attr("_initialized"_n) = true;
    module_log.info("Initialized Qiskit-IonQ backend: " + target_of(self));
    co_return nb::none();
}

pyglue::task initialize(nb::object self) {
    if (pyglue::to_bool(self.attr("_initialized"_n))) co_return nb::none();
    nb::object connecting = self.attr("_connecting"_n);
    if (connecting.is_none()) {
        nb::object provider_cls, key;
        std::string name;
        try {
            provider_cls = pyglue::import("qiskit_ionq").attr("IonQProvider"_n);
            key = self.attr("api_key"_n);
            if (key.is_none() || !pyglue::to_bool(key)) pyglue::raise(PyExc_ValueError, missing_key);
            name = provider_backend_name(target_of(self));
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_ImportError)) raise_import_hint(e, install_hint);
            if (!e.matches(PyExc_Exception)) throw;
            pyglue::raise(PyExc_RuntimeError, init_failure + masked(error_text(e), key_of(self)));
        }
        connecting =
            imports::asyncio_ensure_future(nb::object(connect(self, provider_cls, key, nb::str(name.c_str()))));
        self.attr("_connecting"_n) = connecting;
    }
    // Shielded: a caller that is cancelled leaves the connection to finish for the others.
    co_await pyglue::await(imports::asyncio_shield(connecting));
    co_return nb::none();
}

pyglue::task close(nb::object self) {
    self.attr("_connecting"_n) = nb::none();
    self.attr("_provider"_n) = nb::none();
    self.attr("_backend"_n) = nb::none();
    self.attr("_initialized"_n) = false;
    module_log.info("Closed Qiskit-IonQ backend");
    co_return nb::none();
}

// ----------------------------------------------------------------- circuit conversion

nb::object convert_to_qiskit(nb::handle self, nb::handle circuit) {
    nb::object qiskit_circuit_cls = pyglue::import("qiskit").attr("QuantumCircuit"_n);
    const int64_t width = model::circuit_width(circuit);
    nb::object out = qiskit_circuit_cls(width, width);
    const size_t n = (size_t) std::max<int64_t>(0, width);

    std::vector<char> measured(n, 0);
    bool has_measure = false;
    nb::object add_gate = self.attr("_add_gate_to_qiskit"_n);
    for (nb::handle gate : circuit.attr("gates"_n)) {
        if (kind_of(gate.attr("gate_type"_n)) == gate_kind::measure) {
            has_measure = true;
            for (nb::handle q : gate.attr("qubits"_n)) measured[qubit_index(q, n)] = 1;
        } else {
            add_gate(out, gate);
        }
    }
    // A circuit without MEASURE gates is measured on every qubit, as on the other backends.
    if (!has_measure) std::fill(measured.begin(), measured.end(), 1);
    nb::list bits;
    for (size_t q = 0; q < n; ++q)
        if (measured[q]) bits.append(q);
    if (nb::len(bits)) out.attr("measure"_n)(bits, bits);  // qubit q into classical bit q
    return out;
}

void add_gate_to_qiskit(nb::handle, nb::handle qc, nb::handle gate) {
    nb::object gate_type = gate.attr("gate_type"_n);
    const std::optional<gate_kind> kind = kind_of(gate_type);
    if (!kind || *kind == gate_kind::measure) {
        module_log.warning("Unsupported gate type: " + pyglue::str(gate_type));
        return;
    }
    const size_t n = pyglue::scalar<size_t>(qc.attr("num_qubits"_n), "num_qubits");
    nb::object qubits = gate.attr("qubits"_n);
    // Entry k of the gate's qubits, checked against the circuit: Qiskit would wrap a negative index.
    auto q = [&](Py_ssize_t k) {
        nb::object entry = pyglue::item(qubits, k);
        return nb::int_(qubit_index(entry, n));
    };
    auto angle = [&] { return nb::object(nb::handle(gate.attr("parameters"_n))[nb::str("angle")]); };
    switch (*kind) {
        case gate_kind::hadamard:
            qc.attr("h"_n)(q(0));
            break;
        case gate_kind::pauli_x:
            qc.attr("x"_n)(q(0));
            break;
        case gate_kind::pauli_y:
            qc.attr("y"_n)(q(0));
            break;
        case gate_kind::pauli_z:
            qc.attr("z"_n)(q(0));
            break;
        case gate_kind::s:
            qc.attr("s"_n)(q(0));
            break;
        case gate_kind::t:
            qc.attr("t"_n)(q(0));
            break;
        case gate_kind::rx: {
            nb::object t = angle();
            qc.attr("rx"_n)(t, q(0));
            break;
        }
        case gate_kind::ry: {
            nb::object t = angle();
            qc.attr("ry"_n)(t, q(0));
            break;
        }
        case gate_kind::rz: {
            nb::object t = angle();
            qc.attr("rz"_n)(t, q(0));
            break;
        }
        case gate_kind::phase: {
            nb::object t = angle();
            qc.attr("p"_n)(t, q(0));
            break;
        }
        case gate_kind::cnot: {
            nb::int_ c = q(0);
            qc.attr("cx"_n)(c, q(1));
            break;
        }
        case gate_kind::cz: {
            nb::int_ c = q(0);
            qc.attr("cz"_n)(c, q(1));
            break;
        }
        case gate_kind::swap: {
            nb::int_ a0 = q(0);
            qc.attr("swap"_n)(a0, q(1));
            break;
        }
        case gate_kind::toffoli: {
            nb::int_ c0 = q(0), c1 = q(1);
            qc.attr("ccx"_n)(c0, c1, q(2));
            break;
        }
        case gate_kind::measure:
        case gate_kind::count:
            break;
    }
}

// ----------------------------------------------------------------- execution

// A Qiskit outcome key with its register blanks removed and reversed, so qubit 0 comes first.
std::string qubit_order_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) unexpected_format(key);
    std::string text = pyglue::to_string(key, "key"), bits;
    for (char c : text) {
        if (c == ' ') continue;
        if (c != '0' && c != '1')
            pyglue::raise(PyExc_RuntimeError, "Unexpected result format: outcome key '" + text + "'");
        bits.push_back(c);
    }
    std::reverse(bits.begin(), bits.end());
    return bits;
}

nb::object convert_result(nb::handle self, nb::handle result, int64_t total_shots, nb::handle) {
    nb::object total = nb::int_(total_shots);
    nb::object get_counts = pyglue::find_attr(result, "get_counts"_n);
    if (!get_counts.is_valid()) unexpected_format(result);
    nb::object raw = get_counts();
    if (!is_mapping(raw)) unexpected_format(raw);  // e.g. the list of a multi-circuit result

    // Keys that clean to the same bitstring add their counts.
    nb::dict counts;
    for (nb::handle item : raw.attr("items"_n)()) {
        std::string bits = qubit_order_key(nb::object(item[0]));
        nb::str key(bits.c_str(), bits.size());
        nb::object count = item[1];
        nb::object seen = pyglue::find_item(counts, key);
        counts[key] = seen.is_valid() ? pyglue::add(seen, count) : count;
    }
    nb::dict probabilities;
    for (auto [key, count] : counts) probabilities[key] = pyglue::true_divide(count, total);

    nb::object job_id = pyglue::find_attr(result, "job_id"_n);
    if (!job_id.is_valid()) job_id = nb::none();
    nb::dict meta = metadata("qiskit_ionq", self.attr("target"_n), "job_id", job_id);
    return protocol.execution_result(nb::arg("counts") = counts, nb::arg("probabilities") = probabilities,
                                     nb::arg("total_shots") = total, nb::arg("metadata") = meta);
}

// Backend options are not passed on.
pyglue::task execute_circuit(nb::object self, nb::object circuit, int64_t shots, nb::dict) {
    model::require_circuit_kind(circuit, model::circuit_kind::backend, "QiskitIonQBackend.execute_circuit");
    kit_bound bound = operation_bound(self);
    if (!pyglue::to_bool(self.attr("_initialized"_n))) co_await pyglue::await(self.attr("initialize"_n)());
    nb::object qiskit_circuit = self.attr("_convert_to_qiskit"_n)(circuit);
    nb::object out;
    try {
        nb::dict options;
        options["shots"] = shots;
        bound = bound.at(provider_endpoint(self.attr("_provider"_n)));
        nb::object run_fn = self.attr("_backend"_n).attr("run"_n);
        nb::object run = in_worker(bound, run_fn, nb::make_tuple(qiskit_circuit), options);
        nb::object job = co_await pyglue::await(run);
        // The job wait is given the time left, polled often enough that a wait past it ends soon after.
        nb::dict wait;
        wait["timeout"] = std::max(0.0, bound.remaining());
        wait["wait"] = std::min(5.0, bound.timeout / 4);
        const job_answers answers;
        const int64_t n_qubits = pyglue::to_int(qiskit_circuit.attr("num_qubits"_n), "num_qubits");
        nb::object result;
        try {
            result =
                co_await pyglue::await(in_worker(bound, answers.watching(job.attr("result"_n)), nb::tuple(), wait));
        } catch (nb::python_error& e) {
            answers.raise_for_answer(e, job_fields, n_qubits);
            throw;
        }
        answers.check(job_fields, n_qubits);
        out = self.attr("_convert_result"_n)(result, shots, circuit);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_log.error("Circuit execution failed: " + masked(error_text(e), key_of(self)));
        throw;
    }
    co_return out;
}

// ----------------------------------------------------------------- the class

void init(nb::handle self, std::optional<nb::str> api_key, nb::str target, std::optional<nb::str> noise_model,
          nb::handle timeout) {
    const double seconds = kit_timeout(timeout);
    nb::object key = api_key ? nb::object(*api_key) : nb::none();
    if (key.is_none() || nb::len(key) == 0) {
        key = imports::os_environ.get().attr("get"_n)("IONQ_API_KEY");
    }
    self.attr("api_key"_n) = key;
    self.attr("target"_n) = target;
    self.attr("noise_model"_n) = noise_model ? nb::object(*noise_model) : nb::none();
    self.attr("timeout"_n) = seconds;
    self.attr("_provider"_n) = nb::none();
    self.attr("_backend"_n) = nb::none();
    self.attr("_initialized"_n) = false;
    self.attr("_connecting"_n) = nb::none();  // the connection task while initialize is under way
}

const adapter_kit kit{
    // In the order the capabilities report them (not declaration order).
    {gate_kind::hadamard, gate_kind::pauli_x, gate_kind::pauli_y, gate_kind::pauli_z, gate_kind::rx, gate_kind::ry,
     gate_kind::rz, gate_kind::phase, gate_kind::cnot, gate_kind::cz, gate_kind::swap, gate_kind::s, gate_kind::t,
     gate_kind::toffoli, gate_kind::measure},
    "qiskit",
    "Could not determine Qiskit version: ",
    &module_log,
    close,
    "Drop the provider and the backend.",
    [](nb::handle self) { return pyglue::to_bool(self.attr("_initialized"_n)) && !self.attr("_backend"_n).is_none(); },
};

void define_backend(nb::module_& m) {
    const nb::object none = nb::none();
    pyglue::class_builder cls(m, "QiskitIonQBackend");
    cls.doc(
        "IonQ backend reached through Qiskit and qiskit-ionq.\n\n"
        "The API key is the one given, else the IONQ_API_KEY environment variable at construction.\n"
        "Connects lazily: `initialize` (or the first execution) builds the provider and its backend.\n"
        "A circuit without MEASURE gates is measured on every qubit; outcome keys put qubit 0 leftmost.\n"
        "Every call to the service (building the provider and its backend, a submission, the wait for a\n"
        "job) ends within `timeout` seconds.");
    cls.def("__init__",
            {"self",
             {"api_key", none},
             {"target", nb::str("simulator")},
             {"noise_model", none},
             "*",
             {"timeout", nb::float_(default_kit_timeout)}},
            init)
        .def("initialize", {"self"}, initialize, "Build the qiskit-ionq provider and look up the target's backend.")
        .def("_convert_to_qiskit", {"self", "circuit"}, convert_to_qiskit,
             "Convert a backend circuit to a Qiskit circuit, measurements last.")
        .def("_add_gate_to_qiskit", {"self", "qiskit_circuit", "gate"}, add_gate_to_qiskit,
             "Append one non-measurement gate to a Qiskit circuit.")
        .def("execute_circuit", {"self", "circuit", {"shots", nb::int_(1000)}, "**options"}, execute_circuit,
             "Run a circuit on the IonQ target and return its ExecutionResult.")
        .def("_convert_result", {"self", "qiskit_result", "total_shots", {"original_circuit", none}}, convert_result,
             "Turn a Qiskit result into an ExecutionResult, qubit 0 leftmost.");
    add_contract(cls, kit);
    cls.finish({protocol.quantum_backend});
}

}  // namespace

NB_MODULE(qiskit_ionq_bridge, m) {
    import_protocol(m);
    m.attr("logger"_n) = module_log.object();
    define_backend(m);
}
