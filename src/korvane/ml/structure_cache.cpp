// korvane.ml.structure_cache: a cache of IonQ JSON circuits by structure key and parameter values. A request
// is answered from the bound level (same structure key and values), by binding its parameters into the
// structure's template (same structure key), or by the caller's builder, whose circuit and template are then
// kept; both levels drop their least recently used entry when full.
//
// Invariants:
// - The levels (`template_cache`, `bound_cache`, OrderedDicts), capacities and counters are ordinary
//   instance attributes, read at every call. The internal steps (`_hash_parameters`, `_extract_template`,
//   `_bind_parameters`, `_add_to_template_cache`, `_add_to_bound_cache`, `_move_to_end`) are reached through
//   attribute lookup; when the lookup would find this module's own function it runs directly.
// - `time.time` and `hashlib.md5` are read through this module's globals at each use. The parameter hash of
//   two C-contiguous float64 arrays is rounded here (rint(x * 1e6) / 1e6, NumPy's round to 6 decimals);
//   anything else goes through NumPy's concatenate and round.
// - A template gate keeps every key of its source gate beyond the named ones, in source order, so binding
//   loses nothing the builder wrote (an MS gate keeps "angle" and "phases").
// - Binding keeps a plan per template: one prototype bound gate per template gate, valid while the template's
//   gate list holds the same dicts at the same version tags; a bound gate is a copy of its prototype with
//   its slots set.
// - Everything runs with the GIL held; nothing takes a lock.
#include "korvane/ml/cache_bookkeeping.hpp"
#include "korvane/ml/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

using korvane::ml::bump;
using korvane::ml::float64_array;
using korvane::ml::size_of;
using korvane::ml::version_of;

// ------------------------------------------------------------ module state

pyglue::module_ref this_module;
// Filled during module initialisation and called by `cache_init` to create both levels. The levels
// depend on this type's insertion order and its `move_to_end` method to track recency.
pyglue::kept<> ordered_dict;
const pyglue::logger module_log("korvane.ml.structure_cache");

// This module's own functions on SmartCircuitCache, to recognise a lookup that finds no override.
struct own_methods_t {
    // The pointers are compared by identity in `finds_own`. They are filled at the end of
    // `define_smart_circuit_cache` with references that are not given back, so an address stored
    // here cannot be reused by another object.
    PyObject *hash_parameters = nullptr, *extract_template = nullptr, *bind_parameters = nullptr,
             *add_to_template_cache = nullptr, *add_to_bound_cache = nullptr, *move_to_end = nullptr;
};
own_methods_t own;

// ------------------------------------------------------------ small helpers

/// Whether `self.<name>` would find `fn`, this module's function on the class, with no override on the
/// instance or in a subclass.
bool finds_own(nb::handle self, const pyglue::name& name, PyObject* fn) {
    // `_PyType_Lookup` searches the type and its bases and returns the raw attribute without
    // binding it, so no method object is created for the test. A function in a subclass or one
    // patched onto the class has another address and fails the comparison, which sends the caller
    // to the ordinary Python call.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()) != fn) return false;
    // The type alone does not settle it: an attribute set on one instance hides a plain function
    // of the class. An object without an instance dict cannot have such an attribute.
    nb::handle dict = pyglue::instance_dict(self);
    if (!dict) return true;
    return !pyglue::find_item(dict, name).is_valid();
}

// ------------------------------------------------------------ CircuitTemplate

pyglue::record_type template_record;

void define_circuit_template(nb::module_& m) {
    // Has to run before the first `extract_template`, which builds its result through
    // `template_record`. The values there are passed by position, so their order must match the
    // fields listed here.
    template_record = pyglue::record_builder(m, "CircuitTemplate")
                          .doc(
                              "Template of a circuit structure: its gates with every \"rotation\" and \"phase\"\n"
                              "value replaced by a numbered parameter slot")
                          .fields({{"structure_hash", "str"},
                                   {"gate_sequence", "List[Dict[str, Any]]"},
                                   {"n_qubits", "int"},
                                   {"n_parameters", "int"},
                                   {"metadata", "Dict[str, Any]"}})
                          .finish();
}

// ------------------------------------------------------------ SmartCircuitCache: keys

/// md5 of `data` (bytes) through this module's hashlib, as a non-security hash; first 16 hex characters.
nb::object md5_prefix(nb::handle data) {
    // The arguments follow the vectorcall layout: one positional value, then the keyword values,
    // with their names in the separate tuple. `Py_False` is thus the value of `usedforsecurity`.
    // The tuple of names is built on the first call and kept for the life of the process.
    nb::object md5 = this_module.attr("hashlib"_n).attr("md5"_n);
    PyObject* args[] = {data.ptr(), Py_False};
    static PyObject* keywords = Py_BuildValue("(O)", "usedforsecurity"_n.ptr());
    nb::object digest = pyglue::vectorcall(md5, args, 1, keywords);
    nb::object hex = digest.attr("hexdigest"_n)();
    // Sixteen hexadecimal characters keep 64 of the digest's 128 bits. This shortened text becomes
    // the tail of the bound level's key.
    return pyglue::slice(hex, nb::int_(0), nb::int_(16));
}

