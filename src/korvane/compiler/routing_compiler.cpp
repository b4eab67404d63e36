// korvane.compiler.routing_compiler: placement, SWAP routing and compilation onto a device topology.
//
// CircuitCompiler.compile lowers gates with controls into one- and two-qubit gates, places the logical
// qubits (the most interacting pair on physical 0 and a neighbour, the rest on the lowest free qubits),
// routes the circuit (SWAPs along a shortest path before every two-qubit gate on unconnected qubits), lowers
// the routed circuit into the native gate set (again through the rules where a rule's result is not native)
// and, above level 0, runs one pass of the core CircuitOptimizer; the result is a CompilationResult.
//
// Invariants:
// - compile reaches its stages through the object (_initial_placement, _route_circuit, decomposer.decompose,
//   _calculate_depth); CircuitOptimizer is taken from korvane.core at each optimizing compilation.
// - A gate on three or more qubits whose placed qubits are not pairwise connected makes compile lower every
//   TOFFOLI through the decomposer's rule before routing, so routing sees its two-qubit gates; any such gate
//   still on unconnected qubits after routing is logged as a warning. _route_circuit itself routes such gates
//   unchanged, without a connectivity query. It routes a controlled gate over its controls and targets.
// - compile, _initial_placement and _route_circuit refuse controls that cannot exist (model::check_controls)
//   before any work.
// - Routing asks the library's own DeviceTopology once per pair of physical qubits (its answers depend on the
//   pair alone); a subclass's or a patched query is asked at every use.
// - Each stage reads a gate's type and targets once through the circuit bridge's gate views. Mappings are Python dicts
//   (their order is part of the result); nothing is allocated from a caller's qubit count: placement keeps
//   a lowest-free cursor and the depth count a sparse table of the qubits it meets.
// - No stage changes the input circuit, the compiler or the mapping it is given.
#include "pyglue/pyglue.hpp"
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"
#include "pyglue/numbers.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using model::gate_view;
using model::pass_state;
using native::gate_kind;

// ------------------------------------------------------------ module state

struct compiler_objects {
    pyglue::kept<> circuit, gate, decomposer_class;
    pyglue::kept<> topology_class, own_is_connected, own_shortest_path;  // the library's DeviceTopology
    model::gate_maker make_gate;  // Gate(...) without a Python call while Gate.__init__ is the model's own
} core_model;

pyglue::record_type result_record;  // CompilationResult
pyglue::module_ref this_module;     // CircuitCompiler and create_topology are looked up here at call time
const pyglue::logger logger("korvane.compiler.routing_compiler");

nb::handle member(gate_kind k) { return model::core_gate_type(k); }

nb::object int_object(int64_t v) { return nb::int_(v); }

/// `d[key]`, KeyError carrying the key when it is absent.
nb::object lookup(nb::handle d, nb::handle key) {
    nb::object v = pyglue::find_item(d, key);
    if (!v.is_valid()) pyglue::raise(PyExc_KeyError, key);
    return v;
}

void store(nb::handle d, nb::handle key, nb::handle value) { nb::borrow<nb::dict>(d)[key] = value; }

/// The targets of a loaded view as Python objects.
std::vector<nb::object> target_objects(const gate_view& v) {
    std::vector<nb::object> out;
    if (v.targets_native) {
        for (int i = 0; i < v.nt; ++i) out.push_back(nb::int_(v.q[i]));
        return out;
    }
    nb::object items = pyglue::list_of(v.targets);
    for (nb::handle q : items) out.push_back(nb::borrow(q));
    return out;
}

/// The controls of a loaded view as Python objects (none when it has none).
std::vector<nb::object> control_objects(const gate_view& v) {
    std::vector<nb::object> out;
    if (!v.has_controls) return out;
    nb::object items = pyglue::list_of(v.controls);
    for (nb::handle q : items) out.push_back(nb::borrow(q));
    return out;
}

