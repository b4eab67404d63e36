// korvane.runtime.result_memo: ResultMemo, a bounded least-recently-used map from circuit keys to results.
//
// Invariants:
// - The whole state is five public attributes, read from the instance at every call: `max_size`, `cache` (a
//   real collections.OrderedDict, least recently used first), `hits`, `misses` and `lock` (a real
//   threading.RLock). Callers may hold the lock across several calls.
// - Every operation but the key function holds the lock for its whole body: taken through the lock's own
//   acquire() (which waits with the GIL released) and released through its release() on every way out.
// - A key is the first 16 hex digits of SHA-256 over the circuit's key text, followed for truthy parameters by
//   json.dumps(parameters, sort_keys=True); the text is hashed natively, without the lock. The key text is
//   str(circuit), except for a backend-interface QuantumCircuit, whose repr shows only counts: its n_qubits
//   and every gate's type, qubits and parameters; and for Cirq and Qiskit circuits, whose str() is a drawing
//   that rounds angles: their complete form (model::framework_circuit_text).
#include "model/backend_circuit.hpp"
#include "model/circuit_kinds.hpp"
#include "native/sha256.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::kept<> ordered_dict, rlock, json_dumps;  // set at import

// ------------------------------------------------------------------ ResultMemo

nb::dict cache_of(nb::handle self) {
    nb::object cache = self.attr("cache"_n);
    if (!PyDict_Check(cache.ptr()))
        pyglue::raise(PyExc_TypeError, "ResultMemo.cache must be an OrderedDict, not " + pyglue::type_name(cache));
    return nb::borrow<nb::dict>(cache);
}

void add_one(nb::handle self, const pyglue::name& counter) { self.attr(counter) = self.attr(counter) + nb::int_(1); }

void memo_init(nb::handle self, nb::int_ max_size) {
    self.attr("max_size"_n) = max_size;
    self.attr("cache"_n) = ordered_dict();
    self.attr("hits"_n) = nb::int_(0);
    self.attr("misses"_n) = nb::int_(0);
    self.attr("lock"_n) = rlock();
}

nb::object memo_get(nb::handle self, nb::str key) {
    pyglue::held_lock guard(self.attr("lock"_n));
    nb::dict cache = cache_of(self);
    nb::object value = pyglue::find_item(cache, key);
    if (!value.is_valid()) {
        add_one(self, "misses"_n);
        return nb::none();
    }
    add_one(self, "hits"_n);
    cache.attr("move_to_end"_n)(key);
    return value;
}

void memo_put(nb::handle self, nb::str key, nb::object value) {
    pyglue::held_lock guard(self.attr("lock"_n));
    nb::dict cache = cache_of(self);
    if (cache.contains(key)) {
        cache.attr("move_to_end"_n)(key);  // a replaced key never evicts
    } else if (nb::int_(nb::len(cache)) >= self.attr("max_size"_n)) {
        cache.attr("popitem"_n)(nb::arg("last") = false);  // the least recently used entry
    }
    // Through the mapping protocol, so the OrderedDict keeps its order.
    nb::handle mapping = cache;
    mapping[key] = value;
}

bool memo_contains(nb::handle self, nb::str key) {
    pyglue::held_lock guard(self.attr("lock"_n));
    return cache_of(self).contains(key);
}

size_t memo_length(nb::handle self) {
    pyglue::held_lock guard(self.attr("lock"_n));
    return nb::len(cache_of(self));
}

void memo_clear(nb::handle self) {
    pyglue::held_lock guard(self.attr("lock"_n));
    cache_of(self).attr("clear"_n)();
    self.attr("hits"_n) = nb::int_(0);
    self.attr("misses"_n) = nb::int_(0);
}

nb::dict stats(nb::handle self) {
    pyglue::held_lock guard(self.attr("lock"_n));
    nb::object hits = self.attr("hits"_n), misses = self.attr("misses"_n);
    nb::object total = hits + misses;
    nb::dict out;
    out["size"] = nb::int_(nb::len(cache_of(self)));
    out["max_size"] = self.attr("max_size"_n);
    out["hits"] = hits;
    out["misses"] = misses;
    out["total_requests"] = total;
    out["hit_rate"] = pyglue::to_bool(total) ? pyglue::true_divide(hits, total) : nb::float_(0.0);
    return out;
}