// Both paths hash the same sequence: the parameters flattened, then the input data, rounded to 6
// decimals. For float64 values they have to agree byte for byte, or the same request would get
// another key merely because an array was strided, and would miss a circuit already stored.
nb::object hash_parameters(nb::handle, nb::handle parameters, nb::handle input_data) {
    {
        float64_array p{parameters}, x{input_data};
        if (p && x && p.c_contiguous() && x.c_contiguous()) {
            Py_ssize_t np = p.count(), nx = x.count();
            // The bytes object starts uninitialised and is written in place, which is allowed
            // while nobody else holds it. Its size is 8 bytes per double, so 4 parameters and 4
            // inputs take 64 bytes, and the two loops below must fill every one of them before
            // hashing.
            nb::object data = pyglue::checked(PyBytes_FromStringAndSize(nullptr, 8 * (np + nx)));
            char* out = PyBytes_AS_STRING(data.ptr());
            // NumPy's round(x, 6): multiply by 10**6, round half to even, divide.
            auto put = [&](Py_ssize_t at, double v) {
                // For example 0.1234561 becomes 123456.1, then 123456, then 0.123456, and
                // 0.1234558 ends at the same number, so the two share a key. The order of
                // multiplying, rounding and dividing matters, since another formula could differ
                // from NumPy in the last bit.
                double r = std::rint(v * 1e6) / 1e6;
                std::memcpy(out + 8 * at, &r, 8);
            };
            for (Py_ssize_t i = 0; i < np; ++i) put(i, p.flat(i));
            for (Py_ssize_t i = 0; i < nx; ++i) put(np + i, x.flat(i));
            return md5_prefix(data);
        }
    }
    // Takes lists, other element types and strided arrays. The bytes hashed are those of the
    // joined array's own type, so two float32 arrays contribute 4 bytes per value and get a
    // different key from the same numbers held as float64.
    nb::object joined =
        imports::np_concatenate(nb::make_tuple(imports::np_ravel(parameters), imports::np_ravel(input_data)));
    nb::object rounded = imports::np_round(joined, 6);
    return md5_prefix(rounded.attr("tobytes"_n)());
}

// ------------------------------------------------------------ SmartCircuitCache: templates

/// Keys a template gate or a bound gate places itself; any other key of a source gate is carried over.
bool placed_key(nb::handle key) {
    // The first pass compares addresses, which settles the common case of interned key strings
    // without looking at characters. The second pass catches equal strings that are separate
    // objects. Both lists must name the same keys, or the result would depend on how a key string
    // was created.
    for (const pyglue::name* n : {&"gate"_n, &"target"_n, &"rotation"_n, &"phase"_n, &"control"_n, &"targets"_n,
                                  &"rotation_param_idx"_n, &"phase_param_idx"_n})
        if (key.ptr() == n->ptr()) return true;
    // `PyUnicode_Compare` needs string arguments, so other key types stop here and are carried
    // over like any unnamed key. Instances of a str subclass stop here too.
    if (!PyUnicode_CheckExact(key.ptr())) return false;
    for (const pyglue::name* n : {&"gate"_n, &"target"_n, &"rotation"_n, &"phase"_n, &"control"_n, &"targets"_n,
                                  &"rotation_param_idx"_n, &"phase_param_idx"_n})
        if (PyUnicode_Compare(key.ptr(), n->ptr()) == 0) return true;
    return false;
}

// Turns a missing key into None, so a template gate and a bound gate have `gate` and `target`
// entries even when the source gate lacks one.
nb::object get_or_none(nb::handle dict, const pyglue::name& key) {
    nb::object v = pyglue::find_item(dict, key);
    return v.is_valid() ? v : nb::none();
}

[[noreturn]] void not_a_gate(Py_ssize_t index, nb::handle gate) {
    pyglue::raise(PyExc_TypeError, "Gate " + std::to_string(index) + " of the circuit is not a dict (got " +
                                       pyglue::type_name(gate) + ")");
}

// Walks the gates in order and numbers the values to be replaced with one running counter. Four
// "ry" gates with a rotation followed by three "cnot" gates give slots 0 to 3 and `n_parameters`
// 4; a gate with both a rotation and a phase at counter 2 takes slots 2 and 3. The source gates
// are read, not changed.
nb::object extract_template(nb::handle, nb::handle circuit, nb::handle structure_key, nb::handle n_qubits,
                            nb::handle metadata) {
    nb::dict source = pyglue::expect_dict(circuit, "circuit");
    nb::object gates = pyglue::find_item(source, "circuit"_n);
    nb::list sequence;
    Py_ssize_t slot = 0, index = 0;
    // A circuit without a "circuit" entry is accepted and gives a template with no gates and no
    // slots.
    if (gates.is_valid()) {
        for (nb::handle gate : gates) {
            if (!PyDict_Check(gate.ptr())) not_a_gate(index, gate);
            nb::dict t;
            t["gate"_n] = get_or_none(gate, "gate"_n);
            t["target"_n] = get_or_none(gate, "target"_n);
            // Presence of the key decides, not its value, so a rotation of 0.0 or None takes a
            // slot as well. The rotation line must stay ahead of the phase line, because this
            // order defines which parameter goes where.
            if (pyglue::find_item(gate, "rotation"_n).is_valid()) t["rotation_param_idx"_n] = nb::int_(slot++);
            if (pyglue::find_item(gate, "phase"_n).is_valid()) t["phase_param_idx"_n] = nb::int_(slot++);
            if (nb::object v = pyglue::find_item(gate, "control"_n); v.is_valid()) t["control"_n] = v;
            if (nb::object v = pyglue::find_item(gate, "targets"_n); v.is_valid()) t["targets"_n] = v;
            // Everything else the builder wrote, in its order ("angle" and "phases" of an MS gate, ...).
            nb::dict items = nb::borrow<nb::dict>(gate);
            // The values are stored by reference. A list under "angle", for instance, is the same
            // object in the builder's gate and in the template, so changing it in place shows in
            // both.
            for (auto [key, value] : items)
                if (!placed_key(key)) t[key] = value;
            sequence.append(t);
            ++index;
        }
    }
    // None and an empty dict both lead to a new dict, so templates made without metadata do not
    // share one. Metadata with content is kept as the caller's own object.
    nb::object meta = pyglue::to_bool(metadata) ? nb::borrow(metadata) : nb::object(nb::dict());
    return template_record.make({structure_key, sequence, n_qubits, nb::int_(slot), meta});
}

