// korvane.optimization.commutation: structural commutation tests and commutation-based reordering.
//
// can_commute answers from a fixed, ordered list of rules over gate types and qubit indices (disjoint
// qubits; the same fixed gate on one qubit; the same Pauli; diagonal gates on the same qubits; Z on a
// CNOT's control; equal CNOTs); a false answer means only that no rule allows the exchange.
// CommutationAnalyzer caches the answers for one circuit by position; commute_gates and
// reorder_commuting_gates build new circuits from exchanges the rules allow.
//
// Invariants:
// - can_commute is looked up in this module at each use (check_commutation, commute_gates, the reorder);
//   while the lookup finds this module's own function it runs natively on the circuit bridge's gate views, each gate
//   read once per call.
// - The analyzer's operations reach each other through attribute lookup on the analyzer. Its cache key is
//   (smaller, larger) of the positions as given; nothing invalidates it, so a changed circuit needs a new
//   analyzer. analyze makes n(n - 1)/2 records and cache entries: quadratic time and memory.
// - The quadratic loops (analyze, the pairwise "depth" groups) poll for Ctrl-C as they go; an interrupted
//   analyze leaves only whole cache entries, so the analyzer stays usable. A reorder or an exchange polls one
//   poller through all its stages (reading the gates, the groups, filling the result), every 10 ms: an
//   interrupted one first frees the part of the result it built.
// - Every exchange is sound for the rules: two gates trade places only when each commutes with the other
//   and with every gate it passes.
// - No operation changes the circuit it is given; results are new circuits filled through add_gate (type,
//   targets and parameters of each gate; controls and names are dropped).
#include "pyglue/pyglue.hpp"
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"
#include "native/interrupt.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using model::gate_view;
using model::pass_state;
using native::gate_kind;

// ------------------------------------------------------------ module state

struct commutation_objects {
    pyglue::kept<> circuit, gate;
    pyglue::kept<> can_commute_fn, check_commutation_fn, reason_fn;  // this module's own, to recognise no override
} core_model;

pyglue::record_type relation_record;  // CommutationRelation
pyglue::module_ref this_module;       // can_commute is looked up here at each use

using model::kind_set;
constexpr auto pauli_kinds = kind_set({gate_kind::x, gate_kind::y, gate_kind::z});
constexpr auto diagonal_kinds = kind_set({gate_kind::z, gate_kind::s, gate_kind::t, gate_kind::rz, gate_kind::cz});
// Types whose instances on one qubit always commute with each other; GPI and GPI2 only at one phase.
// Anything not listed (a future parameterised type included) is excluded: false is always safe here.
constexpr auto fixed_axis_kinds = kind_set({gate_kind::h, gate_kind::x, gate_kind::y, gate_kind::z, gate_kind::s,
                                            gate_kind::t, gate_kind::sx, gate_kind::rx, gate_kind::ry, gate_kind::rz});

bool in(const model::kind_flags& set, gate_kind k) { return set[size_t(k)]; }

// ------------------------------------------------------------------- rules

/// a.gate_type == b.gate_type; natively for core members, which compare by identity.
bool same_type(const gate_view& a, const gate_view& b) {
    if (a.k != model::other_gate_kind && b.k != model::other_gate_kind) return a.k == b.k;
    return nb::handle(a.type).equal(nb::handle(b.type));
}

bool disjoint_qubits(const gate_view& a, const gate_view& b) {
    if (a.in_mask && b.in_mask) return (a.mask & b.mask) == 0;
    if (a.native() && b.native()) {
        for (int i = 0; i < a.nt + a.nc; ++i)
            for (int j = 0; j < b.nt + b.nc; ++j)
                if (a.q[i] == b.q[j]) return false;
        return true;
    }
    nb::object s1 = model::qubit_set(a), s2 = model::qubit_set(b);
    return pyglue::to_bool(s1.attr("isdisjoint"_n)(s2));
}

/// set(a.targets) == set(b.targets).
bool same_target_set(const gate_view& a, const gate_view& b) {
    if (a.targets_native && b.targets_native) {
        auto covered = [](const gate_view& x, const gate_view& y) {
            for (int i = 0; i < x.nt; ++i) {
                bool found = false;
                for (int j = 0; j < y.nt && !found; ++j) found = x.q[i] == y.q[j];
                if (!found) return false;
            }
            return true;
        };
        return covered(a, b) && covered(b, a);
    }
    nb::set s1(nb::handle(a.targets)), s2(nb::handle(b.targets));
    return s1.equal(s2);
}

