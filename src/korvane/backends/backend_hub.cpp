// korvane.backends.backend_hub: the backend manager (a registry of named backends with a default, bulk
// initialization and closing, best-backend selection), the statistical mock backend, the default manager
// and the IonQ set-up.
//
// The mock is the default backend of the framework integrations, so every training step that names no backend
// runs through its sampler. The sampler draws on NumPy's global generator in exactly the order a per-draw
// transcription with numpy.random.random() and numpy.random.randint(2) would, but makes the draws in C++ on a
// copy of the MT19937 state (GIL released) and writes the advanced state back once per call.
//
// Invariants:
// - The manager's whole state is three instance attributes (`_backends`, `_backend_metadata`,
//   `_default_backend`), read at every call. Everything that walks the registry walks a snapshot of it, so
//   backends called meanwhile (or other tasks, across an await) may change the registry freely.
// - Backends are reached only through their methods, by attribute lookup.
// - Gate and backend types are compared by equality with the backend_protocol members, kept from import.
// - Only the sampler's draws run without the GIL; the IonQ adapter modules are imported on demand.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/backend_gates.hpp"
#include "model/run_checks.hpp"
#include "native/interrupt.hpp"
#include "imports.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::backends::imports;
using model::backend::gate_kind;

namespace {

pyglue::logger logger("korvane.backends.backend_hub");

// Classes and members of backend_protocol, and this module's own classes, kept from import for the life of the
// process.
pyglue::kept<> capabilities_class, execution_result_class;
pyglue::kept<> qpu_type, simulator_type, noisy_simulator_type, mock_type;  // BackendType members
pyglue::kept<> manager_class, mock_class;

bool is_gate(nb::handle type, gate_kind kind) { return type.equal(model::backend::gate_type(kind)); }

// list(mapping.items()): the registry as it stands now.
nb::list snapshot(nb::handle mapping) { return pyglue::list_of(mapping.attr("items"_n)()); }

// --------------------------------------------------------------- BackendManager: registry

nb::dict backends_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("_backends"_n)); }
nb::dict metadata_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("_backend_metadata"_n)); }

void manager_init(nb::handle self) {
    self.attr("_backends"_n) = nb::dict();
    self.attr("_backend_metadata"_n) = nb::dict();
    self.attr("_default_backend"_n) = nb::none();
}

void register_backend(nb::handle self, nb::handle name, nb::handle backend, bool set_as_default, nb::handle metadata) {
    nb::dict backends = backends_of(self);
    if (backends.contains(name)) logger.warning("Backend " + pyglue::str(name) + " already registered, overwriting");
    backends[name] = backend;
    metadata_of(self)[name] = pyglue::to_bool(metadata) ? nb::borrow(metadata) : nb::dict();
    if (set_as_default || self.attr("_default_backend"_n).is_none()) self.attr("_default_backend"_n) = name;
    logger.info("Registered backend: " + pyglue::str(name));
}

void unregister_backend(nb::handle self, nb::handle name) {
    nb::dict backends = backends_of(self);
    if (!backends.contains(name)) return;
    nb::del(backends[name]);
    nb::del(metadata_of(self)[name]);
    if (nb::object(self.attr("_default_backend"_n)).equal(name)) {
        nb::list remaining = pyglue::list_of(backends);
        self.attr("_default_backend"_n) = remaining.size() ? nb::handle(remaining[0]) : nb::none();
    }
    logger.info("Unregistered backend: " + pyglue::str(name));
}

nb::object get_backend(nb::handle self, nb::handle given) {
    const bool empty_text = PyUnicode_Check(given.ptr()) && PyUnicode_GetLength(given.ptr()) == 0;
    const bool no_name = given.is_none() || empty_text;
    nb::object name = no_name ? nb::object(self.attr("_default_backend"_n)) : nb::borrow(given);
    if (name.is_none()) pyglue::raise(PyExc_ValueError, "No backends registered and no default set");
    nb::dict backends = backends_of(self);
    if (!backends.contains(name)) {
        std::string registered;
        for (nb::handle n : nb::iter(backends)) registered += (registered.empty() ? "" : ", ") + pyglue::str(n);
        pyglue::raise(PyExc_ValueError,
                      "Backend '" + pyglue::str(name) + "' not found. Available backends: " + registered);
    }
    return backends[name];
}