/// Every qubit a loaded view acts on: its controls, then its targets.
std::vector<nb::object> qubit_objects(const gate_view& v) {
    std::vector<nb::object> out = control_objects(v), targets = target_objects(v);
    out.insert(out.end(), targets.begin(), targets.end());
    return out;
}

// ------------------------------------------------------------ placement

nb::dict initial_placement(nb::handle self, nb::handle circuit) {
    model::check_controls(circuit);
    nb::object topology = self.attr("topology"_n);
    pass_state p(circuit);
    // Interaction counts of two-target gates, by sorted pair, in order of first appearance.
    struct pair_count {
        nb::object low, high;
        size_t count;
    };
    std::vector<pair_count> pairs;
    nb::dict index;  // (low, high) -> position in pairs
    for (gate_view& v : p.seq) {
        p.loaded(v);
        if (model::target_count(v) != 2) continue;
        std::vector<nb::object> q = target_objects(v);
        bool swapped = pyglue::less(q[1], q[0]);
        nb::object low = swapped ? q[1] : q[0], high = swapped ? q[0] : q[1];
        nb::object key = nb::make_tuple(low, high);
        nb::object at = pyglue::find_item(index, key);
        if (at.is_valid()) {
            ++pairs[pyglue::scalar<size_t>(at, "position")].count;
        } else {
            index[key] = nb::int_(pairs.size());
            pairs.push_back({low, high, 1});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const pair_count& a, const pair_count& b) { return a.count > b.count; });

    nb::dict mapping;
    int64_t device = pyglue::to_int(topology.attr("n_qubits"_n), "n_qubits");
    std::unordered_set<int64_t> taken;
    if (!pairs.empty()) {
        const pair_count& top = pairs.front();
        store(mapping, top.low, int_object(0));
        taken.insert(0);
        nb::set used;
        used.add(int_object(0));
        nb::object partner = self.attr("_find_connected_qubit"_n)(int_object(0), used);
        store(mapping, top.high, partner);
        taken.insert(pyglue::to_int(partner, "qubit"));
    }
    int64_t n = model::circuit_width(circuit), cursor = 0;
    for (int64_t q = 0; q < n; ++q) {
        while (cursor < device && taken.count(cursor)) ++cursor;
        if (cursor >= device) break;  // every physical qubit taken: the rest stay out
        nb::object logical = int_object(q);
        if (pyglue::contains(mapping, logical)) continue;
        store(mapping, logical, int_object(cursor));
        taken.insert(cursor);
    }
    return mapping;
}

nb::object find_connected_qubit(nb::handle self, nb::handle qubit, nb::handle used) {
    if (!PyLong_CheckExact(qubit.ptr())) pyglue::raise_arg_type("qubit", "int", qubit);
    if (!PySet_CheckExact(used.ptr())) pyglue::raise_arg_type("used", "set", used);
    nb::object topology = self.attr("topology"_n);
    auto free = [&](nb::handle q) { return !pyglue::contains(used, q); };
    for (nb::handle neighbour : nb::object(topology.attr("get_neighbors"_n)(qubit))) {
        nb::object q = nb::int_(neighbour);
        if (free(q)) return q;
    }
    int64_t device = pyglue::to_int(topology.attr("n_qubits"_n), "n_qubits");
    for (int64_t i = 0; i < device; ++i) {
        nb::object q = int_object(i);
        if (free(q)) return q;
    }
    return pyglue::add(qubit, int_object(1));
}

// ---------------------------------------------------------------- routing

