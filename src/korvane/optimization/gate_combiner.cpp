// korvane.optimization.gate_combiner: finding and applying gate fusions on core circuits.
//
// GateFuser scans a circuit's gate list once from the front for inverse pairs (two adjacent equal
// self-inverse gates), rotation runs (RX, RY or RZ of one axis on one qubit) and single-qubit runs, each
// reported as a FusionOpportunity naming a stretch of the list; apply_fusions rebuilds the circuit with
// every rotation run summed into one rotation and every inverse pair removed.
//
// Invariants:
// - No operation changes the circuit it is given; a result is a new UnifiedCircuit filled through its
//   add_gate, or the fuser's circuit itself when there is nothing to apply.
// - The scan reaches the three finders, and apply_fusions reaches the scan and _create_fused_gate, through
//   attribute lookup. With the module's own finders the scan runs natively on one snapshot, each gate read
//   once through the circuit bridge's gate views; a run jumps from one gate touching its qubit to the next through a
//   per-qubit position index, so finding is linear in the number of gates. Without the index (qubits that are
//   not plain ints) or with an overridden finder the scan may be quadratic. Every scan polls for Ctrl-C, one
//   poller from its snapshot on (reading the gates, building the index, each run), every 10 ms.
// - A gate with controls joins no run: it stops runs on its qubits. Two adjacent equal self-inverse gates
//   with equal controls are an inverse pair (the controlled identity); gates that differ in controls never are.
// - Only one-axis rotation runs whose angles are plain real numbers and inverse pairs change the circuit. A
//   run of other single-qubit gates has no single replacement in the gate vocabulary, so its record is not
//   applied and its gates stay where they are.
// - Angle sums go through Python's number protocol from the int 0 (angles 1 and 2 give 3).
#include "pyglue/pyglue.hpp"
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"
#include "pyglue/numbers.hpp"
#include "native/interrupt.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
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

struct fuser_objects {
    pyglue::kept<> circuit, gate;
    pyglue::kept<> find_single_fn, find_rotation_fn, find_inverse_fn, create_fused_gate_fn;  // own methods
} core_model;

pyglue::record_type opportunity_record;  // FusionOpportunity
pyglue::module_ref this_module;          // GateFuser is looked up here at call time

using model::is_rotation_kind;

bool self_inverse(gate_kind k) {
    return k == gate_kind::x || k == gate_kind::y || k == gate_kind::z || k == gate_kind::h || k == gate_kind::cnot ||
           k == gate_kind::swap;
}

// ---------------------------------------------------------------- finders

/// One scan's gates: the views, and (once every gate is read and all qubits are plain ints) the positions
/// of the gates touching each qubit, ascending.
class scan_state {
public:
    explicit scan_state(nb::handle circuit) : p(circuit) {}

    native::interrupt_poller interrupts = native::interrupt_poller::building();  // started before the snapshot
    pass_state p;

    size_t size() const { return p.seq.size(); }
    gate_view& at(size_t i) { return p.loaded(p.seq[i]); }

    /// The positions after `from` of the gates touching `qubit`, or null when the index cannot serve.
    const std::vector<uint32_t>* touching(nb::handle qubit) {
        std::optional<int32_t> q = model::native_qubit(qubit);
        if (!q || !indexed()) return nullptr;
        auto it = index_.find(*q);
        return it == index_.end() ? &empty_ : &it->second;
    }

private:
    bool indexed() {
        if (state_ == index_state::unknown) {
            state_ = index_state::usable;
            for (size_t i = 0; i < size(); ++i) {
                interrupts.tick();
                gate_view& v = at(i);
                if (!v.native()) {
                    state_ = index_state::unusable;
                    index_.clear();
                    break;
                }
                for (int k = 0; k < v.nt + v.nc; ++k) {
                    std::vector<uint32_t>& list = index_[v.q[k]];
                    if (list.empty() || list.back() != (uint32_t) i) list.push_back((uint32_t) i);
                }
            }
        }
        return state_ == index_state::usable;
    }

    enum class index_state { unknown, usable, unusable } state_ = index_state::unknown;
    std::unordered_map<int32_t, std::vector<uint32_t>> index_;
    const std::vector<uint32_t> empty_;
};