nb::list list_backends(nb::handle self) {
    nb::dict metadata = metadata_of(self);
    nb::list out;
    for (nb::handle entry : snapshot(backends_of(self))) {
        nb::object name = entry[0], backend = entry[1];
        nb::object info = backend.attr("get_backend_info"_n)();
        info["name"] = name;
        info["is_default"] = nb::bool_(name.equal(self.attr("_default_backend"_n)));
        info["metadata"] = metadata[name];
        info["available"] = backend.attr("is_available"_n)();
        nb::object caps = backend.attr("get_capabilities"_n)();
        info["max_qubits"] = caps.attr("max_qubits"_n);
        info["backend_type"] = caps.attr("backend_type"_n).attr("value"_n);
        out.append(info);
    }
    return out;
}

void set_default_backend(nb::handle self, nb::handle name) {
    if (!backends_of(self).contains(name))
        pyglue::raise(PyExc_ValueError, "Backend '" + pyglue::str(name) + "' not registered");
    self.attr("_default_backend"_n) = name;
    logger.info("Set default backend to: " + pyglue::str(name));
}

// One pass of initialize_all or close_all.
struct bulk_step {
    const char* method;
    const char* done;    // + name
    const char* failed;  // + name + ": " + error
};
constexpr bulk_step initialize_step{"initialize", "Initialized backend: ", "Failed to initialize backend "};
constexpr bulk_step close_step{"close", "Closed backend: ", "Failed to close backend "};

// Awaits the step on every backend registered when the pass starts, one after another. An ordinary error is
// logged and the pass goes on; anything else (cancellation) ends it.
pyglue::task bulk_pass(nb::object self, const bulk_step* step) {
    for (nb::handle entry : snapshot(backends_of(self))) {
        nb::object name = entry[0], backend = entry[1];
        try {
            co_await pyglue::await(backend.attr(step->method)());
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_Exception)) throw;
            logger.error(step->failed + pyglue::str(name) + ": " + pyglue::str(error.value()));
            continue;
        }
        logger.info(step->done + pyglue::str(name));
    }
    co_return nb::none();
}

// --------------------------------------------------------------- BackendManager: selection

nb::object find_best_backend(nb::handle self, nb::handle circuit, bool prefer_qpu, std::optional<double> cost_limit) {
    nb::object max_cost = cost_limit ? nb::object(nb::float_(*cost_limit)) : nb::none();
    nb::object shots = nb::int_(1000);

    // A stable sort by descending score picks the first of the highest scores in registry order.
    nb::object best_name = nb::none(), best_score;
    bool found = false;
    for (nb::handle entry : snapshot(backends_of(self))) {
        nb::object name = entry[0], backend = entry[1];
        if (!pyglue::to_bool(backend.attr("is_available"_n)())) continue;
        nb::object caps = backend.attr("get_capabilities"_n)();
        nb::object max_qubits = caps.attr("max_qubits"_n);
        if (nb::object(circuit.attr("n_qubits"_n)) > max_qubits) continue;
        if (!max_cost.is_none() && nb::object(backend.attr("estimate_cost"_n)(circuit, shots)) > max_cost) continue;

        nb::object type = caps.attr("backend_type"_n);
        int bonus = 5;
        if (type.equal(qpu_type.handle()))
            bonus = prefer_qpu ? 100 : 10;
        else if (type.equal(simulator_type.handle()))
            bonus = 50;
        else if (type.equal(noisy_simulator_type.handle()))
            bonus = 30;
        nb::object score = pyglue::add(nb::int_(bonus), max_qubits);
        if (!found || score > best_score) {
            found = true;
            best_name = std::move(name);
            best_score = std::move(score);
        }
    }
    return best_name;
}

