// korvane.runtime.service_client: the client contract of the async executor, and the two clients that run
// feature-extractor circuit records on the native engine.
//
// Invariants:
// - A record is any object with `n_qubits` (1 to 24), `gates`, `parameters` (a dict) and
//   `measurement_bases`. Its gates are an optional amplitude "encoding" marker first, which starts the state
//   from parameters["data"] cut or padded with zeros to 2^n entries and renormalised (an all-zero vector
//   stays zero, so every expectation is 0), then "RY"/"RZ" rotations by the angle their "param" names and
//   "CNOT" gates; a gate with a truthy "controls" entry is refused (ValueError). Without the marker the state
//   starts as |0...0>.
// - A result maps each measurement basis ("X", "Y", "Z") to that Pauli operator's expectation value on every
//   qubit, in qubit order; qubit 0 is the most significant bit of a state index. All of them come from the
//   state's single-qubit sums (native::single_qubit_sums), a few passes over the state for every basis.
// - A batch is read and checked whole with the GIL held, so a bad record fails the submission (TypeError or
//   ValueError) before anything runs; it is simulated with the GIL released and registered as one job that
//   is complete at once.
// - Keyword arguments of the clients are accepted and never kept: they may carry an API key.
#include "korvane/runtime/job_table.hpp"

#include "native/measures.hpp"
#include "native/state_vector.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"
#include "model/run_checks.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace runtime = korvane::runtime;

namespace {

// ------------------------------------------------------------------ ServiceClient

pyglue::task contract_method(nb::object, nb::object) { co_return nb::none(); }

pyglue::kept<> service_client;  // the contract class, the clients' base; set at import

void define_service_client(nb::module_& m) {
    nb::object abc = pyglue::import("abc");
    constexpr unsigned abstract = pyglue::abstract;
    service_client =
        pyglue::class_builder(m, "ServiceClient")
            .doc(
                "Client through which the async executor reaches a backend\n\n"
                "Four coroutines, awaited one at a time on the executor's event loop. Job ids are hashable and\n"
                "unique among the jobs in flight; get_results gives one result per circuit, in order.")
            .def("submit_batch", {"self", "circuits"}, contract_method,
                 "Submit a list of circuits as one job and return its job id", abstract)
            .def("get_status", {"self", "job_id"}, contract_method,
                 "Return \"completed\", \"failed\", \"running\" or another status of an unfinished job", abstract)
            .def("get_results", {"self", "job_id"}, contract_method,
                 "Return one result per submitted circuit, in submission order", abstract)
            .def("cancel_job", {"self", "job_id"}, contract_method, "Ask for the cancellation of a job", abstract)
            .finish({abc.attr("ABC"_n)}, abc.attr("ABCMeta"_n));
}

// ------------------------------------------------------------------ reading records

constexpr int max_qubits = 24;

/// A record's parameters["data"], viewed in place when it is a float64 or complex128 array (the usual case),
/// converted to complex128 otherwise; read without the GIL while the owner is held.
class amplitude_data {
public:
    explicit amplitude_data(nb::handle data) {
        using real_view = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
        if (real_view v; nb::try_cast(data, v, false)) {
            owner_ = nb::borrow(data), real_ = v.data(), size_ = v.size(), ndim_ = v.ndim();
        } else {
            pyglue::complex_array c(data);
            owner_ = nb::borrow(c.object()), complex_ = c.data().data(), size_ = c.size(), ndim_ = c.ndim();
        }
    }
    size_t ndim() const { return ndim_; }
    size_t size() const { return size_; }
    /// Copies the first `n` values (n <= size()) to `out`.
    void copy_to(native::cplx* out, size_t n) const {
        if (real_)
            std::copy_n(real_, n, out);
        else
            std::copy_n(complex_, n, out);
    }

private:
    nb::object owner_;
    const double* real_ = nullptr;
    const native::cplx* complex_ = nullptr;
    size_t size_ = 0, ndim_ = 0;
};

/// One record as the engine runs it, and the basis objects its result is keyed by.
struct record {
    int n_qubits = 0;
    std::optional<amplitude_data> data;  // the encoded amplitudes, copied into the state when the record runs
    native::circuit circuit;
    std::vector<char> bases;              // 'X', 'Y' or 'Z'
    std::vector<nb::object> basis_names;  // the record's own basis strings
    std::vector<double> values;           // per basis, per qubit: filled by the simulation
};

/// Reads record `index` of a batch; every error names it.
class record_reader {
public:
    record_reader(nb::handle rec, size_t index) : rec_(rec), index_(index) {}