nb::object make_record(size_t start, size_t end, nb::handle gate_types, nb::handle qubits, const std::string& text,
                       size_t savings) {
    return opportunity_record.make(
        {nb::int_(start), nb::int_(end), gate_types, qubits, nb::str(text.data(), text.size()), nb::int_(savings)});
}

nb::list single(nb::handle qubit) {
    nb::list out;
    out.append(qubit);
    return out;
}

/// The members of a run headed at `start` on `qubit`: later gates for which `member` holds, up to the
/// first other gate that touches the qubit (through targets or controls). Gates on other qubits are
/// passed over.
template <typename Member>
std::vector<size_t> run_members(scan_state& s, size_t start, nb::handle qubit, Member member) {
    std::vector<size_t> members{start};
    if (const std::vector<uint32_t>* positions = s.touching(qubit)) {
        auto it = std::upper_bound(positions->begin(), positions->end(), (uint32_t) start);
        for (; it != positions->end(); ++it) {
            s.interrupts.tick();
            if (!member(s.at(*it))) break;
            members.push_back(*it);
        }
        return members;
    }
    for (size_t i = start + 1; i < s.size(); ++i) {
        s.interrupts.poll();
        gate_view& v = s.at(i);
        if (member(v))
            members.push_back(i);
        else if (model::touches(v, qubit))
            break;
    }
    return members;
}

nb::object find_inverse_pair(scan_state& s, size_t start) {
    if (start + 1 >= s.size()) return nb::none();
    gate_view &a = s.at(start), &b = s.at(start + 1);
    if (!self_inverse(a.k) || a.k != b.k || !model::same_targets(a, b) || !model::same_controls(a, b))
        return nb::none();
    nb::list types;
    types.append(nb::handle(a.type));
    types.append(nb::handle(b.type));
    return make_record(start, start + 1, types, nb::handle(a.targets), "Cancel inverse gates", 2);
}

nb::object find_rotation_sequence(scan_state& s, size_t start) {
    if (start >= s.size()) return nb::none();
    gate_view& head = s.at(start);
    // A rotation without targets is no rotation here: it heads no run.
    if (!is_rotation_kind(head.k) || head.has_controls || model::target_count(head) == 0) return nb::none();
    nb::object qubit = model::first_target(head);
    gate_kind k = head.k;
    std::vector<size_t> members = run_members(s, start, qubit, [&](gate_view& v) {
        return v.k == k && !v.has_controls && model::single_target_is(v, qubit);
    });
    if (members.size() < 2) return nb::none();
    nb::list types;
    for (size_t i = 0; i < members.size(); ++i) {
        s.interrupts.tick();
        types.append(nb::handle(head.type));
    }
    std::string text = "Combine " + std::to_string(members.size()) + " " + pyglue::format(head.type, "") + " rotations";
    return make_record(start, members.back(), types, single(qubit), text, members.size() - 1);
}

nb::object find_single_qubit_sequence(scan_state& s, size_t start) {
    if (start >= s.size()) return nb::none();
    gate_view& head = s.at(start);
    if (head.has_controls || model::target_count(head) != 1) return nb::none();
    nb::object qubit = model::first_target(head);
    std::vector<size_t> members = run_members(
        s, start, qubit, [&](gate_view& v) { return !v.has_controls && model::single_target_is(v, qubit); });
    if (members.size() < 2) return nb::none();
    nb::list types;
    for (size_t i : members) {
        s.interrupts.tick();
        types.append(nb::handle(s.at(i).type));
    }
    std::string text = "Fuse " + std::to_string(members.size()) + " single-qubit gates";
    return make_record(start, members.back(), types, single(qubit), text, members.size() - 1);
}

/// A finder called on its own: a negative start names no stretch the scan could begin at.
template <nb::object (*finder)(scan_state&, size_t)>
nb::object call_finder(nb::handle self, int64_t start_idx) {
    if (start_idx < 0) return nb::none();
    scan_state s(self.attr("circuit"_n));
    return finder(s, (size_t) start_idx);
}

bool finds_own(nb::handle self, const pyglue::name& name, nb::handle own) {
    return pyglue::is_own_method(self.attr(name), self, own);
}