constexpr const char* manager_doc =
    "Registry of quantum backends under names chosen by the caller, with one default.\n\n"
    "The first backend registered into an empty manager becomes the default; a later registration moves the\n"
    "default only when it asks to. get_backend returns the registered instance itself, so a backend's\n"
    "connection and counters are shared by every holder. Removing a backend, or dropping the manager,\n"
    "closes nothing: await close_all() first to release the backends.";

void define_manager(nb::module_& m) {
    pyglue::class_builder manager(m, "BackendManager");
    manager.doc(manager_doc)
        .def("__init__", {"self"}, manager_init)
        .def("register_backend",
             {"self", "name", "backend", {"set_as_default", nb::bool_(false)}, {"metadata", nb::none()}},
             register_backend,
             "Register `backend` under `name`, replacing (with a warning) a backend registered under it.\n\n"
             "`metadata` is kept for the name (an empty dict when None or empty). The backend becomes the\n"
             "default when `set_as_default` is true or no default is set yet.")
        .def("unregister_backend", {"self", "name"}, unregister_backend,
             "Remove a backend (nothing happens for an unknown name); the backend is not closed.\n\n"
             "Removing the default makes the first remaining backend the default.")
        .def("get_backend", {"self", {"name", nb::none()}}, get_backend,
             "The backend registered under `name`, or the default when `name` is None or empty.\n\n"
             "Raises ValueError when there is no default or no backend of that name.")
        .def("list_backends", {"self"}, list_backends,
             "One dict per backend in registration order: its get_backend_info() with \"name\",\n"
             "\"is_default\", \"metadata\", \"available\", \"max_qubits\" and \"backend_type\" set.")
        .def("set_default_backend", {"self", "name"}, set_default_backend,
             "Make the backend registered under `name` the default; ValueError when there is none.")
        .def(
            "get_default_backend_name", {"self"}, [](nb::handle self) { return self.attr("_default_backend"_n); },
            "The default backend's name, or None.")
        .def(
            "initialize_all", {"self"}, [](nb::object self) { return bulk_pass(std::move(self), &initialize_step); },
            "Await initialize() of every registered backend, one after another in registration order.\n\n"
            "The pass visits the backends registered when it starts. A backend's error is logged and the\n"
            "pass goes on; cancellation ends it.")
        .def(
            "close_all", {"self"}, [](nb::object self) { return bulk_pass(std::move(self), &close_step); },
            "Await close() of every registered backend, one after another in registration order.\n\n"
            "The pass visits the backends registered when it starts; they stay registered. A backend's\n"
            "error is logged and the pass goes on; cancellation ends it.")
        .def("find_best_backend", {"self", "circuit", {"prefer_qpu", nb::bool_(false)}, {"max_cost", nb::none()}},
             find_best_backend,
             "Name of the best available backend that is wide enough for `circuit`, or None.\n\n"
             "With `max_cost`, a backend whose estimate_cost(circuit, 1000) exceeds it is left out. The\n"
             "score is max_qubits plus a bonus by backend type: QPU 10 (100 with `prefer_qpu`), SIMULATOR\n"
             "50, NOISY_SIMULATOR 30, any other 5. Ties go to the backend registered first.");
    manager_class = manager.finish();
}

// ---------------------------------------------------------- mock sampling

// What the mock reads of a circuit: how many distinct qubits are measured and whether it entangles.
struct circuit_summary {
    Py_ssize_t n_measured = 0;
    bool entangling = false;
};

circuit_summary summarize(nb::handle circuit) {
    circuit_summary out;
    if (PyDict_Check(circuit.ptr())) {  // IonQ JSON: width only
        out.n_measured = pyglue::range_length(circuit["qubits"_n]);
        return out;
    }
    nb::object n_qubits = circuit.attr("n_qubits"_n);
    nb::set measured;
    for (nb::handle gate : nb::iter(circuit.attr("gates"_n))) {
        nb::object type = gate.attr("gate_type"_n);
        if (is_gate(type, gate_kind::measure)) {
            for (nb::handle q : nb::iter(gate.attr("qubits"_n))) measured.add(q);
        } else if (!out.entangling) {
            out.entangling =
                is_gate(type, gate_kind::cnot) || is_gate(type, gate_kind::cz) || is_gate(type, gate_kind::swap);
        }
    }
    const Py_ssize_t distinct = PySet_GET_SIZE(measured.ptr());
    out.n_measured = distinct ? distinct : pyglue::range_length(n_qubits);
    return out;
}