/// The "phi" of a gate when it is a plain real number, else null.
nb::object plain_phase(const gate_view& v) {
    nb::object parameters = nb::handle(v.gate).attr("parameters"_n);
    nb::object phi = parameters.attr("get"_n)("phi"_n.handle());
    return pyglue::is_real_number(phi) ? phi : nb::object();
}

/// Two gates of one type on one qubit commute: always for the fixed-axis types, for GPI and GPI2 when
/// both phases are the same plain number.
bool same_type_commutes(const gate_view& a, const gate_view& b) {
    if (in(fixed_axis_kinds, a.k)) return true;
    if (a.k != gate_kind::gpi && a.k != gate_kind::gpi2) return false;
    nb::object p1 = plain_phase(a), p2 = plain_phase(b);
    return p1.is_valid() && p2.is_valid() && p1.equal(p2);
}

/// targets[0] == other.targets[0]; IndexError as Python's when either list is empty.
bool same_first_target(const gate_view& a, const gate_view& b) {
    if (a.targets_native && b.targets_native && a.nt && b.nt) return a.q[0] == b.q[0];
    return model::first_target(a).equal(model::first_target(b));
}

/// Whether a control of `g` (or, with `with_targets`, a target of `g`) is one of `of`'s targets from position
/// `from` on. Both views loaded.
bool meets_targets(const gate_view& g, const gate_view& of, Py_ssize_t from, bool with_targets = false) {
    if (!g.has_controls && !with_targets) return false;
    if (g.native() && of.targets_native) {
        for (int i = int(from); i < of.nt; ++i)
            for (int j = with_targets ? 0 : g.nt; j < g.nt + g.nc; ++j)
                if (g.q[j] == of.q[i]) return true;
        return false;
    }
    nb::object items = pyglue::list_of(nb::handle(of.targets));
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle q = PyList_GET_ITEM(items.ptr(), i);
        if ((with_targets && pyglue::contains(g.targets, q)) || (g.has_controls && pyglue::contains(g.controls, q)))
            return true;
    }
    return false;
}

// A controlled gate acts on its controls as well: a rule holds for it only where it is proven for the
// controlled form. Diagonal gates stay diagonal under controls; two controlled powers of one operator on the
// same targets commute while no control is among those targets; a diagonal gate commutes with a (controlled)
// X on a qubit it leaves alone.
bool commutes(pass_state& p, gate_view& a, gate_view& b) {
    p.loaded(a), p.loaded(b);
    if (disjoint_qubits(a, b)) return true;
    const bool controlled = a.has_controls || b.has_controls;
    bool equal_types = same_type(a, b);
    if (equal_types && !controlled && model::target_count(a) == 1 && model::same_targets(a, b) &&
        same_type_commutes(a, b))
        return true;
    if (equal_types && in(pauli_kinds, a.k) && model::same_targets(a, b) &&
        (!controlled || (!meets_targets(a, a, 0) && !meets_targets(b, a, 0))))
        return true;
    if (in(diagonal_kinds, a.k) && in(diagonal_kinds, b.k) && same_target_set(a, b)) return true;
    if ((a.k == gate_kind::cnot && b.k == gate_kind::z) || (a.k == gate_kind::z && b.k == gate_kind::cnot)) {
        const gate_view &cnot = a.k == gate_kind::cnot ? a : b, &z = a.k == gate_kind::cnot ? b : a;
        if (same_first_target(z, cnot) &&
            (!controlled || (!meets_targets(z, cnot, 1, true) && !meets_targets(cnot, cnot, 1))))
            return true;
    }
    return a.k == gate_kind::cnot && b.k == gate_kind::cnot && model::same_targets(a, b) &&
           (!controlled || (!meets_targets(a, a, 1) && !meets_targets(b, a, 1)));
}

bool can_commute(nb::handle gate1, nb::handle gate2) {
    pass_state p;
    gate_view a = p.view(nb::borrow(gate1)), b = p.view(nb::borrow(gate2));
    return commutes(p, a, b);
}