nb::list find_fusion_opportunities(nb::handle self) {
    nb::list result;
    if (finds_own(self, "_find_inverse_pair"_n, core_model.find_inverse_fn) &&
        finds_own(self, "_find_rotation_sequence"_n, core_model.find_rotation_fn) &&
        finds_own(self, "_find_single_qubit_sequence"_n, core_model.find_single_fn)) {
        scan_state s(self.attr("circuit"_n));
        size_t i = 0;
        while (i < s.size()) {
            s.interrupts.poll();
            nb::object r = find_inverse_pair(s, i);
            if (r.is_none()) r = find_rotation_sequence(s, i);
            if (r.is_none()) r = find_single_qubit_sequence(s, i);
            if (r.is_none()) {
                ++i;
                continue;
            }
            result.append(r);
            i = (size_t) pyglue::to_int(r.attr("end_idx"_n), "end_idx") + 1;
        }
        return result;
    }
    // Some finder is overridden: the scan of record, one finder call at a time.
    nb::object gates = nb::object(self.attr("circuit"_n)).attr("gates"_n);
    native::interrupt_poller interrupts;
    int64_t i = 0;
    while (i < (int64_t) nb::len(gates)) {
        interrupts.poll();
        nb::object r;
        for (const pyglue::name* finder :
             {&"_find_inverse_pair"_n, &"_find_rotation_sequence"_n, &"_find_single_qubit_sequence"_n}) {
            r = self.attr(*finder)(nb::int_(i));
            if (!r.is_none()) break;
        }
        if (r.is_none()) {
            ++i;
            continue;
        }
        result.append(r);
        i = pyglue::to_int(r.attr("end_idx"_n), "end_idx") + 1;
    }
    return result;
}

// ------------------------------------------------------------ application

/// A record read against the circuit: its stretch and its members (positions of the gates in the stretch
/// that act on one of its qubits).
struct record_view {
    nb::object record;
    int64_t start = 0;
    std::vector<size_t> members;
};

/// Reads and checks a record: 0 <= start_idx <= end_idx < number of gates, the gate at start_idx a member.
record_view read_record(pass_state& p, nb::handle record) {
    record_view r;
    r.record = nb::borrow(record);
    r.start = pyglue::to_int(record.attr("start_idx"_n), "start_idx");
    int64_t end = pyglue::to_int(record.attr("end_idx"_n), "end_idx");
    int64_t n = (int64_t) p.seq.size();
    if (r.start < 0 || r.start > end || end >= n)
        pyglue::raise(PyExc_ValueError, "Fusion opportunity " + pyglue::repr(record) +
                                            " does not name a stretch of the circuit's " + std::to_string(n) +
                                            " gates");
    nb::object qubits = pyglue::list_of(nb::object(record.attr("qubits"_n)));
    for (int64_t i = r.start; i <= end; ++i) {
        gate_view& v = p.loaded(p.seq[(size_t) i]);
        for (nb::handle q : qubits)
            if (model::touches(v, q)) {
                r.members.push_back((size_t) i);
                break;
            }
    }
    if (r.members.empty() || (int64_t) r.members.front() != r.start)
        pyglue::raise(PyExc_ValueError, "Fusion opportunity " + pyglue::repr(record) +
                                            ": the gate at start_idx acts on none of its qubits");
    return r;
}

/// What a record becomes.
enum class fusion : uint8_t { rotation, cancel, none };

/// The summed angle of a one-axis rotation run whose angles are all plain real numbers, else null.
nb::object rotation_sum(pass_state& p, const record_view& r) {
    gate_view& first = p.seq[r.members.front()];
    if (!is_rotation_kind(p.kind_of(first))) return {};
    nb::object total = nb::int_(0);
    for (size_t i : r.members) {
        gate_view& v = p.seq[i];
        if (p.kind_of(v) != first.k || v.has_controls) return {};
        nb::object angle = model::angle_of(nb::handle(v.gate).attr("parameters"_n));
        if (!angle.is_valid()) continue;
        if (!pyglue::is_real_number(angle)) return {};
        total = pyglue::add(total, angle);
    }
    return total;
}

fusion classify(pass_state& p, const record_view& r, nb::object& sum) {
    sum = rotation_sum(p, r);
    if (sum.is_valid()) return fusion::rotation;
    if (!nb::object(r.record.attr("description"_n)).equal("Cancel inverse gates"_n.handle())) return fusion::none;
    // Gates that differ in controls are no inverse pair.
    for (size_t i : r.members)
        if (!model::same_controls(p.seq[i], p.seq[r.members.front()])) return fusion::none;
    return fusion::cancel;
}