// A plan for binding one template: a prototype bound gate per template gate (its slots holding None) and
// the slot numbers to fill. Prototype references are owned by the plan.
struct gate_plan {
    // A borrowed address, used just for comparison with the current list entry and not followed.
    // The version tag beside it tells whether that same dict has been changed since the plan was
    // made.
    PyObject* source = nullptr;  // the template gate, by identity
    uint64_t version = 0;
    PyObject* prototype = nullptr;
    // The flags below, not the -1, tell whether a slot exists. A slot number can itself be
    // negative, in which case `slot_reader` counts from the end of the parameters.
    Py_ssize_t rotation = -1, phase = -1;
    bool has_rotation = false, has_phase = false;
};

// Owns one reference per prototype. Declaring the move operations removes the implicit copies,
// which matters because `gate_plan` holds raw pointers: two plans with the same pointers would
// each give the reference back.
struct template_plan {
    PyObject* sequence = nullptr;  // the template's gate list, by identity
    std::vector<gate_plan> gates;
    bool cacheable = false;

    template_plan() = default;
    // The member initialisers have already made this an empty plan, so the assignment can call
    // `release()` on it without touching anything.
    template_plan(template_plan&& other) noexcept { *this = std::move(other); }
    template_plan& operator=(template_plan&& other) noexcept {
        if (this != &other) {
            release();
            sequence = other.sequence, cacheable = other.cacheable;
            gates = std::move(other.gates);
            // Guarantees that the source holds no prototype pointers after the move. Otherwise its
            // destructor would drop references that now belong to this plan.
            other.gates.clear();
        }
        return *this;
    }
    ~template_plan() { release(); }

    // `gate_plan` has no destructor of its own, so the references must be given back here before
    // the vector is cleared. The GIL must be held, since the last reference to a prototype may go.
    void release() {
        for (gate_plan& g : gates) Py_XDECREF(g.prototype);
        gates.clear();
    }
};

Py_ssize_t slot_number(nb::handle value) { return (Py_ssize_t) pyglue::to_index(value.ptr()); }

// Does the per-gate work that does not depend on parameter values, so repeated binds can copy
// finished dicts. Any iterable of dicts can be planned, but just an exact list of exact dicts with
// version tags is marked `cacheable`, since changes to anything else could go unnoticed by
// `plan_matches`.
template_plan make_plan(nb::handle sequence) {
    template_plan plan;
    plan.sequence = sequence.ptr();
    plan.cacheable = PyList_CheckExact(sequence.ptr());
    for (nb::handle tg : sequence) {
        if (!PyDict_Check(tg.ptr())) not_a_gate((Py_ssize_t) plan.gates.size(), tg);
        gate_plan g;
        g.source = tg.ptr();
        std::optional<uint64_t> version = PyDict_CheckExact(tg.ptr()) ? version_of(tg.ptr()) : std::nullopt;
        // One gate without a version tag makes the whole plan unfit for keeping. The loop still
        // finishes, because the plan is needed for the current bind.
        plan.cacheable = plan.cacheable && version.has_value();
        g.version = version.value_or(0);
        nb::dict proto;
        proto["gate"_n] = get_or_none(tg, "gate"_n);
        proto["target"_n] = get_or_none(tg, "target"_n);
        if (nb::object i = pyglue::find_item(tg, "rotation_param_idx"_n); i.is_valid()) {
            g.rotation = slot_number(i), g.has_rotation = true;
            // The None holds the key's place. A dict keeps insertion order, and overwriting an
            // existing key does not move it, so bound gates come out as gate, target, rotation,
            // phase, control, targets and then the carried keys.
            proto["rotation"_n] = nb::none();
        }
        if (nb::object i = pyglue::find_item(tg, "phase_param_idx"_n); i.is_valid()) {
            g.phase = slot_number(i), g.has_phase = true;
            proto["phase"_n] = nb::none();
        }
        if (nb::object v = pyglue::find_item(tg, "control"_n); v.is_valid()) proto["control"_n] = v;
        if (nb::object v = pyglue::find_item(tg, "targets"_n); v.is_valid()) proto["targets"_n] = v;
        nb::dict items = nb::borrow<nb::dict>(tg);
        // `placed_key` also covers `rotation_param_idx` and `phase_param_idx`, which keeps the
        // template's slot numbers out of the bound gates.
        for (auto [key, value] : items)
            if (!placed_key(key)) proto[key] = value;
        // Hands the reference over to the plan. If a later gate raises, the destructor of the
        // local plan gives back the prototypes collected so far.
        g.prototype = proto.release().ptr();
        plan.gates.push_back(g);
    }
    return plan;
}