    record read() {
        nb::object n_obj = field("n_qubits"_n), gates = field("gates"_n);
        nb::object params = field("parameters"_n), bases = field("measurement_bases"_n);
        const int64_t n = pyglue::to_int(n_obj, "n_qubits");
        if (n < 1 || n > max_qubits)
            fail(PyExc_ValueError, "it has " + std::to_string(n) + " qubits, outside the 1 to " +
                                       std::to_string(max_qubits) + " this client simulates");
        r_.n_qubits = r_.circuit.n_qubits = int(n);
        if (!PyDict_Check(params.ptr()))
            fail(PyExc_TypeError, "its parameters must be a dict, not " + pyglue::type_name(params));
        params_ = nb::borrow<nb::dict>(params);
        size_t g = 0;
        for (nb::handle gate : gates) read_gate(gate, g++);
        for (nb::handle basis : bases) read_basis(basis);
        return std::move(r_);
    }

private:
    [[noreturn]] void fail(PyObject* type, const std::string& what) const {
        pyglue::raise(type, "Record " + std::to_string(index_) + ": " + what);
    }

    nb::object field(const pyglue::name& name) const {
        nb::object value = pyglue::find_attr(rec_, name);
        if (!value.is_valid())
            fail(PyExc_TypeError, "circuit records have n_qubits, gates, parameters and measurement_bases; this " +
                                      pyglue::type_name(rec_) + " has no " + name.c_str());
        return value;
    }

    nb::object item(nb::handle gate, const pyglue::name& key, const std::string& label) const {
        nb::object v = pyglue::find_item(gate, key);
        if (!v.is_valid()) fail(PyExc_ValueError, label + " has no '" + key.c_str() + "'");
        return v;
    }

    int qubit(nb::handle gate, const pyglue::name& key, const std::string& label) const {
        const int64_t q = pyglue::to_index(item(gate, key, label).ptr());
        if (q < 0 || q >= r_.n_qubits)
            fail(PyExc_ValueError,
                 label + " acts on qubit " + std::to_string(q) + ", outside 0 to " + std::to_string(r_.n_qubits - 1));
        return int(q);
    }

    double angle(nb::handle gate, const std::string& label) const {
        nb::object name = item(gate, "param"_n, label);
        nb::object value = pyglue::find_item(params_, name);
        if (!value.is_valid())
            fail(PyExc_ValueError,
                 label + " names parameter " + pyglue::repr(name) + ", which the record's parameters do not hold");
        if (!pyglue::is_real_number(value))
            fail(PyExc_TypeError,
                 "parameter " + pyglue::repr(name) + " is a " + pyglue::type_name(value) + ", not a real number");
        return pyglue::to_float(value);
    }

    void read_gate(nb::handle gate, size_t g) {
        const std::string at = "gate " + std::to_string(g);
        if (!PyDict_Check(gate.ptr())) fail(PyExc_TypeError, at + " is a " + pyglue::type_name(gate) + ", not a dict");
        nb::object type = pyglue::find_item(gate, "type"_n);
        std::string_view t;
        if (type.is_valid() && PyUnicode_Check(type.ptr())) t = pyglue::utf8(type);
        const std::string label = at + " (" + std::string(t) + ")";
        if (nb::object controls = pyglue::find_item(gate, "controls"_n);
            controls.is_valid() && pyglue::to_bool(controls))
            fail(PyExc_ValueError, label + " has controls, which the simulator does not apply");
        if (t == "encoding") {
            if (g != 0) fail(PyExc_ValueError, label + ": the encoding must be the first gate");
            read_encoding(gate, label);
        } else if (t == "RY" || t == "RZ") {
            native::gate op;
            op.kind = t == "RY" ? native::gate_kind::ry : native::gate_kind::rz;
            op.targets[0] = qubit(gate, "qubit"_n, label);
            op.param = angle(gate, label);
            r_.circuit.gates.push_back(op);
        } else if (t == "CNOT") {
            native::gate op;
            op.kind = native::gate_kind::cnot;
            op.targets[0] = qubit(gate, "control"_n, label);
            op.targets[1] = qubit(gate, "target"_n, label);
            if (op.targets[0] == op.targets[1])
                fail(PyExc_ValueError,
                     label + " uses qubit " + std::to_string(op.targets[0]) + " as both control and target");
            r_.circuit.gates.push_back(op);
        } else {
            fail(PyExc_ValueError, at + " has unsupported type " + (type.is_valid() ? pyglue::repr(type) : "(none)") +
                                       "; the simulator runs encoding, RY, RZ and CNOT");
        }
    }