// Outcomes of up to 64 characters, packed: bit i is character i.
struct packed_outcomes {
    using key_type = std::uint64_t;
    Py_ssize_t width;

    key_type zeros() const { return 0; }
    key_type ones() const { return width == 64 ? ~key_type(0) : (key_type(1) << width) - 1; }
    template <typename Draws>
    key_type fair(Draws& draw) const {
        key_type k = 0;
        for (Py_ssize_t i = 0; i < width; ++i) k |= key_type(draw.bit()) << i;
        return k;
    }
    void flip(key_type& k, Py_ssize_t i) const { k ^= key_type(1) << i; }
    void write(const key_type& k, Py_UCS1* out) const {
        for (Py_ssize_t i = 0; i < width; ++i) out[i] = Py_UCS1('0' + (k >> i & 1));
    }
};

// Wider outcomes, kept as their text.
struct text_outcomes {
    using key_type = std::string;
    Py_ssize_t width;

    key_type zeros() const { return key_type(width, '0'); }
    key_type ones() const { return key_type(width, '1'); }
    template <typename Draws>
    key_type fair(Draws& draw) const {
        key_type k(width, '0');
        for (char& c : k) c = char('0' + draw.bit());
        return k;
    }
    void flip(key_type& k, Py_ssize_t i) const { k[i] ^= 1; }  // '0' <-> '1'
    void write(const key_type& k, Py_UCS1* out) const { std::memcpy(out, k.data(), k.size()); }
};

// Distinct outcomes with their counts, in the order they first occurred. Outcomes are found through an
// open-addressing table of indices into the outcome list, so a new outcome costs no allocation of its own.
template <typename Key>
class tally {
public:
    /// The index of `k`, which enters at the end with count 0 when it is new.
    size_t index(const Key& k) {
        if (2 * (keys_.size() + 1) > table_.size()) rehash(table_.empty() ? 64 : 2 * table_.size());
        for (size_t i = position(k);; i = (i + 1) & (table_.size() - 1)) {
            const std::uint32_t slot = table_[i];
            if (slot == empty) {
                if (keys_.size() == empty) throw std::length_error("too many distinct outcomes");
                table_[i] = std::uint32_t(keys_.size());
                keys_.push_back(k);
                counts_.push_back(0);
                return keys_.size() - 1;
            }
            if (keys_[slot] == k) return slot;
        }
    }
    void add_at(size_t i, std::int64_t count) { counts_[i] += count; }
    void add(const Key& k, std::int64_t count) { add_at(index(k), count); }

    size_t size() const { return keys_.size(); }
    const Key& key(size_t i) const { return keys_[i]; }
    std::int64_t count(size_t i) const { return counts_[i]; }

private:
    static constexpr std::uint32_t empty = ~std::uint32_t(0);

    // Fibonacci hashing: the top bits of the product spread even an identity hash over the table.
    size_t position(const Key& k) const {
        return size_t((std::uint64_t(std::hash<Key>{}(k)) * 0x9e3779b97f4a7c15ull) >> shift_);
    }

    void rehash(size_t capacity) {
        table_.assign(capacity, empty);
        shift_ = 64 - std::countr_zero(capacity);
        for (size_t slot = 0; slot < keys_.size(); ++slot) {
            size_t i = position(keys_[slot]);
            while (table_[i] != empty) i = (i + 1) & (capacity - 1);
            table_[i] = std::uint32_t(slot);
        }
    }

    std::vector<Key> keys_;
    std::vector<std::int64_t> counts_;
    std::vector<std::uint32_t> table_;
    int shift_ = 64;
};

// numpy.random.random() and numpy.random.randint(2) made on the native copy of the global MT19937 stream.
struct native_draws {
    native::mt19937& stream;
    double uniform() { return stream.next_double(); }
    int bit() { return int(stream.randint(0, 2)); }
};