// The length is compared first, so the loop cannot index past either side. After that an added
// gate shows in the length, a replaced one in its address and an edited one in its tag. A change
// inside a value, such as appending to a "targets" list, leaves the gate's tag alone and needs no
// new plan, because the prototype holds that same list object.
bool plan_matches(const template_plan& plan, nb::handle sequence) {
    if (!plan.cacheable || plan.sequence != sequence.ptr() || !PyList_CheckExact(sequence.ptr()) ||
        PyList_GET_SIZE(sequence.ptr()) != (Py_ssize_t) plan.gates.size())
        return false;
    for (size_t i = 0; i < plan.gates.size(); ++i) {
        PyObject* tg = PyList_GET_ITEM(sequence.ptr(), (Py_ssize_t) i);
        if (tg != plan.gates[i].source || !PyDict_CheckExact(tg)) return false;
        std::optional<uint64_t> v = version_of(tg);
        if (!v || *v != plan.gates[i].version) return false;
    }
    return true;
}

/// The plan of `tmpl` for its current gate list: the kept one while it still matches, else a new one
/// (kept when the template can be weakly referenced and its gates carry version tags).
korvane::ml::side_table<template_plan> plans;

// The returned reference points either into the side table or at `scratch`, so the caller has to
// keep `scratch` alive for as long as it uses the plan.
const template_plan& plan_of(nb::handle tmpl, nb::handle sequence, template_plan& scratch) {
    template_plan* kept = plans.find(tmpl.ptr());
    if (kept && plan_matches(*kept, sequence)) return *kept;
    template_plan plan = make_plan(sequence);
    // A template without an entry gets one just when its plan may be reused. An outdated entry is
    // overwritten in place if the new plan is cacheable; if it is not, the new plan goes to
    // `scratch` and the old entry stays behind, failing to match.
    if (plan.cacheable && !kept) kept = plans.find_or_make(tmpl.ptr());
    template_plan& home = plan.cacheable && kept ? *kept : scratch;
    home = std::move(plan);
    return home;
}

/// Slot values: element i of `parameters` as a float when i < len(parameters), else 0.0.
class slot_reader {
public:
    explicit slot_reader(nb::handle parameters) : parameters_(parameters), vector_(parameters) {
        // The fast path reads doubles directly and is limited to one-dimensional float64 arrays.
        // Everything else, such as a list, is read through Python indexing and converted item by
        // item.
        fast_ = vector_ && vector_.ndim() == 1;
        size_ = fast_ ? vector_.length() : size_of(parameters);
    }
    nb::object operator()(Py_ssize_t i) const {
        // Missing values become zeros instead of an error: with 3 parameters, slot 3 is bound to
        // 0.0. Surplus parameters are ignored, since no slot asks for them.
        if (i >= size_) return nb::float_(0.0);
        if (fast_) {
            // Gives negative slot numbers their Python meaning on the fast path. With 4 values, -1
            // reads element 3, while -5 becomes -1 and raises IndexError, where reading on would
            // leave the array.
            Py_ssize_t at = i < 0 ? i + size_ : i;
            if (at < 0)
                pyglue::raise(PyExc_IndexError, "index " + std::to_string(i) +
                                                    " is out of bounds for axis 0 with size " + std::to_string(size_));
            return nb::float_(vector_.at(at));
        }
        nb::object item = parameters_[nb::int_(i)];
        return nb::float_(item);
    }

private:
    // Borrowed, so a reader must not outlive the parameters object it was made from.
    nb::handle parameters_;
    float64_array vector_;
    bool fast_ = false;
    Py_ssize_t size_ = 0;
};

// Takes the plan, copies its prototypes and fills in the slots. The input data has no part in
// this, so everything outside the slots is as the first build wrote it. The template is read by
// attribute, so any object with `gate_sequence` and `n_qubits` will do.
nb::object bind_parameters(nb::handle, nb::handle tmpl, nb::handle parameters) {
    nb::object sequence = tmpl.attr("gate_sequence"_n);
    nb::object n_qubits = tmpl.attr("n_qubits"_n);
    // Declared ahead of the reference because `plan` may refer to it; it must live until the last
    // gate has been copied.
    template_plan scratch;
    const template_plan& plan = plan_of(tmpl, sequence, scratch);
    slot_reader slot(parameters);
    nb::object gates = pyglue::checked(PyList_New((Py_ssize_t) plan.gates.size()));
    for (size_t i = 0; i < plan.gates.size(); ++i) {
        const gate_plan& g = plan.gates[i];
        // The copy is shallow. Slots are set on the copy, so the prototype keeps its None entries
        // for the next bind, but a carried value such as a list is shared by all circuits bound
        // from this template and by the template itself.
        nb::object bound = pyglue::dict_copy(nb::handle(g.prototype));
        if (g.has_rotation) bound["rotation"_n] = slot(g.rotation);
        if (g.has_phase) bound["phase"_n] = slot(g.phase);
        // `PyList_SET_ITEM` takes over the reference, hence the `release()`. Should a slot raise
        // midway, the remaining entries of the new list are still null, which list deallocation
        // accepts.
        PyList_SET_ITEM(gates.ptr(), (Py_ssize_t) i, bound.release().ptr());
    }
    nb::dict circuit;
    circuit["qubits"_n] = n_qubits;
    circuit["circuit"_n] = gates;
    return circuit;
}