/// can_commute as this module holds it now: natively on views while it is the module's own function.
class commute_test {
public:
    commute_test() : found_(this_module.attr("can_commute"_n)) {
        own_ = found_.ptr() == core_model.can_commute_fn.ptr();
    }
    bool operator()(pass_state& p, gate_view& a, gate_view& b) const {
        if (own_) return commutes(p, a, b);
        return pyglue::to_bool(found_(nb::handle(a.gate), nb::handle(b.gate)));
    }
    /// Whether it is this module's own function.
    bool own() const { return own_; }
    /// The answer as the function returned it (for the analyzer's cache).
    nb::object answer(pass_state& p, gate_view& a, gate_view& b) const {
        if (own_) return nb::bool_(commutes(p, a, b));
        return found_(nb::handle(a.gate), nb::handle(b.gate));
    }

private:
    nb::object found_;
    bool own_ = false;
};

// --------------------------------------------------------------- analyzer

nb::object reason(pass_state& p, gate_view& a, gate_view& b, bool commute) {
    if (!commute) return nb::borrow("Gates do not commute"_n);
    p.loaded(a), p.loaded(b);
    nb::set s1(nb::handle(a.targets)), s2(nb::handle(b.targets));
    if (pyglue::to_bool(s1.attr("isdisjoint"_n)(s2))) return nb::borrow("Disjoint qubit sets"_n);
    if (same_type(a, b)) return nb::borrow("Same gate type on same qubits"_n);
    return nb::borrow("Gates commute algebraically"_n);
}

nb::object get_commutation_reason(nb::handle, nb::handle gate1, nb::handle gate2, bool commute) {
    pass_state p;
    gate_view a = p.view(nb::borrow(gate1)), b = p.view(nb::borrow(gate2));
    return reason(p, a, b, commute);
}

void analyzer_init(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CommutationAnalyzer");
    self.attr("circuit"_n) = circuit;
    self.attr("_commutation_cache"_n) = nb::dict();
}

nb::object cache_key(int64_t i, int64_t j) { return i < j ? nb::make_tuple(i, j) : nb::make_tuple(j, i); }

nb::object gate_at(nb::handle gates, int64_t i) { return pyglue::item(gates, (Py_ssize_t) i); }

nb::object check_commutation(nb::handle self, int64_t idx1, int64_t idx2) {
    nb::object cache = self.attr("_commutation_cache"_n);
    nb::object key = cache_key(idx1, idx2);
    nb::object hit = pyglue::find_item(cache, key);
    if (hit.is_valid()) return hit;
    nb::object gates = nb::object(self.attr("circuit"_n)).attr("gates"_n);
    nb::object g1 = gate_at(gates, idx1), g2 = gate_at(gates, idx2);
    pass_state p;
    gate_view a = p.view(g1), b = p.view(g2);
    nb::object answer = commute_test().answer(p, a, b);
    cache[key] = answer;
    return answer;
}

nb::list analyze(nb::handle self) {
    nb::object circuit = self.attr("circuit"_n);
    nb::list result;
    nb::object check = self.attr("check_commutation"_n), why = self.attr("_get_commutation_reason"_n);
    if (pyglue::is_own_method(check, self, core_model.check_commutation_fn) &&
        pyglue::is_own_method(why, self, core_model.reason_fn)) {
        // The same answers, cache entries and records as one check_commutation and one reason per pair,
        // without a Python call per pair.
        pass_state p(circuit);
        commute_test test;
        nb::object cache = self.attr("_commutation_cache"_n);
        native::interrupt_poller interrupts;
        size_t n = p.seq.size();
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                interrupts.poll();
                nb::object key = nb::make_tuple(i, j);
                nb::object answer = pyglue::find_item(cache, key);
                if (!answer.is_valid()) {
                    answer = test.answer(p, p.seq[i], p.seq[j]);
                    cache[key] = answer;
                }
                nb::object text = reason(p, p.seq[i], p.seq[j], pyglue::to_bool(answer));
                result.append(relation_record.make({nb::int_(i), nb::int_(j), answer, text}));
            }
        return result;
    }
    nb::object gates = pyglue::list_of(nb::object(circuit.attr("gates"_n)));
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    native::interrupt_poller interrupts;
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            interrupts.poll();
            nb::object answer = check(nb::int_(i), nb::int_(j));
            nb::handle g1 = PyList_GET_ITEM(gates.ptr(), i), g2 = PyList_GET_ITEM(gates.ptr(), j);
            nb::object text = why(g1, g2, answer);
            result.append(relation_record.make({nb::int_(i), nb::int_(j), answer, text}));
        }
    return result;
}