nb::dict angle_parameters(nb::handle sum) {
    nb::dict parameters;
    parameters["angle"_n] = sum;
    return parameters;
}

nb::object create_fused_gate(nb::handle self, nb::handle opportunity) {
    pass_state p(self.attr("circuit"_n));
    record_view r = read_record(p, opportunity);
    nb::object sum;
    switch (classify(p, r, sum)) {
        case fusion::rotation: {
            gate_view& first = p.seq[r.members.front()];
            nb::dict kw;
            kw["gate_type"_n] = nb::handle(first.type);
            kw["targets"_n] = nb::handle(first.targets);
            kw["parameters"_n] = angle_parameters(sum);
            return core_model.gate(**kw);
        }
        case fusion::cancel:
            return nb::none();
        case fusion::none:
            break;
    }
    pyglue::raise(PyExc_ValueError, "Cannot fuse " + pyglue::repr(opportunity.attr("description"_n)) +
                                        ": its gates form neither a one-axis rotation run with real angles "
                                        "nor an inverse pair, and no single gate replaces them");
}

nb::object apply_fusions(nb::handle self, nb::handle opportunities) {
    nb::object given =
        opportunities.is_none() ? nb::object(self.attr("find_fusion_opportunities"_n)()) : nb::borrow(opportunities);
    nb::object records = pyglue::list_of(given);
    nb::object circuit = self.attr("circuit"_n);
    if (PyList_GET_SIZE(records.ptr()) == 0) return circuit;

    model::pass_result add(core_model.circuit, circuit.attr("n_qubits"_n));
    const nb::object& result = add.circuit();
    pass_state p(circuit);
    size_t n = p.seq.size();

    // Every record is checked before anything is built.
    std::vector<record_view> sorted;
    for (nb::handle record : records) sorted.push_back(read_record(p, record));
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const record_view& a, const record_view& b) { return a.start > b.start; });

    nb::object fuse_fn = self.attr("_create_fused_gate"_n);
    bool own = pyglue::is_own_method(fuse_fn, self, core_model.create_fused_gate_fn);
    struct applied {
        const record_view* record;
        fusion kind;
        nb::object sum;
    };
    std::vector<bool> fused(n, false);
    std::unordered_map<int64_t, applied> first_at;  // the first applicable record per start, in sorted order
    for (const record_view& r : sorted) {
        applied a{&r, fusion::rotation, {}};
        // A record the module's own fusion cannot replace is left out, so its gates stay in place;
        // an override is called for every record.
        if (own && (a.kind = classify(p, r, a.sum)) == fusion::none) continue;
        for (size_t i : r.members) fused[i] = true;
        first_at.emplace(r.start, std::move(a));
    }

    for (size_t i = 0; i < n; ++i) {
        gate_view& v = p.loaded(p.seq[i]);
        if (!fused[i]) {
            add.add_copy_of(v);
            continue;
        }
        auto it = first_at.find((int64_t) i);
        if (it == first_at.end()) continue;  // a member of a record applied at its start
        const applied& a = it->second;
        if (!own) {
            nb::object g = fuse_fn(a.record->record);
            if (!g.is_none()) add.add_copy_of(g);
        } else if (a.kind == fusion::rotation) {
            gate_view& first = p.seq[a.record->members.front()];
            add.add(first.type, first.targets, angle_parameters(a.sum));
        }
    }
    return result;
}