/// Gate(gate_type, targets=targets, parameters=parameters, name=name), with controls=controls when
/// `controls` is valid, by one vectorcall.
nb::object routed_gate(nb::handle type, nb::handle targets, nb::handle parameters, nb::handle name,
                       nb::handle controls = {}) {
    if (core_model.make_gate.usable()) return core_model.make_gate(type, targets, parameters, name, controls);
    static PyObject *kwnames = nullptr, *controlled_kwnames = nullptr;
    if (!kwnames)
        kwnames =
            pyglue::checked(PyTuple_Pack(3, "targets"_n.ptr(), "parameters"_n.ptr(), "name"_n.ptr())).release().ptr();
    if (!controlled_kwnames)
        controlled_kwnames = pyglue::checked(PyTuple_Pack(4, "targets"_n.ptr(), "parameters"_n.ptr(), "name"_n.ptr(),
                                                          "controls"_n.ptr()))
                                 .release()
                                 .ptr();
    PyObject* args[] = {type.ptr(), targets.ptr(), parameters.ptr(), name.ptr(), controls.ptr()};
    return pyglue::vectorcall(core_model.gate, args, 1, controls.is_valid() ? controlled_kwnames : kwnames);
}

nb::object swap_gate(nb::handle a, nb::handle b) {
    nb::list targets;
    targets.append(a);
    targets.append(b);
    if (core_model.make_gate.usable()) return core_model.make_gate(member(gate_kind::swap), targets);
    nb::dict kw;
    kw["targets"_n] = targets;
    return core_model.gate(member(gate_kind::swap), **kw);
}

/// A topology's is_connected and shortest_path for routing: asked once per pair of physical qubits (exact
/// ints) while both are the library DeviceTopology's own methods on an instance of exactly that class, whose
/// answers depend on the pair alone; asked at every use otherwise.
class topology_queries {
public:
    explicit topology_queries(nb::handle topology)
        : is_connected_(topology.attr("is_connected"_n)), shortest_path_(topology.attr("shortest_path"_n)) {
        by_pair_ = Py_TYPE(topology.ptr()) == (PyTypeObject*) core_model.topology_class.ptr() &&
                   pyglue::is_own_method(is_connected_, topology, core_model.own_is_connected) &&
                   pyglue::is_own_method(shortest_path_, topology, core_model.own_shortest_path);
    }

    bool connected(nb::handle a, nb::handle b) {
        const std::optional<uint64_t> k = key(a, b);
        if (!k) return pyglue::to_bool(is_connected_(a, b));
        auto it = connected_.find(*k);
        if (it == connected_.end()) it = connected_.emplace(*k, pyglue::to_bool(is_connected_(a, b))).first;
        return it->second;
    }

    /// Entries 0 .. len - 2 of shortest_path(a, b) (the ones routing reads), none when it has fewer than 3.
    const std::vector<nb::object>& path(nb::handle a, nb::handle b) {
        const std::optional<uint64_t> k = key(a, b);
        if (!k) return entries(shortest_path_(a, b), scratch_);
        auto it = paths_.find(*k);
        if (it == paths_.end()) {
            it = paths_.emplace(*k, std::vector<nb::object>()).first;
            entries(shortest_path_(a, b), it->second);
        }
        return it->second;
    }

private:
    std::optional<uint64_t> key(nb::handle a, nb::handle b) const {
        if (!by_pair_) return std::nullopt;
        std::optional<int32_t> x = model::native_qubit(a), y = model::native_qubit(b);
        if (!x || !y || *x < 0 || *y < 0) return std::nullopt;
        return uint64_t(uint32_t(*x)) << 32 | uint32_t(*y);
    }

    static const std::vector<nb::object>& entries(nb::handle path, std::vector<nb::object>& out) {
        out.clear();
        const Py_ssize_t length = Py_ssize_t(nb::len(path));
        for (Py_ssize_t i = 0; i + 1 < length && length > 2; ++i) out.push_back(path[nb::int_(i)]);
        return out;
    }

    nb::object is_connected_, shortest_path_;
    bool by_pair_ = false;
    std::unordered_map<uint64_t, bool> connected_;
    std::unordered_map<uint64_t, std::vector<nb::object>> paths_;
    std::vector<nb::object> scratch_;
};