nb::list find_commuting_window(nb::handle self, int64_t gate_idx, nb::str direction) {
    nb::object gates = nb::object(self.attr("circuit"_n)).attr("gates"_n);
    int64_t n = (int64_t) nb::len(gates);
    nb::object check = self.attr("check_commutation"_n);
    nb::list out;
    if (direction.equal("forward"_n.handle())) {
        for (int64_t i = gate_idx + 1; i < n; ++i) {
            if (!pyglue::to_bool(check(nb::int_(gate_idx), nb::int_(i)))) break;
            out.append(nb::int_(i));
        }
    } else {
        for (int64_t i = gate_idx - 1; i >= 0; --i) {
            if (!pyglue::to_bool(check(nb::int_(i), nb::int_(gate_idx)))) break;
            out.append(nb::int_(i));
        }
    }
    return out;
}

void define_analyzer(nb::module_& m) {
    relation_record =
        pyglue::record_builder(m, "CommutationRelation")
            .doc("Whether the gates at two positions of a circuit commute, and why.")
            .fields({{"gate1_idx", "int"}, {"gate2_idx", "int"}, {"commute", "bool"}, {"reason", "str", nb::str("")}})
            .finish();

    pyglue::class_builder cls(m, "CommutationAnalyzer");
    cls.doc(
           "Commutation answers for the gates of one circuit by position, cached under (smaller, larger)\n"
           "position. The cache is never invalidated: a changed circuit needs a new analyzer. analyze is\n"
           "quadratic in time and cache memory (n(n - 1)/2 records and entries for n gates).")
        .def("__init__", {"self", "circuit"}, analyzer_init)
        .def("analyze", {"self"}, analyze, "A CommutationRelation for every pair of positions i < j, by i then j.")
        .def("check_commutation", {"self", "idx1", "idx2"}, check_commutation,
             "can_commute of the gates at two positions (list indexing), from the cache when asked before.")
        .def("find_commuting_window", {"self", "gate_idx", {"direction", nb::str("forward")}}, find_commuting_window,
             "The positions beside gate_idx that commute with it, nearest first, up to the first that does\n"
             "not; \"forward\" scans forward, any other direction backward.")
        .def("_get_commutation_reason", {"self", "gate1", "gate2", "commutes"}, get_commutation_reason,
             "The reason text for a pair whose answer is commutes.");
    nb::object analyzer = cls.finish();
    PyObject* dict = ((PyTypeObject*) analyzer.ptr())->tp_dict;
    core_model.check_commutation_fn = pyglue::find_item(dict, "check_commutation"_n);
    core_model.reason_fn = pyglue::find_item(dict, "_get_commutation_reason"_n);
}

// ------------------------------------------------------------- reordering

nb::object filled(nb::handle circuit, pass_state& p, const std::vector<size_t>& order,
                  native::interrupt_poller& interrupts) {
    model::pass_result add(core_model.circuit, circuit.attr("n_qubits"_n));
    const nb::object& result = add.circuit();
    for (size_t k = 0; k < order.size(); ++k) {
        interrupts.tick();
        add.add_copy_of(p.loaded(p.seq[order[k]]));
    }
    return result;
}

nb::object commute_gates(nb::handle circuit, int64_t idx1, int64_t idx2) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "commute_gates");
    native::interrupt_poller interrupts = native::interrupt_poller::building();
    pass_state p(circuit);
    size_t n = p.seq.size();
    size_t a = model::list_position(idx1, n), b = model::list_position(idx2, n);
    commute_test test;
    auto refuse = [&] {
        pyglue::raise(PyExc_ValueError,
                      "Gates at indices " + std::to_string(idx1) + " and " + std::to_string(idx2) + " do not commute");
    };
    if (!test(p, p.seq[a], p.seq[b])) refuse();
    // Each gate must also commute with every gate it passes.
    size_t lo = std::min(a, b), hi = std::max(a, b);
    for (size_t k = lo + 1; k < hi; ++k) {
        interrupts.tick();
        if (!test(p, p.seq[a], p.seq[k]) || !test(p, p.seq[k], p.seq[b])) refuse();
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::swap(order[a], order[b]);
    return filled(circuit, p, order, interrupts);
}