// ------------------------------------------------------------ SmartCircuitCache: levels

void move_to_end(nb::handle, nb::handle cache, nb::handle key) { cache.attr("move_to_end"_n)(key); }

// Takes the direct route when `_move_to_end` is not overridden and otherwise calls the override,
// so a subclass can observe or change how recency is tracked.
void mark_recent(nb::handle self, nb::handle cache, nb::handle key) {
    if (finds_own(self, "_move_to_end"_n, own.move_to_end))
        move_to_end(self, cache, key);
    else
        self.attr("_move_to_end"_n)(cache, key);
}

/// Inserts into a level: a stored key is only marked most recently used; a full level first drops its least
/// recently used entry.
void add_to_level(nb::handle self, const pyglue::name& level, const pyglue::name& capacity, nb::handle key,
                  nb::handle value) {
    nb::object cache = self.attr(level);
    // This test has to come before the capacity check: adding a key that is already stored must
    // not push out another entry. The stored value stays, and the new one is discarded.
    if (pyglue::contains(cache, key)) return mark_recent(self, cache, key);
    // One insert drops at most one entry, so lowering a capacity on a cache in use does not by
    // itself shrink the level to the new limit.
    if (korvane::ml::is_full(cache, self.attr(capacity))) korvane::ml::pop_front(cache);
    cache[key] = value;
}

void add_to_template_cache(nb::handle self, nb::handle key, nb::handle tmpl) {
    add_to_level(self, "template_cache"_n, "max_templates"_n, key, tmpl);
}

void add_to_bound_cache(nb::handle self, nb::str key, nb::dict circuit) {
    add_to_level(self, "bound_cache"_n, "max_bound_circuits"_n, key, circuit);
}

// ------------------------------------------------------------ SmartCircuitCache: requests

void cache_init(nb::handle self, nb::int_ max_templates, nb::int_ max_bound_circuits, bool enable_statistics) {
    self.attr("max_templates"_n) = max_templates;
    self.attr("max_bound_circuits"_n) = max_bound_circuits;
    self.attr("enable_statistics"_n) = nb::bool_(enable_statistics);
    // Each cache gets two dicts of its own. They are plain attributes, so the code below fetches
    // them again per request instead of holding on to them.
    self.attr("template_cache"_n) = ordered_dict();
    self.attr("bound_cache"_n) = ordered_dict();
    self.attr("template_hits"_n) = nb::int_(0);
    self.attr("template_misses"_n) = nb::int_(0);
    self.attr("bound_hits"_n) = nb::int_(0);
    self.attr("bound_misses"_n) = nb::int_(0);
    self.attr("total_time_saved_ms"_n) = nb::float_(0.0);
}