nb::tuple route_circuit(nb::handle self, nb::handle circuit, nb::handle initial_mapping) {
    if (!PyDict_CheckExact(initial_mapping.ptr())) pyglue::raise_arg_type("initial_mapping", "dict", initial_mapping);
    model::check_controls(circuit);
    nb::object topology = self.attr("topology"_n);
    nb::object routed = model::new_circuit(core_model.circuit, topology.attr("n_qubits"_n));
    model::circuit_writer out(routed);
    nb::dict current = pyglue::dict_copy(initial_mapping);
    nb::dict reverse;
    {
        for (auto [k, v] : current) store(reverse, v, k);
    }
    topology_queries device(topology);
    int64_t swaps = 0;

    pass_state p(circuit);
    for (gate_view& v : p.seq) {
        p.loaded(v);
        // A controlled gate acts on its controls and targets (controls first): routed over all of them.
        std::vector<nb::object> logical = v.has_controls ? qubit_objects(v) : target_objects(v);
        nb::list targets;
        if (logical.size() == 2) {
            nb::object p1 = lookup(current, logical[0]), p2 = lookup(current, logical[1]);
            if (!device.connected(p1, p2)) {
                const std::vector<nb::object>& path = device.path(p1, p2);
                for (size_t i = 0; i + 1 < path.size(); ++i) {
                    const nb::object &a = path[i], &b = path[i + 1];
                    out.append(swap_gate(a, b));
                    ++swaps;
                    nb::object la = pyglue::find_item(reverse, a), lb = pyglue::find_item(reverse, b);
                    if (la.is_valid()) {
                        store(current, la, b);
                        store(reverse, b, la);
                    } else if (PyDict_DelItem(reverse.ptr(), b.ptr()) < 0) {
                        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                        PyErr_Clear();
                    }
                    if (lb.is_valid()) {
                        store(current, lb, a);
                        store(reverse, a, lb);
                    } else if (PyDict_DelItem(reverse.ptr(), a.ptr()) < 0) {
                        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                        PyErr_Clear();
                    }
                }
                p1 = lookup(current, logical[0]);
                p2 = lookup(current, logical[1]);
            }
            targets.append(p1);
            targets.append(p2);
        } else {
            for (const nb::object& q : logical) targets.append(lookup(current, q));
        }
        nb::handle gate = v.gate;
        nb::object controls;
        if (v.has_controls) {  // the first entries of the mapped list are the controls
            const Py_ssize_t nc = (Py_ssize_t) control_objects(v).size();
            controls = pyglue::slice(targets, nb::int_(0), nb::int_(nc));
            targets = nb::borrow<nb::list>(pyglue::slice(targets, nb::int_(nc), nb::none()));
        }
        out.append(routed_gate(v.type, targets, nb::object(gate.attr("parameters"_n)), nb::object(gate.attr("name"_n)),
                               controls));
    }
    return nb::make_tuple(routed, current, nb::int_(swaps));
}

// ------------------------------------------------------------------ depth

int64_t calculate_depth(nb::handle, nb::handle circuit) {
    pass_state p(circuit);
    if (p.seq.empty()) return 0;
    int64_t n = model::circuit_width(circuit);
    std::unordered_map<int64_t, int64_t> free_at;  // only the qubits met
    std::vector<int64_t> qubits;
    int64_t depth = 0;
    for (gate_view& v : p.seq) {
        p.loaded(v);
        qubits.clear();
        if (v.native()) {
            qubits.assign(v.q.begin(), v.q.begin() + v.nt + v.nc);
        } else {
            nb::object items = pyglue::list_of(v.targets);
            for (nb::handle q : items) qubits.push_back(pyglue::to_index(q.ptr()));
            for (const nb::object& q : control_objects(v)) qubits.push_back(pyglue::to_index(q.ptr()));
        }
        if (qubits.empty()) pyglue::raise(PyExc_ValueError, "max() arg is an empty sequence");
        int64_t start = 0;
        for (int64_t q : qubits) {
            if (q < 0 || q >= n) pyglue::raise(PyExc_IndexError, "list index out of range");
            auto it = free_at.find(q);
            if (it != free_at.end()) start = std::max(start, it->second);
        }
        for (int64_t q : qubits) free_at[q] = start + 1;
        depth = std::max(depth, start + 1);
    }
    return depth;
}