    void read_encoding(nb::handle gate, const std::string& label) {
        nb::object method = pyglue::find_item(gate, "method"_n);
        if (method.is_valid() && !method.equal(nb::str("amplitude")))
            fail(PyExc_ValueError, label + " has unsupported method " + pyglue::repr(method));
        if (nb::object qubits = pyglue::find_item(gate, "qubits"_n); qubits.is_valid()) {
            nb::list all;
            for (int q = 0; q < r_.n_qubits; ++q) all.append(nb::int_(q));
            if (!nb::list(qubits).equal(all))
                fail(PyExc_ValueError, label + " must cover qubits 0 to " + std::to_string(r_.n_qubits - 1));
        }
        nb::object data = pyglue::find_item(params_, "data"_n);
        if (!data.is_valid()) fail(PyExc_ValueError, "it has an encoding gate but no 'data' parameter");
        r_.data.emplace(data);
        if (r_.data->ndim() != 1)
            fail(PyExc_ValueError,
                 "its 'data' must be one-dimensional, not of " + std::to_string(r_.data->ndim()) + " dimensions");
    }

    void read_basis(nb::handle basis) {
        const bool known = PyUnicode_Check(basis.ptr()) &&
                           (basis.equal(nb::str("X")) || basis.equal(nb::str("Y")) || basis.equal(nb::str("Z")));
        if (!known)
            fail(PyExc_ValueError,
                 "unsupported measurement basis " + pyglue::repr(basis) + "; the simulator measures X, Y and Z");
        r_.bases.push_back(nb::borrow<nb::str>(basis).c_str()[0]);
        r_.basis_names.push_back(nb::borrow(basis));
    }