/// A backend-interface gate as `h(0)`, `cnot(0,1)`, `rx(0, params={'angle': 0.5})`: the form of its own repr,
/// written here so that a gate type without a `value` is its repr rather than an error. An object without
/// `gate_type`, `qubits` and `parameters`: its repr.
void append_backend_gate(std::string& out, nb::handle gate) {
    nb::object gate_type = pyglue::find_attr(gate, "gate_type"_n), qubits = pyglue::find_attr(gate, "qubits"_n),
               params = pyglue::find_attr(gate, "parameters"_n);
    if (!gate_type.is_valid() || !qubits.is_valid() || !params.is_valid()) {
        out += pyglue::repr(gate);
        return;
    }
    nb::object value = pyglue::find_attr(gate_type, "value"_n);
    out += value.is_valid() ? pyglue::str(value) : pyglue::repr(gate_type);
    out += '(';
    bool first = true;
    for (nb::handle q : pyglue::tuple_of(qubits)) {
        if (!first) out += ',';
        first = false;
        out += pyglue::repr(q);
    }
    if (pyglue::to_bool(params)) out += ", params=" + pyglue::repr(params);
    out += ')';
}

/// What a backend runs of a backend-interface circuit, whose repr shows only counts:
/// `QuantumCircuit(n_qubits=2, gates=[h(0), cnot(0,1), measure(0), measure(1)])`. Labels and metadata,
/// which no backend reads, are left out.
nb::str backend_circuit_text(nb::handle circuit) {
    std::string out = "QuantumCircuit(n_qubits=" + pyglue::repr(circuit.attr("n_qubits"_n)) + ", gates=[";
    bool first = true;
    for (nb::handle gate : pyglue::tuple_of(circuit.attr("gates"_n))) {
        if (!first) out += ", ";
        first = false;
        append_backend_gate(out, gate);
    }
    out += "])";
    return nb::str(out.c_str(), out.size());
}

/// The text a circuit is keyed by: a str as it is, a backend-interface circuit its whole gate list, a Cirq or
/// Qiskit circuit its complete form (their str() is a drawing that rounds angles), anything else (core
/// circuits, the feature extractor's records, IonQ JSON dictionaries) its str(), which writes every gate and
/// value in full.
nb::object key_text(nb::handle circuit) {
    if (PyUnicode_CheckExact(circuit.ptr())) return nb::borrow(circuit);
    if (model::backend::is_backend_circuit(circuit)) return backend_circuit_text(circuit);
    if (std::string text = model::framework_circuit_text(circuit); !text.empty())
        return nb::str(text.c_str(), text.size());
    return nb::str(circuit);
}

nb::str generate_key(nb::object circuit, std::optional<nb::dict> parameters) {
    nb::object text = key_text(circuit);
    nb::object params_text;
    if (parameters && nb::len(*parameters) > 0) params_text = json_dumps(*parameters, nb::arg("sort_keys") = true);
    const std::string_view a = pyglue::utf8(text),
                           b = params_text.is_valid() ? pyglue::utf8(params_text) : std::string_view();
    native::sha256 hash;
    if (a.size() + b.size() > (size_t(1) << 16)) {  // long texts: other threads run meanwhile
        nb::gil_scoped_release unlocked;
        hash.update(a), hash.update(b);
    } else {
        hash.update(a), hash.update(b);
    }
    char key[16];
    native::hex_prefix(hash.finish(), 16, key);
    return nb::str(key, 16);
}

void define_result_memo(nb::module_& m) {
    ordered_dict = pyglue::import("collections").attr("OrderedDict"_n);
    rlock = pyglue::import("threading").attr("RLock"_n);
    json_dumps = pyglue::import("json").attr("dumps"_n);
    pyglue::class_builder(m, "ResultMemo")
        .doc(
            "Thread-safe LRU cache for circuit execution results\n\n"
            "Holds at most max_size results under 16-character keys (generate_key), evicting the least\n"
            "recently used. `lock`, a re-entrant lock, is held by every operation and may also be held by\n"
            "callers across several calls.")
        .def("__init__", {"self", {"max_size", nb::int_(1000)}}, memo_init)
        .def("get", {"self", "key"}, memo_get, "Get cached result if available")
        .def("put", {"self", "key", "value"}, memo_put, "Store result in cache")
        .def("__contains__", {"self", "key"}, memo_contains, "Check if key is in cache")
        .def("__len__", {"self"}, memo_length, "Get number of cached items")
        .def("clear", {"self"}, memo_clear, "Clear all cached items")
        .def("stats", {"self"}, stats, "Get cache statistics")
        .def_static("generate_key", {"circuit", {"parameters", nb::none()}}, generate_key,
                    "Generate cache key from circuit and parameters\n\n"
                    "The key text is str(circuit) (a str as it is), or for a backend-interface QuantumCircuit its\n"
                    "n_qubits and every gate's type, qubits and parameters, for a Cirq circuit its repr, and for a\n"
                    "Qiskit circuit every instruction with its exact parameters and bits; circuits that differ in\n"
                    "any gate or value get different keys.")
        .finish();
}

}  // namespace

NB_MODULE(result_memo, m) {
    m.doc() = "Thread-safe LRU cache for circuit execution results";
    define_result_memo(m);
}