// -------------------------------------------------------------- compiling

nb::object check_native_gates(nb::handle native_gates) {
    if (!native_gates.is_none() && !PySet_CheckExact(native_gates.ptr()))
        pyglue::raise_arg_type("native_gates", "set", native_gates);
    return nb::borrow(native_gates);
}

void compiler_init(nb::handle self, nb::handle topology, nb::handle native_gates, nb::handle optimization_level) {
    check_native_gates(native_gates);
    nb::int_ level = pyglue::to_int_object(optimization_level, "optimization_level");
    self.attr("topology"_n) = topology;
    self.attr("decomposer"_n) = core_model.decomposer_class(native_gates);
    self.attr("optimization_level"_n) = level;
}

/// Whether the physical qubits of `targets` are pairwise connected on `topology`.
bool pairwise_connected(nb::handle is_connected, const std::vector<nb::object>& qubits) {
    for (size_t i = 0; i < qubits.size(); ++i)
        for (size_t j = i + 1; j < qubits.size(); ++j)
            if (!pyglue::to_bool(is_connected(qubits[i], qubits[j]))) return false;
    return true;
}

/// When a gate on three or more qubits lands on qubits that are not pairwise connected, a copy of the
/// circuit with every TOFFOLI lowered by the decomposer's rule; otherwise the circuit itself.
nb::object lower_wide_gates(nb::handle self, nb::handle circuit, nb::handle mapping) {
    pass_state p(circuit);
    nb::object is_connected = nb::object(self.attr("topology"_n)).attr("is_connected"_n);
    bool needed = false;
    for (gate_view& v : p.seq) {
        p.loaded(v);
        if (model::target_count(v) < 3) continue;
        std::vector<nb::object> placed;
        for (const nb::object& q : target_objects(v)) {
            nb::object physical = pyglue::find_item(mapping, q);
            if (!physical.is_valid()) return nb::borrow(circuit);  // routing reports the unmapped qubit
            placed.push_back(physical);
        }
        if (!pairwise_connected(is_connected, placed)) {
            needed = true;
            break;
        }
    }
    if (!needed) return nb::borrow(circuit);
    nb::object lowered = model::new_circuit(core_model.circuit, circuit.attr("n_qubits"_n));
    model::circuit_writer out(lowered);
    nb::object rule = nb::object(self.attr("decomposer"_n)).attr("_decompose_toffoli"_n);
    for (gate_view& v : p.seq) {
        if (p.kind_of(v) != gate_kind::toffoli) {
            out.append(v.gate);
            continue;
        }
        for (nb::handle g : nb::object(rule(nb::handle(v.gate)))) out.append(g);
    }
    return lowered;
}

/// Warns for every gate on three or more physical qubits (controls included) that are not pairwise connected.
void warn_unrouted(nb::handle self, nb::handle routed) {
    if (!logger.enabled(pyglue::logger::WARNING)) return;
    nb::object is_connected = nb::object(self.attr("topology"_n)).attr("is_connected"_n);
    pass_state p(routed);
    for (gate_view& v : p.seq) {
        p.loaded(v);
        std::vector<nb::object> qubits = qubit_objects(v);
        if (qubits.size() < 3) continue;
        if (pairwise_connected(is_connected, qubits)) continue;
        nb::list listed;
        for (const nb::object& q : qubits) listed.append(q);
        logger.warning(pyglue::format(v.type, "") + " gate on physical qubits " + pyglue::repr(listed) +
                       ", which are not pairwise connected on the device");
    }
}

/// The decomposer's own stage `stage` applied to `circuit`, or the circuit itself when the decomposer
/// has no such method (one of another class).
nb::object decomposer_stage(nb::handle decomposer, const pyglue::name& stage, nb::handle circuit) {
    nb::object method = pyglue::find_attr(decomposer, stage);
    return method.is_valid() ? method(circuit) : nb::borrow(circuit);
}