// Tries the cheapest answer first: the bound level, then the template level, then the builder. A
// request raises one bound counter and, if that was a miss, one template counter. Bound hits
// therefore leave the template counters alone, and the template hit rate describes just the
// requests that got past the bound level.
nb::object get_or_build(nb::handle self, nb::str structure_key, nb::handle parameters, nb::handle input_data,
                        nb::handle builder_func, nb::int_ n_qubits, std::optional<nb::dict> metadata) {
    const double start = pyglue::wall_time(this_module);
    // Calling the C++ function directly skips a Python call on the path each request takes. An
    // override has to return a str, because `PyUnicode_Concat` below raises TypeError for anything
    // else.
    nb::object param_hash = finds_own(self, "_hash_parameters"_n, own.hash_parameters)
                                ? hash_parameters(self, parameters, input_data)
                                : nb::object(self.attr("_hash_parameters"_n)(parameters, input_data));
    nb::str underscore("_");
    // The key reads like "layer_0_depth_2_" followed by the 16 hash characters. The template level
    // is keyed by `structure_key` alone, which is what lets one template serve many sets of
    // values.
    nb::object full_key = pyglue::checked(PyUnicode_Concat(structure_key.ptr(), underscore.ptr()));
    full_key = pyglue::checked(PyUnicode_Concat(full_key.ptr(), param_hash.ptr()));
    // Asked once per request, so the slicing and formatting for debug messages are skipped when
    // that level is off.
    const bool debug = module_log.enabled(pyglue::logger::DEBUG);

    nb::object bound = self.attr("bound_cache"_n);
    if (pyglue::contains(bound, full_key)) {
        bump(self, "bound_hits"_n);
        nb::object circuit = bound[full_key];
        // Just the bound entry is refreshed. The template of the same structure keeps its place in
        // its own level, so it can be dropped while its bound circuits are still being served.
        mark_recent(self, bound, full_key);
        double elapsed_ms = (pyglue::wall_time(this_module) - start) * 1000.0;
        if (debug) {
            nb::object head = pyglue::slice(full_key, nb::int_(0), nb::int_(16));
            module_log.debug("Cache HIT (bound): " + pyglue::str(head) + "... (" +
                             pyglue::format_float(elapsed_ms, ".2f") + "ms)");
        }
        return circuit;
    }
    bump(self, "bound_misses"_n);

    nb::object head = debug ? pyglue::slice(structure_key, nb::int_(0), nb::int_(16)) : nb::object();
    nb::object templates = self.attr("template_cache"_n);
    if (pyglue::contains(templates, structure_key)) {
        bump(self, "template_hits"_n);
        nb::object tmpl = templates[structure_key];
        mark_recent(self, templates, structure_key);
        // The builder is not called here, so its cost and any side effects it has occur just on a
        // template miss.
        nb::object circuit = finds_own(self, "_bind_parameters"_n, own.bind_parameters)
                                 ? bind_parameters(self, tmpl, parameters)
                                 : nb::object(self.attr("_bind_parameters"_n)(tmpl, parameters));
        // The new circuit is stored under the full key, so repeating the same values is answered
        // from the bound level next time, for as long as the entry is not dropped.
        if (finds_own(self, "_add_to_bound_cache"_n, own.add_to_bound_cache))
            add_to_bound_cache(self, nb::borrow<nb::str>(full_key), pyglue::expect_dict(circuit, "circuit"));
        else
            self.attr("_add_to_bound_cache"_n)(full_key, circuit);
        double elapsed_ms = (pyglue::wall_time(this_module) - start) * 1000.0;
        nb::object saved = self.attr("total_time_saved_ms"_n);
        // Adds a fixed 25.0 minus the measured time: a hit that takes 0.4 ms adds 24.6, and one
        // slower than 25 ms lowers the total. Bound hits return earlier and add nothing, so the
        // figure is an estimate covering template hits.
        self.attr("total_time_saved_ms"_n) = pyglue::add(saved, nb::float_(25.0 - elapsed_ms));
        if (debug)
            module_log.debug("Cache HIT (template): " + pyglue::str(head) + "... (" +
                             pyglue::format_float(elapsed_ms, ".2f") + "ms)");
        return circuit;
    }

    bump(self, "template_misses"_n);
    if (debug) module_log.debug("Cache MISS: Building circuit for " + pyglue::str(head) + "...");
    // If the builder raises, or the extraction below does, neither level has been changed, but
    // both misses are already counted. The next request for this structure then tries the builder
    // again.
    nb::object circuit = builder_func(parameters, input_data);
    nb::handle meta = metadata ? nb::handle(*metadata) : nb::none();
    nb::object tmpl = finds_own(self, "_extract_template"_n, own.extract_template)
                          ? extract_template(self, circuit, structure_key, n_qubits, meta)
                          : nb::object(self.attr("_extract_template"_n)(circuit, structure_key, n_qubits, meta));
    if (finds_own(self, "_add_to_template_cache"_n, own.add_to_template_cache))
        add_to_template_cache(self, structure_key, tmpl);
    else
        self.attr("_add_to_template_cache"_n)(structure_key, tmpl);
    // The object stored here is the builder's circuit itself, also returned to the caller, not a
    // copy bound from the new template.
    if (finds_own(self, "_add_to_bound_cache"_n, own.add_to_bound_cache))
        add_to_bound_cache(self, nb::borrow<nb::str>(full_key), pyglue::expect_dict(circuit, "circuit"));
    else
        self.attr("_add_to_bound_cache"_n)(full_key, circuit);
    double elapsed_ms = (pyglue::wall_time(this_module) - start) * 1000.0;
    if (debug) module_log.debug("Circuit built and cached in " + pyglue::format_float(elapsed_ms, ".2f") + "ms");
    return circuit;
}

// ------------------------------------------------------------ SmartCircuitCache: statistics and reports

/// numerator / denominator when the denominator is above 0, else the int 0.
nb::object rate(nb::handle hits, nb::handle misses) {
    // With 19 hits and 1 miss this gives 19 / 20 = 0.95. Before the first request the sum is 0 and
    // the early return avoids dividing by it; the int 0 still formats as "0.0%" in the report.
    nb::object total = pyglue::add(hits, misses);
    if (!pyglue::greater(total, nb::int_(0))) return nb::int_(0);
    return pyglue::true_divide(hits, total);
}

nb::dict get_stats(nb::handle self) {
    Py_ssize_t templates = size_of(self.attr("template_cache"_n)), bound = size_of(self.attr("bound_cache"_n));
    nb::object t_hits = self.attr("template_hits"_n), t_misses = self.attr("template_misses"_n);
    nb::object b_hits = self.attr("bound_hits"_n), b_misses = self.attr("bound_misses"_n);
    nb::dict stats;
    stats["template_cache_size"_n] = nb::int_(templates);
    stats["bound_cache_size"_n] = nb::int_(bound);
    stats["template_hits"_n] = t_hits;
    stats["template_misses"_n] = t_misses;
    stats["template_hit_rate"_n] = rate(t_hits, t_misses);
    stats["bound_hits"_n] = b_hits;
    stats["bound_misses"_n] = b_misses;
    stats["bound_hit_rate"_n] = rate(b_hits, b_misses);
    stats["total_time_saved_ms"_n] = self.attr("total_time_saved_ms"_n);
    // Not a measurement but fixed figures per entry: 10 templates and 100 bound circuits give 1.0
    // + 5.0 = 6.0, whatever the size of their gate lists.
    stats["estimated_memory_kb"_n] = nb::float_(double(templates) * 0.1 + double(bound) * 0.05);
    return stats;
}