    nb::handle rec_;
    size_t index_;
    nb::dict params_;
    record r_;
};

// ------------------------------------------------------------------ simulation

/// The record's starting state: its data cut or padded with zeros to 2^n amplitudes and renormalised (a
/// zero vector stays zero), or |0...0> without an encoding.
native::state_vector initial_state(const record& r, const native::parallel_for& pf) {
    native::state_vector psi(r.n_qubits, native::qubit_order::msb_first, pf);
    if (!r.data) return psi;
    const size_t n = std::min<size_t>(psi.size(), r.data->size());
    native::cplx* amps = psi.data();
    amps[0] = 0.0;  // the data replace |0...0>
    r.data->copy_to(amps, n);
    const double norm = std::sqrt(native::norm_squared({amps, n}, pf));
    if (norm > 0)
        for (size_t i = 0; i < n; ++i) amps[i] /= norm;
    return psi;
}

/// Per basis and qubit, <P_q> of the state the record prepares, all read from the state's single-qubit sums.
void simulate(record& r, const native::parallel_for& pf) {
    native::state_vector psi = initial_state(r, pf);
    psi.apply(r.circuit, pf);
    r.values.clear();
    if (r.bases.empty()) return;
    const bool flips = std::any_of(r.bases.begin(), r.bases.end(), [](char b) { return b != 'Z'; });
    const native::bit_sums sums = native::single_qubit_sums({psi.data(), psi.size()}, flips, pf);
    for (char b : r.bases)
        for (int q = 0; q < r.n_qubits; ++q) {
            const size_t bit = size_t(psi.layout().bit(q));
            if (b == 'Z') {
                r.values.push_back(sums.z[bit]);
                continue;
            }
            const native::cplx f = sums.flip[bit];
            r.values.push_back(2.0 * (b == 'X' ? f.real() : f.imag()));
        }
}

/// Small states run one record per worker; large ones one record after another, each on every worker.
void simulate_all(std::vector<record>& records) {
    const native::parallel_for& each = native::engine();
    const unsigned threads = each.threads();
    int widest = 0;
    uint64_t cost = 0;
    for (const record& r : records) {
        widest = std::max(widest, r.n_qubits);
        cost += (uint64_t(1) << r.n_qubits) * (r.circuit.gates.size() + 3 * r.bases.size() + 1);
    }
    if (records.size() < 2 || (uint64_t(1) << widest) >= native::parallel_for::default_threshold) {
        for (record& r : records) simulate(r, each);
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    each.run(records.size(), cost, [&](native::chunk c) {
        const native::parallel_for serial(1);
        try {
            for (uint64_t i = c.begin; i < c.end; ++i) simulate(records[i], serial);
        } catch (...) {
            errors[c.worker] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// ------------------------------------------------------------------ the clients

nb::list float_list(const double* values, int n) {
    nb::list out;
    for (int q = 0; q < n; ++q) out.append(nb::float_(values[q]));
    return out;
}

/// {"expectations": {basis: [n values]}, "counts": {}, "metadata": {"backend": ...[, "simulated": True]}}
nb::dict make_result(const record& r, nb::handle backend, bool simulated) {
    nb::dict expectations, metadata, result;
    for (size_t b = 0; b < r.bases.size(); ++b)
        expectations[r.basis_names[b]] = float_list(r.values.data() + b * size_t(r.n_qubits), r.n_qubits);
    metadata["backend"_n] = backend;
    if (simulated) metadata["simulated"_n] = nb::bool_(true);
    result["expectations"_n] = expectations;
    result["counts"_n] = nb::dict();
    result["metadata"_n] = metadata;
    return result;
}

/// The two clients differ only in the backend they report; IonQClient also says its results are simulated.
struct local_backend {
    const char* name;
    bool simulated;
};
constexpr local_backend simulator{"simulator", false}, ionq{"ionq", true};

void client_init(nb::handle self, nb::dict) { runtime::init_jobs(self); }

template <const local_backend& backend>
pyglue::task submit_batch(nb::object self, nb::object circuits) {
    std::vector<record> records;
    int widest = 0;
    for (nb::handle rec : circuits) {
        records.push_back(record_reader(rec, records.size()).read());
        widest = std::max(widest, records.back().n_qubits);
    }
    model::check_state_memory(widest, sizeof(native::cplx));  // states are made one at a time beyond the small
    {
        nb::gil_scoped_release unlocked;
        simulate_all(records);
    }
    nb::str name(backend.name);
    nb::list results;
    for (const record& r : records) results.append(make_result(r, name, backend.simulated));
    co_return runtime::add_job(self, backend.name, results);
}

pyglue::task get_status(nb::object self, nb::object job_id) {
    runtime::job_payload(self, job_id);
    runtime::job_ended(self, job_id);
    co_return nb::str("completed");
}

pyglue::task get_results(nb::object self, nb::object job_id) {
    nb::object results = runtime::job_payload(self, job_id);
    runtime::job_ended(self, job_id);
    co_return nb::list(results);  // a new list each time: the caller may change it
}

pyglue::task cancel_job(nb::object self, nb::object job_id) {
    runtime::job_payload(self, job_id);  // complete since its submission: nothing to cancel
    runtime::job_ended(self, job_id);
    co_return nb::none();
}

template <const local_backend& backend>
void define_local_client(nb::module_& m, const char* name, const char* doc) {
    pyglue::class_builder(m, name)
        .doc(doc)
        .def("__init__", {"self", "**backend_kwargs"}, client_init)
        .def("submit_batch", {"self", "circuits"}, submit_batch<backend>,
             "Simulate the records and register them as one completed job; returns its job id")
        .def("get_status", {"self", "job_id"}, get_status, "A job's status: \"completed\"")
        .def("get_results", {"self", "job_id"}, get_results, "A job's results, one per record in order")
        .def("cancel_job", {"self", "job_id"}, cancel_job, "Nothing to cancel: a local job completes at submission")
        .finish({service_client.handle()});
}

void define_simulator_client(nb::module_& m) {
    define_local_client<simulator>(
        m, "SimulatorClient",
        "Client for the \"simulator\" backend: runs circuit records on the native state-vector engine\n\n"
        "A record has n_qubits (1 to 24); gates: an amplitude \"encoding\" of parameters[\"data\"] first, then\n"
        "\"RY\"/\"RZ\" by the angle their \"param\" names and \"CNOT\"; parameters; measurement_bases (\"X\", \"Y\",\n"
        "\"Z\"). A result maps each basis to its expectation value on every qubit, qubit 0 the most significant\n"
        "bit. Keyword arguments are accepted and not used.");
}

void define_ionq_client(nb::module_& m) {
    define_local_client<ionq>(
        m, "IonQClient",
        "Client for the \"ionq\" backend, running the same local simulation as SimulatorClient\n\n"
        "Amplitude-encoded records have no form IonQ hardware runs, so this client simulates them locally: it\n"
        "needs no arguments and makes no network call, and its results say so (metadata \"backend\": \"ionq\",\n"
        "\"simulated\": True). Keyword arguments, an API key among them, are accepted, never kept or shown.");
}

}  // namespace

NB_MODULE(service_client, m) {
    m.doc() = "Backend clients of the async executor";
    define_service_client(m);
    define_simulator_client(m);
    define_ionq_client(m);
}