// The same calls made through NumPy, for a global generator whose bit generator is not MT19937.
struct numpy_draws {
    nb::object random = pyglue::import("numpy.random").attr("random"_n);
    nb::object randint = pyglue::import("numpy.random").attr("randint"_n);
    nb::object two = nb::int_(2);
    double uniform() { return pyglue::to_float(random()); }
    int bit() { return int(pyglue::to_int(randint(two), "randint")); }
};

struct shot_plan {
    std::int64_t shots;
    bool entangling;
    double noise_level;
};

// The draws, in this order: per shot u1, then u2 when u1 >= t, then one bit per character when u2 >= t too
// (every shot of a circuit that does not entangle is fair bits); then, with noise, one uniform per character
// of each distinct outcome in first-seen order.
template <typename Outcomes, typename Draws>
tally<typename Outcomes::key_type> sample(const Outcomes& outcomes, Draws& draw, const shot_plan& plan) {
    using key_type = typename Outcomes::key_type;
    tally<key_type> counts;
    // Ctrl-C is looked for every 4096 shots (the check itself runs at most every 50 ms).
    native::interrupt_poller interrupts;
    auto poll = [&](std::int64_t s) {
        if ((s & 4095) == 0) interrupts.poll();
    };
    if (plan.entangling) {
        const double t = (1.0 - plan.noise_level) * 0.5;
        // Most shots are all zeros or all ones: their indices are looked up once.
        constexpr size_t unknown = ~size_t(0);
        size_t zeros = unknown, ones = unknown;
        for (std::int64_t s = 0; s < plan.shots; ++s) {
            poll(s);
            if (draw.uniform() < t) {
                if (zeros == unknown) zeros = counts.index(outcomes.zeros());
                counts.add_at(zeros, 1);
            } else if (draw.uniform() < t) {
                if (ones == unknown) ones = counts.index(outcomes.ones());
                counts.add_at(ones, 1);
            } else {
                counts.add(outcomes.fair(draw), 1);
            }
        }
    } else {
        for (std::int64_t s = 0; s < plan.shots; ++s) {
            poll(s);
            counts.add(outcomes.fair(draw), 1);
        }
    }
    if (!(plan.noise_level > 0.0)) return counts;

    // Noise moves every shot of one outcome together, so distinct outcomes may merge.
    const double flip_below = plan.noise_level * 0.1;
    tally<key_type> noisy;
    for (size_t i = 0; i < counts.size(); ++i) {
        key_type k = counts.key(i);
        for (Py_ssize_t c = 0; c < outcomes.width; ++c)
            if (draw.uniform() < flip_below) outcomes.flip(k, c);
        noisy.add(k, counts.count(i));
    }
    return noisy;
}

bool global_generator_is_mt19937() {
    return nb::isinstance(imports::np_random_get_bit_generator(), imports::np_random_MT19937.get());
}

// Samples the plan and returns (counts, probabilities) as new dicts.
template <typename Outcomes>
std::pair<nb::dict, nb::dict> run_shots(const Outcomes& outcomes, const shot_plan& plan) {
    tally<typename Outcomes::key_type> result;
    if (plan.shots > 0) {
        if (global_generator_is_mt19937()) {
            pyglue::random_state rng = pyglue::global_random_state();
            {
                nb::gil_scoped_release unlocked;
                native_draws draw{rng.stream()};
                result = sample(outcomes, draw, plan);
            }
            rng.commit();
        } else {
            numpy_draws draw;
            result = sample(outcomes, draw, plan);
        }
    }

    nb::dict counts, probabilities;
    const double shots = double(plan.shots);
    for (size_t i = 0; i < result.size(); ++i) {
        nb::object text = pyglue::checked(PyUnicode_New(outcomes.width, 127));
        outcomes.write(result.key(i), PyUnicode_1BYTE_DATA(text.ptr()));
        const std::int64_t count = result.count(i);
        counts[text] = nb::int_(count);
        probabilities[text] = nb::float_(double(count) / shots);
    }
    return {std::move(counts), std::move(probabilities)};
}