nb::object compile(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitCompiler.compile");
    // The stages make hundreds of thousands of gates and no cycles: collections between them would walk
    // every gate made so far.
    const pyglue::gc_pause bulk;
    nb::object topology = self.attr("topology"_n);
    nb::object circuit_qubits = circuit.attr("n_qubits"_n), device_qubits = topology.attr("n_qubits"_n);
    if (pyglue::greater(circuit_qubits, device_qubits))
        pyglue::raise(PyExc_ValueError, "Circuit has " + pyglue::str(circuit_qubits) + " qubits but device only has " +
                                            pyglue::str(device_qubits));
    model::check_controls(circuit);
    size_t gate_count = nb::len(nb::object(circuit.attr("gates"_n)));
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Compiling circuit with " + std::to_string(gate_count) + " gates");

    nb::object decomposer = self.attr("decomposer"_n);
    nb::object lowered = decomposer_stage(decomposer, "_lower_controlled"_n, circuit);
    nb::object mapping = self.attr("_initial_placement"_n)(lowered);
    std::string placed = "Initial placement: " + pyglue::str(mapping);
    if (logger.enabled(pyglue::logger::DEBUG)) logger.debug(placed);

    nb::object source = PyDict_Check(mapping.ptr()) ? lower_wide_gates(self, lowered, mapping) : nb::borrow(lowered);
    nb::object answer = self.attr("_route_circuit"_n)(source, mapping);
    nb::object routing = pyglue::tuple_of(answer);
    Py_ssize_t parts = PyTuple_GET_SIZE(routing.ptr());
    if (parts != 3)
        pyglue::raise(PyExc_ValueError,
                      parts > 3 ? "too many values to unpack (expected 3)"
                                : "not enough values to unpack (expected 3, got " + std::to_string(parts) + ")");
    nb::object routed = routing[0], final_mapping = routing[1], swap_count = routing[2];
    if (logger.enabled(pyglue::logger::INFO)) logger.info("Routing added " + pyglue::str(swap_count) + " SWAP gates");
    warn_unrouted(self, routed);

    nb::object compiled = decomposer.attr("decompose"_n)(routed);
    compiled = decomposer_stage(decomposer, "_lower_fully"_n, compiled);
    nb::object level = self.attr("optimization_level"_n);
    if (pyglue::greater(level, int_object(0))) {
        nb::object core = pyglue::import("korvane.core");
        nb::object optimizer = pyglue::find_attr(core, nb::str("CircuitOptimizer"));
        if (!optimizer.is_valid())
            pyglue::raise(PyExc_ImportError, "cannot import name 'CircuitOptimizer' from 'korvane.core'");
        compiled = optimizer().attr("optimize"_n)(compiled);
    }
    nb::object original_depth = self.attr("_calculate_depth"_n)(circuit);
    nb::object compiled_depth = self.attr("_calculate_depth"_n)(compiled);
    nb::dict metadata;
    metadata["topology"] = topology.attr("name"_n);
    metadata["optimization_level"] = self.attr("optimization_level"_n);
    nb::object left = decomposer_stage(decomposer, "_non_native_types"_n, compiled);
    if (!left.is(compiled) && pyglue::to_bool(left)) metadata["non_native_gates"] = left;
    return result_record.make({{"compiled_circuit", compiled},
                               {"initial_mapping", mapping},
                               {"final_mapping", final_mapping},
                               {"swap_count", swap_count},
                               {"original_depth", original_depth},
                               {"compiled_depth", compiled_depth},
                               {"gate_count_original", nb::int_(gate_count)},
                               {"gate_count_compiled", nb::int_(nb::len(nb::object(compiled.attr("gates"_n))))},
                               {"metadata", metadata}});
}