void define_fuser(nb::module_& m) {
    opportunity_record = pyglue::record_builder(m, "FusionOpportunity")
                             .doc("A stretch of a circuit's gate list whose member gates may be fused.")
                             .fields({{"start_idx", "int"},
                                      {"end_idx", "int"},
                                      {"gate_types", "list[GateType]"},
                                      {"qubits", "list[int]"},
                                      {"description", "str"},
                                      {"savings", "int"}})
                             .finish();

    pyglue::class_builder cls(m, "GateFuser");
    cls.doc(
           "Finds and applies gate fusions on one circuit: inverse pairs, one-axis rotation runs and\n"
           "single-qubit runs. Only rotation runs with real angles and inverse pairs change the circuit;\n"
           "single-qubit runs of other gates have no single replacement gate and stay as they are. Only\n"
           "lists made by find_fusion_opportunities are guaranteed to preserve the circuit's effect.")
        .def("__init__", {"self", "circuit"},
             [](nb::handle self, nb::handle circuit) {
                 model::require_circuit_kind(circuit, model::circuit_kind::core, "GateFuser");
                 self.attr("circuit"_n) = circuit;
             })
        .def("find_fusion_opportunities", {"self"}, find_fusion_opportunities,
             "The opportunities of the circuit, by ascending start, with disjoint stretches; at each index an\n"
             "inverse pair wins over a rotation run, which wins over a single-qubit run.")
        .def("apply_fusions", {"self", {"opportunities", nb::none()}}, apply_fusions,
             "A new circuit with the records applied (all found ones when None), or circuit itself for an\n"
             "empty list. Records are checked first (ValueError naming one outside the circuit or whose\n"
             "start gate is no member); a record that cannot be fused leaves its gates in place.")
        .def("_find_single_qubit_sequence", {"self", "start_idx"}, call_finder<find_single_qubit_sequence>,
             "A run of two or more single-target gates on the start gate's qubit, or None.")
        .def("_find_rotation_sequence", {"self", "start_idx"}, call_finder<find_rotation_sequence>,
             "A run of two or more rotations of the start gate's axis on its first target, or None.")
        .def("_find_inverse_pair", {"self", "start_idx"}, call_finder<find_inverse_pair>,
             "The start gate and the next as an inverse pair (same self-inverse type and targets), or None.")
        .def("_create_fused_gate", {"self", "opportunity"}, create_fused_gate,
             "The rotation by the summed angle for a one-axis rotation run, None for \"Cancel inverse\n"
             "gates\"; ValueError naming the description for anything else.");
    nb::object fuser = cls.finish();
    PyObject* dict = ((PyTypeObject*) fuser.ptr())->tp_dict;
    core_model.find_single_fn = pyglue::find_item(dict, "_find_single_qubit_sequence"_n);
    core_model.find_rotation_fn = pyglue::find_item(dict, "_find_rotation_sequence"_n);
    core_model.find_inverse_fn = pyglue::find_item(dict, "_find_inverse_pair"_n);
    core_model.create_fused_gate_fn = pyglue::find_item(dict, "_create_fused_gate"_n);
}

// ------------------------------------------------------- module functions

template <bool rotations>
nb::object fuse_kind(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core,
                                rotations ? "fuse_rotation_gates" : "fuse_single_qubit_gates");
    nb::object fuser = this_module.attr("GateFuser"_n)(circuit);
    nb::list kept;
    for (nb::handle record : nb::object(fuser.attr("find_fusion_opportunities"_n)())) {
        nb::object text = record.attr("description"_n);
        bool keep = rotations ? pyglue::contains(text.attr("lower"_n)(), "rotation"_n)
                              : pyglue::contains(text, "single-qubit"_n);
        if (keep) kept.append(record);
    }
    return fuser.attr("apply_fusions"_n)(kept);
}

void define_functions(nb::module_& m) {
    pyglue::def(m, "fuse_single_qubit_gates", {"circuit"}, fuse_kind<false>,
                "The circuit with its single-qubit-run records applied, or circuit itself when it has none.\n"
                "Such runs have no single replacement gate, so the result holds the same gates.");
    pyglue::def(m, "fuse_rotation_gates", {"circuit"}, fuse_kind<true>,
                "The circuit with its rotation runs summed into single rotations, or circuit itself when it\n"
                "has none.");
    pyglue::def(
        m, "identify_fusion_opportunities", {"circuit"},
        [](nb::handle circuit) {
            model::require_circuit_kind(circuit, model::circuit_kind::core, "identify_fusion_opportunities");
            return this_module.attr("GateFuser"_n)(circuit).attr("find_fusion_opportunities"_n)();
        },
        "GateFuser(circuit).find_fusion_opportunities().");
}

}  // namespace

NB_MODULE(gate_combiner, m) {
    m.doc() = "Gate fusion for core-model circuits: inverse-pair cancellation and rotation-run merging.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core",
                         {{"UnifiedCircuit", core_model.circuit}, {"Gate", core_model.gate}, "GateType"});
    define_fuser(m);
    define_functions(m);
}