// ------------------------------------------------------------- MockQuantumBackend

void mock_init(nb::handle self, nb::handle name, nb::handle max_qubits, nb::handle noise_level) {
    self.attr("name"_n) = name;
    self.attr("max_qubits"_n) = max_qubits;
    self.attr("noise_level"_n) = noise_level;
    self.attr("_initialized"_n) = false;
    self.attr("_execution_count"_n) = 0;
}

pyglue::task mock_initialize(nb::object self) {
    self.attr("_initialized"_n) = true;
    logger.info("Mock backend '" + pyglue::str(self.attr("name"_n)) + "' initialized");
    co_return nb::none();
}

pyglue::task mock_close(nb::object self) {
    self.attr("_initialized"_n) = false;
    logger.info("Mock backend '" + pyglue::str(self.attr("name"_n)) + "' closed");
    co_return nb::none();
}

// Every shot is drawn one by one (NumPy's stream decides it) into counts that stay small unless the circuit
// is wide, so memory alone does not bound the work: past this many shots (about a minute at some 30 ns a
// shot) a run is refused.
constexpr std::int64_t max_sampled_shots = (std::int64_t(1) << 31) - 1;

pyglue::task mock_execute(nb::object self, nb::object circuit, nb::object shots_value, std::int64_t shots) {
    if (!pyglue::to_bool(self.attr("_initialized"_n))) co_await pyglue::await(self.attr("initialize"_n)());
    nb::object executions = pyglue::add(self.attr("_execution_count"_n), nb::int_(1));
    self.attr("_execution_count"_n) = executions;

    const circuit_summary summary = summarize(circuit);
    nb::object noise_level = self.attr("noise_level"_n);
    const shot_plan plan{shots, summary.entangling, pyglue::to_float(noise_level)};
    const Py_ssize_t width = summary.n_measured;
    // The counts hold at most one entry per distinct outcome, min(shots, 2**width) of them: each a text of
    // `width` characters here and in the counts, its count, its probability and two dict slots.
    const std::uint64_t outcomes =
        width >= 63 ? std::uint64_t(shots) : std::min<std::uint64_t>(std::uint64_t(shots), std::uint64_t(1) << width);
    model::check_result_memory(shots, outcomes, 2 * std::uint64_t(width) + 256);
    model::check_at_most("shots", shots, max_sampled_shots);
    auto [counts, probabilities] =
        width <= 64 ? run_shots(packed_outcomes{width}, plan) : run_shots(text_outcomes{width}, plan);

    nb::dict metadata;
    metadata["backend"] = self.attr("name"_n);
    metadata["noise_level"] = noise_level;
    metadata["execution_count"] = executions;
    co_return execution_result_class(nb::arg("counts") = counts, nb::arg("probabilities") = probabilities,
                                     nb::arg("total_shots") = shots_value, nb::arg("metadata") = metadata);
}

// A negative `shots` raises at the call, before the coroutine exists.
nb::object mock_execute_circuit(nb::object self, nb::object circuit, nb::int_ shots_value, nb::dict) {
    const std::int64_t shots = pyglue::to_int(shots_value, "shots");
    model::check_shots(shots);
    return mock_execute(std::move(self), std::move(circuit), std::move(shots_value), shots);
}

nb::object mock_capabilities(nb::handle self) {
    nb::list all_gates, native_gates;
    for (const auto& g : model::backend::gate_table) all_gates.append(model::backend::gate_type(g.kind));
    for (gate_kind k : {gate_kind::rx, gate_kind::ry, gate_kind::rz, gate_kind::cnot})
        native_gates.append(model::backend::gate_type(k));
    return capabilities_class(nb::arg("max_qubits") = self.attr("max_qubits"_n), nb::arg("supported_gates") = all_gates,
                              nb::arg("backend_type") = mock_type.handle(),
                              nb::arg("supports_mid_circuit_measurement") = true, nb::arg("supports_reset") = true,
                              nb::arg("max_shots") = 100000, nb::arg("native_gate_set") = native_gates);
}