const char* const result_doc =
    "Result from circuit compilation.\n\n"
    "compiled_circuit acts on the device's qubits. Logical qubit l of the input starts on physical qubit\n"
    "initial_mapping[l] and ends on physical qubit final_mapping[l] (the routing SWAPs move it). In the\n"
    "library's qubit order (qubit 0 the most significant bit of a basis index), with E_m the embedding that\n"
    "puts logical qubit l on physical qubit m[l] and every other physical qubit in |0>:\n\n"
    "    unitary(compiled_circuit) @ E_initial == e^{i phi} E_final @ unitary(circuit)\n\n"
    "that is, the initial permutation acts on the input side and the final one on the output side. When the\n"
    "device has as many qubits as the circuit (compile_circuit's own devices), both mappings are\n"
    "permutations, and compiled_circuit equals the input renamed by initial_mapping followed by SWAPs that\n"
    "carry each logical qubit from initial_mapping[l] to final_mapping[l]:\n\n"
    "    >>> from korvane.compiler.routing_compiler import compile_circuit\n"
    "    >>> from korvane.core import GateType, UnifiedCircuit\n"
    "    >>> from korvane.verification.equivalence import EquivalenceChecker\n"
    "    >>> c = UnifiedCircuit(n_qubits=3)\n"
    "    >>> c.add_gate(GateType.H, targets=[0]); c.add_gate(GateType.CNOT, targets=[0, 2])\n"
    "    >>> c.add_gate(GateType.RY, targets=[1], parameters={\"angle\": 0.3}, controls=[2])\n"
    "    >>> r = compile_circuit(c, topology_type=\"linear\", optimization_level=0)\n"
    "    >>> m0, m1 = r.initial_mapping, r.final_mapping\n"
    "    >>> expected = UnifiedCircuit(n_qubits=r.compiled_circuit.n_qubits)\n"
    "    >>> for g in c.gates:\n"
    "    ...     expected.add_gate(g.gate_type, targets=[m0[q] for q in g.targets], parameters=g.parameters,\n"
    "    ...                       controls=[m0[q] for q in g.controls] if g.controls else None)\n"
    "    >>> on = {m0[l]: l for l in m0}  # physical qubit -> logical qubit on it\n"
    "    >>> for l, p in m1.items():\n"
    "    ...     q = next(k for k, v in on.items() if v == l)\n"
    "    ...     if q != p:\n"
    "    ...         expected.add_gate(GateType.SWAP, targets=[q, p])\n"
    "    ...         on[q], on[p] = on[p], on[q]\n"
    "    >>> bool(EquivalenceChecker().check_circuit(expected, r.compiled_circuit)[\"equivalent\"])\n"
    "    True\n\n"
    "metadata holds \"topology\" and \"optimization_level\", and \"non_native_gates\" (the gate types, in\n"
    "order of first appearance) when the compiled circuit keeps gates outside the native set or with controls.";