/// The greedy groups of the "depth" goal, gate against gate: each round takes, in order, every remaining gate
/// that commutes with every remaining gate before it. Quadratic; for can_commute replacements and gates that
/// views do not hold natively.
std::vector<size_t> groups_pairwise(pass_state& p, const commute_test& test, native::interrupt_poller& interrupts) {
    const size_t n = p.seq.size();
    std::vector<size_t> order;
    order.reserve(n);
    std::vector<bool> processed(n, false);
    std::vector<size_t> group, passed;  // members; unprocessed gates a later member would overtake
    for (size_t i = 0; i < n; ++i) {
        if (processed[i]) continue;
        group.assign(1, i);
        passed.clear();
        for (size_t j = i + 1; j < n; ++j) {
            if (processed[j]) continue;
            interrupts.poll();
            bool joins = true;
            for (size_t k : group)
                if (!(joins = test(p, p.seq[j], p.seq[k]))) break;
            if (joins)
                for (size_t k : passed)
                    if (!(joins = test(p, p.seq[j], p.seq[k]))) break;
            (joins ? group : passed).push_back(j);
        }
        for (size_t k : group) {
            order.push_back(k);
            processed[k] = true;
        }
    }
    return order;
}

/// Whether the rules can be asked about any pair of these gates natively, with no Python call that could
/// fail: core types, qubits held natively, a target on every Z and CNOT (rule 5 reads it) and a plain dict
/// of parameters on every GPI and GPI2 (rule 2 reads their phase).
bool natively_comparable(pass_state& p, native::interrupt_poller& interrupts) {
    for (size_t i = 0; i < p.seq.size(); ++i) {
        interrupts.tick();
        gate_view& v = p.loaded(p.seq[i]);
        if (v.k == model::other_gate_kind || !v.native()) return false;
        if ((v.k == gate_kind::z || v.k == gate_kind::cnot) && v.nt == 0) return false;
        if ((v.k == gate_kind::gpi || v.k == gate_kind::gpi2) &&
            !PyDict_CheckExact(nb::object(nb::handle(v.gate).attr("parameters"_n)).ptr()))
            return false;
    }
    return true;
}