// Empties the two dicts in place, so code holding a reference to one sees it empty as well.
// Counters and the time total are kept, and later hit rates still include the requests made before
// clearing.
void clear(nb::handle self) {
    self.attr("template_cache"_n).attr("clear"_n)();
    self.attr("bound_cache"_n).attr("clear"_n)();
    module_log.info("Circuit cache cleared");
}

// Afterwards a structure whose template is still stored costs one bind instead of a new build, and
// counts as a template hit.
void clear_bound_cache(nb::handle self) {
    self.attr("bound_cache"_n).attr("clear"_n)();
    module_log.info("Bound circuit cache cleared");
}

void log_stats(nb::handle self) {
    // Goes through the instance, so an overridden `get_stats` supplies the figures. Its result
    // must contain the keys read below.
    nb::object stats = self.attr("get_stats"_n)();
    auto stat = [&](const pyglue::name& key) { return nb::object(nb::handle(stats)[nb::handle(key)]); };
    auto plain = [&](const pyglue::name& key) { return pyglue::str(stat(key)); };
    auto formatted = [&](const pyglue::name& key, const char* spec) { return pyglue::format(stat(key), spec); };
    const std::string rule(60, '=');
    // The whole report is put together before the first line is logged, so a missing key or a
    // value that cannot be formatted raises without leaving half a report in the log.
    const std::string lines[] = {
        rule,
        "SMART CIRCUIT CACHE STATISTICS",
        rule,
        "Template Cache:",
        "  Size: " + plain("template_cache_size"_n) + "/" + pyglue::str(self.attr("max_templates"_n)),
        "  Hits: " + plain("template_hits"_n),
        "  Misses: " + plain("template_misses"_n),
        "  Hit Rate: " + formatted("template_hit_rate"_n, ".1%"),
        "Bound Circuit Cache:",
        "  Size: " + plain("bound_cache_size"_n) + "/" + pyglue::str(self.attr("max_bound_circuits"_n)),
        "  Hits: " + plain("bound_hits"_n),
        "  Misses: " + plain("bound_misses"_n),
        "  Hit Rate: " + formatted("bound_hit_rate"_n, ".1%"),
        "Performance:",
        "  Time Saved: " + formatted("total_time_saved_ms"_n, ".0f") + "ms",
        "  Memory Usage: " + formatted("estimated_memory_kb"_n, ".1f") + "KB",
        rule,
    };
    for (const std::string& line : lines) module_log.info(line);
}

void print_stats(nb::handle self) {
    module_log.warning("print_stats() is deprecated, use log_stats() instead");
    // Calls through the instance so that an overridden `log_stats` is used here too.
    self.attr("log_stats"_n)();
}

void define_smart_circuit_cache(nb::module_& m) {
    nb::object cls =
        pyglue::class_builder(m, "SmartCircuitCache")
            .doc(
                "Cache of IonQ JSON circuits by structure key and parameter values.\n\n"
                "get_or_build answers a request from the bound level when the structure key and the values\n"
                "(parameters and input data, rounded to 6 decimals) were seen before, by binding the\n"
                "parameters into the structure's template when only the structure was seen, and otherwise by\n"
                "calling builder_func(parameters, input_data) and keeping both its circuit and its template.\n"
                "Both levels drop their least recently used entry when full.\n\n"
                "Slot contract: a template numbers every \"rotation\" and \"phase\" entry of the builder's\n"
                "circuit 0, 1, 2, ... in gate order (rotation before phase within a gate), and binding puts\n"
                "parameters[i] into slot i (0.0 when parameters is shorter). So a builder must write parameter\n"
                "i into the i-th rotation/phase slot; input values written there are replaced by parameters on\n"
                "later template hits, and every other entry of a gate is kept as the first build wrote it.\n"
                "Requests under one structure key must share one gate sequence: the key is the caller's name\n"
                "for it, and the cache never reads the gates to tell structures apart. Everything else travels\n"
                "in parameters and input_data, and values equal after rounding to 6 decimals share one bound\n"
                "circuit. Returned circuits are the stored objects: treat them as read-only.")
            .def("__init__",
                 {"self",
                  {"max_templates", nb::int_(100)},
                  {"max_bound_circuits", nb::int_(1000)},
                  {"enable_statistics", nb::bool_(true)}},
                 cache_init)
            .def("get_or_build",
                 {"self",
                  "structure_key",
                  "parameters",
                  "input_data",
                  "builder_func",
                  "n_qubits",
                  {"metadata", nb::none()}},
                 get_or_build,
                 "Get a cached circuit or build it\n\n"
                 "Returns the stored circuit on a bound hit, a new circuit bound from the template on a\n"
                 "template hit, and builder_func(parameters, input_data) (also stored) on a miss; n_qubits and\n"
                 "metadata are recorded in a new template only.")
            .def("_hash_parameters", {"self", "parameters", "input_data"}, hash_parameters,
                 "MD5 of the parameters and input data, flattened, joined and rounded to 6 decimals; first 16\n"
                 "hexadecimal characters")
            .def("_extract_template", {"self", "circuit", "structure_key", "n_qubits", "metadata"}, extract_template,
                 "Extract a template with numbered parameter slots from a built circuit")
            .def("_bind_parameters", {"self", "template", "parameters"}, bind_parameters,
                 "Bind parameters into a template: slot i takes float(parameters[i]), or 0.0 past the end")
            .def("_add_to_template_cache", {"self", "key", "template"}, add_to_template_cache,
                 "Add a template, dropping the least recently used one when full")
            .def("_add_to_bound_cache", {"self", "key", "circuit"}, add_to_bound_cache,
                 "Add a bound circuit, dropping the least recently used one when full")
            .def("_move_to_end", {"self", "cache", "key"}, move_to_end, "Mark an entry most recently used")
            .def("get_stats", {"self"}, get_stats, "Get cache statistics")
            .def("log_stats", {"self"}, log_stats, "Log cache statistics")
            .def("print_stats", {"self"}, print_stats, "Deprecated: use log_stats()")
            .def("clear", {"self"}, clear, "Clear all caches")
            .def("clear_bound_cache", {"self"}, clear_bound_cache,
                 "Clear only the bound circuit cache (templates are kept)")
            .finish();
    // Reads the finished class's own dict, so the objects recorded are the raw functions that
    // `_PyType_Lookup` returns and not bound or wrapped forms, which would fail the identity test.
    // This must come after `finish()`, when the class exists. While the pointers are still null,
    // `finds_own` does not match a registered method.
    PyObject* dict = ((PyTypeObject*) cls.ptr())->tp_dict;
    // `release()` leaves the reference with the `own` struct, which keeps it.
    auto keep = [&](const pyglue::name& name) { return pyglue::find_item(dict, name).release().ptr(); };
    own.hash_parameters = keep("_hash_parameters"_n);
    own.extract_template = keep("_extract_template"_n);
    own.bind_parameters = keep("_bind_parameters"_n);
    own.add_to_template_cache = keep("_add_to_template_cache"_n);
    own.add_to_bound_cache = keep("_add_to_bound_cache"_n);
    own.move_to_end = keep("_move_to_end"_n);
}