nb::dict mock_backend_info(nb::handle self) {
    nb::dict info;
    info["name"] = self.attr("name"_n);
    info["type"] = "mock";
    info["version"] = "1.0.0";
    info["max_qubits"] = self.attr("max_qubits"_n);
    info["noise_level"] = self.attr("noise_level"_n);
    info["status"] = "available";
    info["queue_depth"] = 0;
    info["executions"] = self.attr("_execution_count"_n);
    return info;
}

constexpr const char* mock_doc =
    "Backend that returns plausible measurement counts without simulating a quantum state.\n\n"
    "Only the number of measured qubits and whether the circuit entangles decide the result; gate angles and\n"
    "every other gate have no effect. Draws come from NumPy's global generator, which the backend never\n"
    "seeds: numpy.random.seed(s) before an execution makes it reproducible.";

constexpr const char* execute_doc =
    "Sample `shots` outcomes of `circuit`; further keyword options are accepted and ignored.\n\n"
    "What is read of each circuit form:\n"
    "- QuantumCircuit: `n_qubits`, `gates`, each gate's `gate_type`, and `qubits` of MEASURE gates only.\n"
    "- core-model UnifiedCircuit (or any object with `n_qubits` and `gates`): the same reads, so its gates\n"
    "  (whose types are never backend gate types, and whose `targets` are not read) leave every qubit\n"
    "  measured and the circuit never entangling.\n"
    "- IonQ JSON dict: only the width under \"qubits\"; the gate entries are not read.\n\n"
    "The measured qubits are those MEASURE gates name (counted once each), or all qubits when there is none;\n"
    "an outcome has one character per measured qubit and no character stands for a particular qubit. When\n"
    "the circuit holds a CNOT, CZ or SWAP, a shot with threshold t = (1 - noise_level) * 0.5 is all zeros\n"
    "when a uniform u1 < t, else all ones when a second uniform u2 < t, else fair bits; other circuits give\n"
    "fair bits. With noise_level > 0 each character of each distinct outcome then flips with probability\n"
    "noise_level * 0.1, moving all shots of that outcome together. Every uniform is numpy.random.random()\n"
    "and every bit numpy.random.randint(2), drawn in that order: per shot u1, u2, bits; then the noise.\n\n"
    "Probabilities are count / shots; `total_shots` is `shots`. Raises ValueError for a negative `shots` or\n"
    "one above 2**31 - 1.";

void define_mock(nb::module_& m, nb::handle quantum_backend) {
    pyglue::class_builder mock(m, "MockQuantumBackend");
    mock.doc(mock_doc)
        .def("__init__",
             {"self", {"name", nb::str("mock")}, {"max_qubits", nb::int_(10)}, {"noise_level", nb::float_(0.0)}},
             mock_init)
        .def("initialize", {"self"}, mock_initialize, "Mark the backend initialized.")
        .def("execute_circuit", {"self", "circuit", {"shots", nb::int_(1000)}, "**kwargs"}, mock_execute_circuit,
             execute_doc, pyglue::coroutine)
        .def("get_capabilities", {"self"}, mock_capabilities,
             "Capabilities: every gate type, up to `max_qubits` qubits and 100000 shots.")
        .def("get_backend_info", {"self"}, mock_backend_info, "A new dict describing the backend.")
        .def("close", {"self"}, mock_close, "Mark the backend closed; the next execution initializes it again.")
        .def(
            "is_available", {"self"}, [](nb::handle) { return true; }, "Always true.")
        .def(
            "estimate_cost", {"self", "circuit", "shots"}, [](nb::handle, nb::handle, nb::int_) { return 0.0; },
            "Always 0.0.");
    mock_class = mock.finish({quantum_backend}, pyglue::import("abc").attr("ABCMeta"_n));
}

// ---------------------------------------------------------- create_default_backend_hub

nb::object create_default_backend_hub() {
    nb::object manager = manager_class();
    nb::object mock =
        mock_class(nb::arg("name") = "mock_ideal", nb::arg("max_qubits") = 20, nb::arg("noise_level") = 0.0);
    nb::dict metadata;
    metadata["description"] = "Ideal mock simulator for testing";
    manager.attr("register_backend"_n)("mock_ideal", mock, nb::arg("set_as_default") = true,
                                       nb::arg("metadata") = metadata);
    return manager;
}