/// The same groups as groups_pairwise, from each gate's round: a gate is taken in the round after the last
/// round of the earlier gates it does not commute with (gates on disjoint qubits always commute), so only
/// earlier gates on its own qubits are asked. The rules read a gate's kind, targets and controls (and the
/// phase of GPI and GPI2), so earlier gates that agree in those give one answer: each qubit keeps one entry
/// per such signature with its latest round, and a gate asks the entries of its qubits from the latest round
/// down until one does not commute or none could raise its round. Near linear in practice.
std::vector<size_t> groups_by_round(pass_state& p, native::interrupt_poller& interrupts) {
    const size_t n = p.seq.size();
    struct signature {
        std::array<int32_t, model::view_inline_qubits + 1> words{};  // kind and counts, then the qubits
        bool operator==(const signature&) const = default;
    };
    struct signature_hash {
        size_t operator()(const signature& s) const {
            uint64_t h = 1469598103934665603ull;
            for (int32_t w : s.words) h = (h ^ uint32_t(w)) * 1099511628211ull;
            return size_t(h);
        }
    };
    struct known {
        size_t first;  // a gate of this signature
        size_t round;  // the latest round of its gates
    };
    std::unordered_map<signature, uint32_t, signature_hash> ids;
    std::vector<known> signatures;
    std::unordered_map<int32_t, uint32_t> slot_of;                               // qubit -> its entries
    std::vector<std::set<std::pair<size_t, uint32_t>, std::greater<>>> entries;  // (round, signature), latest first
    std::vector<size_t> round(n);
    std::vector<uint32_t> slots;
    size_t rounds = 0;
    for (size_t j = 0; j < n; ++j) {
        interrupts.tick();
        gate_view& v = p.seq[j];
        slots.clear();
        for (int i = 0; i < v.nt + v.nc; ++i) {
            auto [at, added] = slot_of.try_emplace(v.q[i], uint32_t(entries.size()));
            if (added) entries.emplace_back();
            if (std::find(slots.begin(), slots.end(), at->second) == slots.end()) slots.push_back(at->second);
        }
        size_t last = 0;
        for (uint32_t slot : slots)
            for (const auto& [r, id] : entries[slot]) {
                if (r <= last) break;
                if (!commutes(p, v, p.seq[signatures[id].first])) {
                    last = r;
                    break;
                }
            }
        round[j] = last + 1;
        rounds = std::max(rounds, round[j]);
        uint32_t id;
        if (v.k == gate_kind::gpi || v.k == gate_kind::gpi2) {
            id = uint32_t(signatures.size());  // the phase takes part: a signature of its own
            signatures.push_back({j, 0});
        } else {
            signature key;
            key.words[0] = int32_t(v.k) | v.nt << 16 | v.nc << 24;
            std::copy(v.q.begin(), v.q.begin() + v.nt + v.nc, key.words.begin() + 1);
            auto [at, added] = ids.try_emplace(key, uint32_t(signatures.size()));
            if (added) signatures.push_back({j, 0});
            id = at->second;
        }
        known& s = signatures[id];
        if (round[j] <= s.round) continue;
        for (uint32_t slot : slots) {
            if (s.round) entries[slot].erase({s.round, id});
            entries[slot].insert({round[j], id});
        }
        s.round = round[j];
    }
    // Rounds in order, each in circuit order.
    std::vector<size_t> start(rounds + 2, 0), order(n);
    for (size_t j = 0; j < n; ++j) ++start[round[j] + 1];
    for (size_t r = 1; r <= rounds + 1; ++r) start[r] += start[r - 1];
    for (size_t j = 0; j < n; ++j) order[start[round[j]]++] = j;
    return order;
}

nb::object reorder_commuting_gates(nb::handle circuit, nb::str optimize_for) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "reorder_commuting_gates");
    native::interrupt_poller interrupts = native::interrupt_poller::building();
    pass_state p(circuit);
    size_t n = p.seq.size();
    std::vector<size_t> order;
    if (!optimize_for.equal("depth"_n.handle())) {
        order.reserve(n);
        for (size_t i = 0; i < n; ++i) order.push_back(i);
        return filled(circuit, p, order, interrupts);
    }
    commute_test test;
    order = test.own() && natively_comparable(p, interrupts) ? groups_by_round(p, interrupts)
                                                             : groups_pairwise(p, test, interrupts);
    return filled(circuit, p, order, interrupts);
}

void define_functions(nb::module_& m) {
    core_model.can_commute_fn =
        pyglue::def(m, "can_commute", {"gate1", "gate2"}, can_commute,
                    "Whether a structural rule lets the two gates change places: disjoint qubits; the same H, X,\n"
                    "Y, Z, S, T, SX, RX, RY or RZ (or GPI, GPI2 at one plain phase) on one qubit, none controlled;\n"
                    "the same Pauli on the same targets; diagonal gates on the same qubits; Z on a CNOT's control;\n"
                    "equal CNOTs. False means no rule applies.");
    pyglue::def(m, "commute_gates", {"circuit", "idx1", "idx2"}, commute_gates,
                "A new circuit with the gates at idx1 and idx2 exchanged. ValueError when they do not commute,\n"
                "or when either does not commute with a gate between them.");
    pyglue::def(m, "reorder_commuting_gates", {"circuit", {"optimize_for", nb::str("depth")}}, reorder_commuting_gates,
                "A new circuit with the gates regrouped. \"depth\" builds greedy groups of gates that commute\n"
                "with every member and with every gate they move ahead of; any other goal keeps the order.");
}

}  // namespace

NB_MODULE(commutation, m) {
    m.doc() = "Commutation analysis and commutation-based reordering for core-model circuits.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core",
                         {{"UnifiedCircuit", core_model.circuit}, {"Gate", core_model.gate}, "GateType"});
    define_analyzer(m);
    define_functions(m);
}