// ------------------------------------------------------------ example builder and demonstration

nb::dict example_circuit_builder(nb::handle parameters, nb::handle) {
    // Follows the slot contract: the "ry" gate on qubit i is the i-th gate with a rotation and
    // takes parameter i, and the "cnot" gates add no slots. The second argument is accepted
    // because `get_or_build` passes it, but it is not used. At least four parameters are needed,
    // as indexes 0 to 3 are read.
    nb::list gates;
    for (int i = 0; i < 4; ++i) {
        nb::dict g;
        g["gate"_n] = nb::str("ry");
        g["target"_n] = nb::int_(i);
        g["rotation"_n] = parameters[nb::int_(i)];
        gates.append(g);
    }
    // Links neighbouring qubits as 0-1, 1-2 and 2-3. The loop ends at 2 because the target is `i +
    // 1` and the circuit has 4 qubits.
    for (int i = 0; i < 3; ++i) {
        nb::dict g;
        g["gate"_n] = nb::str("cnot");
        g["control"_n] = nb::int_(i);
        g["target"_n] = nb::int_(i + 1);
        gates.append(g);
    }
    nb::dict circuit;
    circuit["qubits"_n] = nb::int_(4);
    circuit["circuit"_n] = gates;
    return circuit;
}

void demonstration() {
    // The class and the builder are taken from the module as a Python caller would do, so the run
    // passes through the registered signatures and their argument conversion.
    nb::object cache =
        this_module.attr("SmartCircuitCache"_n)(nb::arg("max_templates") = 10, nb::arg("max_bound_circuits") = 100);
    module_log.info("Simulating 20 circuits with same structure...");
    nb::object builder = this_module.attr("example_circuit_builder"_n);
    for (int i = 0; i < 20; ++i) {
        // New random values in each round give new hashes, so requests after the first reach the
        // template level. Reusing one pair of arrays would turn them into bound hits. The 20
        // circuits fit within the limit of 100, so none is dropped.
        nb::object parameters = imports::np_random_randn(4), inputs = imports::np_random_randn(4);
        cache.attr("get_or_build"_n)("layer_0_depth_2", parameters, inputs, builder, 4);
    }
    cache.attr("log_stats"_n)();
    // The lines from here on are fixed text describing what to expect; the measured counts are
    // those logged by `log_stats` just before.
    module_log.info("Expected behavior:");
    module_log.info("- First circuit: Template MISS + Bound MISS (build from scratch)");
    module_log.info("- Remaining 19: Template HIT + Bound MISS (bind parameters)");
    module_log.info("- 19x faster than rebuilding (0.05ms vs 25ms per circuit)");
}

void define_functions(nb::module_& m) {
    pyglue::def(m, "example_circuit_builder", {"parameters", "input_data"}, example_circuit_builder,
                "Example circuit builder: four RY rotations from parameters[0:4] and a CNOT chain on 4 qubits");
    pyglue::def(m, "_main", {}, demonstration,
                "Demonstration: 20 requests for one structure (1 build, 19 template hits), then the report");
}

}  // namespace

NB_MODULE(structure_cache, m) {
    m.doc() = "Structure cache of IonQ JSON circuits: CircuitTemplate, SmartCircuitCache and example_circuit_builder.";
    // Comes first because code in this file reaches `hashlib` and the clock through `this_module`,
    // and the demonstration finds its class and builder there too.
    this_module.bind(m);
    // The returned type is kept for `cache_init`, so this must be done before the first cache is
    // constructed.
    ordered_dict = korvane::ml::export_host_libraries(m, module_log);
    define_circuit_template(m);
    define_smart_circuit_cache(m);
    define_functions(m);
}