void define_default_hub(nb::module_& m) {
    pyglue::def(m, "create_default_backend_hub", {}, create_default_backend_hub,
                "A new BackendManager whose one backend, and default, is the ideal mock \"mock_ideal\"\n"
                "(20 qubits, no noise).");
}

// -------------------------------------------------------------- setup_ionq_devices

struct ionq_entry {
    const char* name;
    const char* target;
    const char* description;
};

// One adapter's block of setup_ionq_devices. The adapter module is loaded here, on demand, so the manager
// works where it cannot be loaded: an import failure (of the module, or of anything it needs to build a
// backend) ends the block with the warning `skipped`; other errors reach the caller.
void register_ionq(nb::handle manager, const char* module, const char* cls_name, nb::handle api_key,
                   std::initializer_list<ionq_entry> entries, const char* skipped) {
    try {
        nb::object cls = pyglue::import(module).attr(cls_name);
        for (const ionq_entry& entry : entries) {
            nb::object backend = cls(nb::arg("api_key") = api_key, nb::arg("target") = entry.target);
            nb::dict metadata;
            metadata["description"] = entry.description;
            manager.attr("register_backend"_n)(entry.name, backend, nb::arg("metadata") = metadata);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        logger.warning(skipped);
    }
}

pyglue::task setup_ionq_devices(nb::object manager, nb::str api_key, bool use_cirq, bool use_qiskit) {
    if (use_cirq)
        register_ionq(manager, "korvane.backends.cirq_ionq_bridge", "CirqIonQBackend", api_key,
                      {{"ionq_sim_cirq", "simulator", "IonQ simulator via Cirq"},
                       {"ionq_aria_cirq", "qpu.aria-1", "IonQ Aria QPU via Cirq"}},
                      "cirq-ionq not installed, skipping Cirq backends");
    if (use_qiskit)
        register_ionq(manager, "korvane.backends.qiskit_ionq_bridge", "QiskitIonQBackend", api_key,
                      {{"ionq_sim_qiskit", "simulator", "IonQ simulator via Qiskit"}},
                      "qiskit-ionq not installed, skipping Qiskit backends");
    co_return manager;
}

void define_setup_ionq_devices(nb::module_& m) {
    pyglue::def(m, "setup_ionq_devices",
                {"manager", "api_key", {"use_cirq", nb::bool_(true)}, {"use_qiskit", nb::bool_(false)}},
                setup_ionq_devices,
                "Register IonQ backends in `manager` and return it: \"ionq_sim_cirq\" (simulator) and\n"
                "\"ionq_aria_cirq\" (qpu.aria-1) through Cirq when `use_cirq`, \"ionq_sim_qiskit\" (simulator)\n"
                "through Qiskit when `use_qiskit`. Nothing is initialized; an adapter that cannot be loaded\n"
                "is skipped with a warning.");
}

}  // namespace

NB_MODULE(backend_hub, m) {
    m.doc() =
        "Backend manager: the backend registry, best-backend selection, the mock backend and the default "
        "manager.";
    pyglue::import("numpy");
    pyglue::kept<> quantum_backend, backend_type;
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {{"QuantumBackend", quantum_backend},
                          "QuantumCircuit",
                          "QuantumGate",
                          "GateType",
                          {"BackendType", backend_type},
                          {"BackendCapabilities", capabilities_class},
                          {"ExecutionResult", execution_result_class}});
    m.attr("logger"_n) = logger.object();
    qpu_type = backend_type.handle().attr("QPU"_n);
    simulator_type = backend_type.handle().attr("SIMULATOR"_n);
    noisy_simulator_type = backend_type.handle().attr("NOISY_SIMULATOR"_n);
    mock_type = backend_type.handle().attr("MOCK"_n);

    define_manager(m);
    define_mock(m, quantum_backend);
    define_default_hub(m);
    define_setup_ionq_devices(m);
}