void define_compiler(nb::module_& m) {
    result_record = pyglue::record_builder(m, "CompilationResult")
                        .doc(result_doc)
                        .fields({{"compiled_circuit", "UnifiedCircuit"},
                                 {"initial_mapping", "Dict[int, int]"},
                                 {"final_mapping", "Dict[int, int]"},
                                 {"swap_count", "int"},
                                 {"original_depth", "int"},
                                 {"compiled_depth", "int"},
                                 {"gate_count_original", "int"},
                                 {"gate_count_compiled", "int"},
                                 {"metadata", "Dict[str, Any]"}})
                        .finish();

    pyglue::class_builder cls(m, "CircuitCompiler");
    cls.doc(
           "Compiles circuits onto a device topology: placement, SWAP routing, lowering into the native\n"
           "gate set and, above optimization level 0, one pass of the core CircuitOptimizer: levels 1, 2, 3\n"
           "and any higher level act alike, 0 and below skip it (the level also goes into the metadata).\n"
           "native_gates is a set of GateType members, or None for RX, RY, RZ and CNOT.\n\n"
           "Gates with controls are lowered into one- and two-qubit gates before placement; after routing,\n"
           "gates a rule leaves outside the native set (CZ when H is not native, the Toffoli rule's H and T)\n"
           "are lowered again through the rules that reach it. Gates no rule brings into the set stay, with a\n"
           "warning naming their types and metadata[\"non_native_gates\"] listing them.\n\n"
           "A gate on three or more qubits that lands on qubits not pairwise connected makes compile lower\n"
           "every TOFFOLI into one- and two-qubit gates before routing; such a gate still on unconnected\n"
           "qubits after routing (another type, or a Toffoli kept because CNOT is not native) is logged as a\n"
           "warning.")
        .def("__init__", {"self", "topology", {"native_gates", nb::none()}, {"optimization_level", nb::int_(2)}},
             compiler_init)
        .def("compile", {"self", "circuit"}, compile, "Compile circuit and return a CompilationResult.")
        .def("_initial_placement", {"self", "circuit"}, initial_placement,
             "Logical to physical qubits: the most interacting pair on physical 0 and a partner, every other\n"
             "logical qubit on the lowest free physical qubit.")
        .def("_find_connected_qubit", {"self", "qubit", "used"}, find_connected_qubit,
             "The first neighbour of qubit not in used, else the lowest qubit not in used, else qubit + 1.")
        .def("_route_circuit", {"self", "circuit", "initial_mapping"}, route_circuit,
             "(routed circuit, final mapping, SWAP count): SWAPs along a shortest path before every two-qubit\n"
             "gate on unconnected qubits; gates on other numbers of qubits are mapped without a query.")
        .def("_calculate_depth", {"self", "circuit"}, calculate_depth,
             "The number of unit time steps when gates on disjoint targets run at once.");
    cls.finish();

    pyglue::def(
        m, "compile_circuit",
        {"circuit",
         {"topology", nb::none()},
         {"topology_type", nb::str("all_to_all")},
         {"native_gates", nb::none()},
         {"optimization_level", nb::int_(2)}},
        [](nb::handle circuit, nb::handle topology, nb::handle topology_type, nb::handle native_gates,
           nb::handle optimization_level) {
            model::require_circuit_kind(circuit, model::circuit_kind::core, "compile_circuit");
            pyglue::expect_str(topology_type, "topology_type");
            check_native_gates(native_gates);
            pyglue::to_int_object(optimization_level, "optimization_level");
            nb::object device = nb::borrow(topology);
            if (device.is_none()) {
                nb::dict kw;
                kw["n_qubits"_n] = circuit.attr("n_qubits"_n);
                device = this_module.attr("create_topology"_n)(topology_type, **kw);
            }
            nb::object compiler = this_module.attr("CircuitCompiler"_n)(device, native_gates, optimization_level);
            return compiler.attr("compile"_n)(circuit);
        },
        "CircuitCompiler(topology, native_gates, optimization_level).compile(circuit), onto\n"
        "create_topology(topology_type, n_qubits=circuit.n_qubits) when no topology is given.");
}

}  // namespace

NB_MODULE(routing_compiler, m) {
    m.doc() = "Topology-aware compilation of core-model circuits: placement, SWAP routing and lowering.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core",
                         {{"UnifiedCircuit", core_model.circuit}, "GateType", {"Gate", core_model.gate}});
    core_model.make_gate.bind(core_model.gate);
    pyglue::import_names(m, "korvane.compiler.topology",
                         {{"DeviceTopology", core_model.topology_class}, "create_topology"});
    PyObject* topology_dict = ((PyTypeObject*) core_model.topology_class.ptr())->tp_dict;
    core_model.own_is_connected = pyglue::find_item(topology_dict, "is_connected"_n);
    core_model.own_shortest_path = pyglue::find_item(topology_dict, "shortest_path"_n);
    pyglue::import_names(m, "korvane.compiler.gate_lowering", {{"GateDecomposer", core_model.decomposer_class}});
    m.attr("logger"_n) = logger.object();
    define_compiler(m);
}
