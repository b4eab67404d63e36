// korvane.ml.ionq_native_lowering: lowering of IonQ JSON circuits to the native gates GPI, GPI2 and MS.
//
// IonQNativeLowering lowers each standard gate of an IonQ JSON circuit by a fixed rule, merges adjacent
// rotation pairs, and keeps cumulative statistics; the v4.1 pipeline adds SWAP relabelling and per-qubit
// rotation merging. Conventions (radians): GPI(p) = [[0, e^-ip], [e^ip, 0]], GPI2(p) = (1/sqrt2)[[1, -i e^-ip],
// [-i e^ip, 1]], MS(t) = exp(-i t/2 X(x)X); the fully entangling MS has "angle" pi/2. Every rule's sequence
// equals its gate up to global phase.
//
// Invariants:
// - Rules, passes and hooks are reached through attribute lookup on the instance, so a subclass or patch
//   replaces them; the lookup is made once per call of the method that uses them, and a method found to be
//   this module's own runs natively, without a record or a Python call per gate.
// - Two rotations are merged only when their product is exact: GPI(a), GPI(b) cancel when a = b (mod pi);
//   GPI2(a), GPI2(b) cancel when b = a + pi and make GPI(a) when b = a (mod 2 pi), within 1e-6, wrap-aware.
//   No single gate is dropped for its phase. Gates that name no "target" never merge.
// - A circuit that declares "qubits" as an int has every int qubit of its gates checked against it (ValueError)
//   as the gate is lowered. A gate the module's own rules lower is refused (ValueError) when it holds a
//   truthy "controls" entry, which they would drop.
// - Inputs (circuits, gate lists, gate dictionaries) are never modified. Rules and merges build new
//   dictionaries; gates passed through are the caller's own objects.
// - Statistics are instance attributes, written only after a compilation has succeeded.
// - The clock is `time.time`, read through the time module at each use.
// - Everything runs with the GIL held: the work is building Python dictionaries.
#include "native/gates.hpp"
#include "pyglue/pyglue.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using native::gate_kind;
constexpr gate_kind other = gate_kind::count;  // any name that is no core gate's IonQ name

// ------------------------------------------------------------ module state

constexpr double tolerance = 1e-6;

/// Made at import: numpy's pi, the MS dictionary's shared values, default qubits, and the modules read later.
struct constants_t {
    double pi = 0.0;
    pyglue::kept<> zero, half_pi, int_zero, int_one;
    pyglue::kept<> numpy;
} consts;

pyglue::logger module_log("korvane.ml.ionq_native_lowering");
pyglue::module_ref this_module;

/// A method that a subclass or patch may replace. `own` is this module's function (set once the class is
/// made), so a lookup that finds it bound to the instance runs natively.
struct method {
    constexpr explicit method(const char* text) : name(text) {}
    pyglue::name name;
    PyObject* own = nullptr;

    /// The method as the instance finds it now; a null object when that is this module's own.
    nb::object find(nb::handle self) const {
        nb::object found = self.attr(name);
        if (pyglue::is_own_method(found, self, own)) return {};
        return found;
    }
};

struct methods_t {
    method decompose_hadamard{"_decompose_hadamard"}, decompose_pauli_x{"_decompose_pauli_x"},
        decompose_pauli_y{"_decompose_pauli_y"}, decompose_pauli_z{"_decompose_pauli_z"}, decompose_ry{"_decompose_ry"},
        decompose_rz{"_decompose_rz"}, decompose_rx{"_decompose_rx"}, decompose_cnot{"_decompose_cnot"},
        decompose_cz{"_decompose_cz"}, decompose_swap{"_decompose_swap"};
    method decompose_gate{"_decompose_gate"}, compile_circuit{"compile_circuit"},
        optimize_gate_sequence{"_optimize_gate_sequence"}, try_merge_gates{"_try_merge_gates"};
    method compile_circuit_v4_1{"compile_circuit_v4_1"}, eliminate_swap_gates{"_eliminate_swap_gates_v4_1"},
        merge_rotations_advanced{"_merge_rotations_advanced_v4_1"}, merge_rotation_sequence{"_merge_rotation_sequence"},
        reorder_commuting_gates{"_reorder_commuting_gates_v4_1"}, get_affected_qubits{"_get_affected_qubits"};
};
methods_t methods;

// ---------------------------------------------------------------- helpers

/// The gate dictionary `value`, or TypeError naming `what`.
nb::dict gate_dict_of(nb::handle value, const char* what) {
    if (PyDict_Check(value.ptr())) return nb::borrow<nb::dict>(value);
    pyglue::raise(PyExc_TypeError, std::string(what) + " must hold gate dictionaries, not " + pyglue::type_name(value));
}

/// `obj.get(key, absent)` for the dictionaries this module reads.
nb::object get_or(nb::handle obj, const pyglue::name& key, nb::handle absent) {
    if (PyDict_Check(obj.ptr())) {
        nb::object v = pyglue::find_item(obj, key);
        return v.is_valid() ? v : nb::borrow(absent);
    }
    return obj.attr("get"_n)(key.handle(), absent);
}

/// str.lower() of a gate's name: ASCII text is lowered here, anything else by its own `lower` (so a
/// non-str name raises that lookup's AttributeError).
std::string lowered(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
        std::string out((const char*) PyUnicode_DATA(v), (size_t) PyUnicode_GET_LENGTH(v));
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    return pyglue::str(value.attr("lower"_n)());
}

/// The lower-cased "gate" of a gate dictionary ("" when absent).
std::string lowered_name_of(nb::dict gate) {
    nb::object name = pyglue::find_item(gate, "gate"_n);
    return name.is_valid() ? lowered(name) : std::string();
}

/// The core gate kind whose IonQ JSON name is `name` (the gate table's values, and the long spellings of
/// the Pauli gates), or `other`.
gate_kind kind_named(std::string_view name) {
    for (const native::gate_info& g : native::gate_table)
        if (g.value == name) return g.kind;
    constexpr std::pair<std::string_view, gate_kind> long_spellings[] = {
        {"pauli_x", gate_kind::x}, {"pauli_y", gate_kind::y}, {"pauli_z", gate_kind::z}};
    for (const auto& [spelling, kind] : long_spellings)
        if (spelling == name) return kind;
    return other;
}

/// Python's float `x % period` for a positive period, with a result equal to the period (a tiny negative
/// x) written as 0.0, so it lies in [0, period).
double floored_mod(double x, double period) {
    double r = std::fmod(x, period);
    if (r != 0.0) {
        if (r < 0.0) r += period;
    } else {
        r = 0.0;
    }
    return r == period ? 0.0 : r;
}

/// Whether x is a multiple of `period` within the tolerance, from either side.
bool near_multiple(double x, double period) {
    double r = floored_mod(x, period);
    return r < tolerance || period - r < tolerance;
}

double phase_of(nb::handle gate) {
    nb::object p = pyglue::find_item(gate, "phase"_n);
    return p.is_valid() ? pyglue::to_float(p) : 0.0;
}

/// Items of a list read as a list iterator reads them (the length is checked at every step); other
/// iterables through their iterator.
template <typename F>
void for_each_item(nb::handle seq, F&& f) {
    if (PyList_CheckExact(seq.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) f(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)));
        return;
    }
    for (nb::handle item : seq) f(nb::borrow(item));
}

void append(nb::list out, nb::handle item) { out.append(item); }

void extend(nb::list out, nb::handle items) {
    for_each_item(items, [&](nb::object g) { append(out, g); });
}

// ---------------------------------------------------------------- records

pyglue::record_type gate_lowering;  // GateLowering

nb::object make_lowering(nb::handle native_gates, double fidelity, double reduction) {
    return gate_lowering.make({{"native_gates", native_gates},
                               {"fidelity_estimate", nb::float_(fidelity)},
                               {"gate_count_reduction", nb::float_(reduction)}});
}

void define_records(nb::module_& m) {
    auto member = [](gate_kind k) {
        const native::gate_info& g = native::info(k);
        return std::pair<const char*, nb::object>(g.name.data(), nb::str(g.value.data(), g.value.size()));
    };
    nb::object types = pyglue::enumeration(m, "NativeGateType",
                                           {member(gate_kind::gpi), member(gate_kind::gpi2), member(gate_kind::ms)});
    types.attr("__doc__"_n) = "IonQ native gate types";
    gate_lowering = pyglue::record_builder(m, "GateLowering")
                        .doc("Result of gate decomposition")
                        .fields({{"native_gates", "List[Dict[str, Any]]"},
                                 {"fidelity_estimate", "float"},
                                 {"gate_count_reduction", "float"}})
                        .finish();
}

// ---------------------------------------------------------------- gate sequences

/// What this module knows of a gate in a sequence it is building. A gate it wrote itself (a rotation or
/// an MS) is new and seen by no one else, so later passes read these notes instead of the dictionary and
/// may hand the dictionary on without a copy; any other gate ("given": passed through, or from a replaced
/// rule) is read from its dictionary and copied where a pass emits copies.
struct gate_note {
    enum class source : uint8_t { given, rotation, entangler } from = source::given;
    bool gpi2 = false;           // rotation: GPI2 rather than GPI
    PyObject* qubit = nullptr;   // rotation: its target; entangler: its control (held by the dictionary)
    PyObject* second = nullptr;  // entangler: its target
    double phase = 0.0;          // rotation
};

/// {"gate": "gpi" or "gpi2", "target": q, "phase": phase}.
nb::object rotation_dict(bool gpi2, nb::handle q, double phase) {
    nb::object value = nb::float_(phase);
    nb::dict d;
    d["gate"_n] = (gpi2 ? "gpi2"_n : "gpi"_n).handle();
    d["target"_n] = q;
    d["phase"_n] = value;
    return d;
}

/// A gate list and a note per gate.
struct gate_seq {
    nb::list gates;
    std::vector<gate_note> notes;

    size_t size() const { return notes.size(); }
    nb::handle at(size_t i) const { return PyList_GET_ITEM(gates.ptr(), (Py_ssize_t) i); }
    void add(nb::handle gate, const gate_note& note) {
        append(gates, gate);
        notes.push_back(note);
    }
    void add_given(nb::handle gate) { add(gate, gate_note{}); }
    void add_given_all(nb::handle items) {
        for_each_item(items, [&](nb::object g) { add_given(g); });
    }
    void add_rotation(bool gpi2, nb::handle q, double phase) {
        add(rotation_dict(gpi2, q, phase), {gate_note::source::rotation, gpi2, q.ptr(), nullptr, phase});
    }
    /// The fully entangling MS on control c and target t: "targets" [c, t], "phases" [0.0, 0.0], "angle" pi/2.
    void add_ms(nb::handle c, nb::handle t) {
        nb::object pair = pyglue::checked(PyList_New(2)), phases = pyglue::checked(PyList_New(2));
        PyList_SET_ITEM(pair.ptr(), 0, c.inc_ref().ptr());
        PyList_SET_ITEM(pair.ptr(), 1, t.inc_ref().ptr());
        PyList_SET_ITEM(phases.ptr(), 0, consts.zero.handle().inc_ref().ptr());
        PyList_SET_ITEM(phases.ptr(), 1, consts.zero.handle().inc_ref().ptr());
        nb::dict d;
        d["gate"_n] = "ms"_n.handle();
        d["targets"_n] = pair;
        d["phases"_n] = phases;
        d["angle"_n] = consts.half_pi.handle();
        add(d, {gate_note::source::entangler, false, c.ptr(), t.ptr(), 0.0});
    }
};

/// A snapshot of a caller's gate list, every gate given.
gate_seq given_seq(nb::handle gates) {
    gate_seq seq;
    seq.add_given_all(gates);
    return seq;
}

void gpi(gate_seq& out, nb::handle q, double phase) { out.add_rotation(false, q, phase); }
void gpi2(gate_seq& out, nb::handle q, double phase) { out.add_rotation(true, q, phase); }

// ------------------------------------------------------------------ rules
//
// Each rule appends its native gates, in time order, to `out`. GPI(b) after GPI(a) is RZ(2(b - a)), so
// RZ(theta) is GPI(0) then GPI(theta/2); RX and RY conjugate it by GPI2 pairs.

/// The qubit of a one-qubit rule: element 0 of "targets" (default [0]) is always taken, and "target" wins.
nb::object one_qubit(nb::dict g) {
    nb::object targets = pyglue::find_item(g, "targets"_n);
    nb::object first =
        targets.is_valid() ? nb::object(targets[consts.int_zero.handle()]) : nb::borrow(consts.int_zero.handle());
    nb::object t = pyglue::find_item(g, "target"_n);
    return t.is_valid() ? t : first;
}

/// Half of "rotation" (0.0 when absent).
double half_rotation(nb::dict g) {
    nb::object theta = pyglue::find_item(g, "rotation"_n);
    return theta.is_valid() ? pyglue::to_float(theta) / 2 : 0.0;
}

/// Control (default 0), then target (default 1).
std::pair<nb::object, nb::object> control_and_target(nb::dict g) {
    nb::object c = pyglue::find_item(g, "control"_n), t = pyglue::find_item(g, "target"_n);
    return {c.is_valid() ? c : nb::borrow(consts.int_zero.handle()),
            t.is_valid() ? t : nb::borrow(consts.int_one.handle())};
}

void emit_hadamard_on(gate_seq& out, nb::handle q) {
    gpi2(out, q, consts.pi / 2);
    gpi(out, q, 0.0);
}

void emit_cnot_on(gate_seq& out, nb::handle c, nb::handle t) {
    gpi2(out, c, consts.pi / 2);
    out.add_ms(c, t);
    gpi2(out, c, consts.pi);
    gpi2(out, t, consts.pi);
    gpi2(out, c, -consts.pi / 2);
}

void emit_hadamard(nb::handle, nb::dict g, gate_seq& out) { emit_hadamard_on(out, one_qubit(g)); }

void emit_pauli_x(nb::handle, nb::dict g, gate_seq& out) { gpi(out, one_qubit(g), 0.0); }

void emit_pauli_y(nb::handle, nb::dict g, gate_seq& out) { gpi(out, one_qubit(g), consts.pi / 2); }

void emit_pauli_z(nb::handle, nb::dict g, gate_seq& out) {
    nb::object q = one_qubit(g);
    gpi2(out, q, consts.pi / 2);
    gpi(out, q, 0.0);
    gpi2(out, q, -consts.pi / 2);
}

void emit_ry(nb::handle, nb::dict g, gate_seq& out) {
    nb::object q = one_qubit(g);
    const double half = half_rotation(g);
    gpi2(out, q, 0.0);
    gpi(out, q, 0.0);
    gpi(out, q, half);
    gpi2(out, q, consts.pi);
}

void emit_rz(nb::handle, nb::dict g, gate_seq& out) {
    nb::object q = one_qubit(g);
    const double half = half_rotation(g);
    gpi(out, q, 0.0);
    gpi(out, q, half);
}

void emit_rx(nb::handle, nb::dict g, gate_seq& out) {
    nb::object q = one_qubit(g);
    const double half = half_rotation(g);
    gpi2(out, q, -consts.pi / 2);
    gpi(out, q, 0.0);
    gpi(out, q, half);
    gpi2(out, q, consts.pi / 2);
}

void emit_cnot(nb::handle, nb::dict g, gate_seq& out) {
    auto [c, t] = control_and_target(g);
    emit_cnot_on(out, c, t);
}

void emit_cz(nb::handle, nb::dict g, gate_seq& out) {
    auto [c, t] = control_and_target(g);
    emit_hadamard_on(out, t);
    emit_cnot_on(out, c, t);
    emit_hadamard_on(out, t);
}

/// Three CNOTs through the instance's own `_decompose_cnot`, so a replaced CNOT rule is the one used.
void emit_swap(nb::handle self, nb::dict g, gate_seq& out) {
    nb::object pair = pyglue::find_item(g, "targets"_n);
    if (!pair.is_valid()) pair = nb::make_tuple(consts.int_zero.handle(), consts.int_one.handle());
    if (nb::len(pair) != 2) {
        auto [c, t] = control_and_target(g);
        pair = nb::make_tuple(c, t);
    }
    auto [a, b] = pyglue::unpack_pair(pair);
    nb::object cnot = methods.decompose_cnot.find(self);
    for (auto [c, t] : {std::pair{a, b}, std::pair{b, a}, std::pair{a, b}}) {
        if (!cnot.is_valid()) {
            emit_cnot_on(out, c, t);
            continue;
        }
        nb::dict d;
        d["control"_n] = c;
        d["target"_n] = t;
        out.add_given_all(cnot(d).attr("native_gates"_n));
    }
}

using emit_fn = void (*)(nb::handle self, nb::dict gate, gate_seq& out);

struct rule {
    method* hook;
    emit_fn emit;
    double fidelity, reduction;
};

const rule hadamard_rule{&methods.decompose_hadamard, emit_hadamard, 0.999, 0.0};
const rule pauli_x_rule{&methods.decompose_pauli_x, emit_pauli_x, 0.9995, 0.0};
const rule pauli_y_rule{&methods.decompose_pauli_y, emit_pauli_y, 0.9995, 0.0};
const rule pauli_z_rule{&methods.decompose_pauli_z, emit_pauli_z, 0.999, 0.0};
const rule ry_rule{&methods.decompose_ry, emit_ry, 0.9995, 0.66};
const rule rz_rule{&methods.decompose_rz, emit_rz, 0.9995, 0.66};
const rule rx_rule{&methods.decompose_rx, emit_rx, 0.999, 0.0};
const rule cnot_rule{&methods.decompose_cnot, emit_cnot, 0.995, 0.2};
const rule cz_rule{&methods.decompose_cz, emit_cz, 0.995, 0.0};
const rule swap_rule{&methods.decompose_swap, emit_swap, 0.985, 0.0};

/// The rule lowering a kind; null for the kinds that pass through.
const rule* rule_of(gate_kind k) {
    switch (k) {
        case gate_kind::h:
            return &hadamard_rule;
        case gate_kind::x:
            return &pauli_x_rule;
        case gate_kind::y:
            return &pauli_y_rule;
        case gate_kind::z:
            return &pauli_z_rule;
        case gate_kind::ry:
            return &ry_rule;
        case gate_kind::rz:
            return &rz_rule;
        case gate_kind::rx:
            return &rx_rule;
        case gate_kind::cnot:
            return &cnot_rule;
        case gate_kind::cz:
            return &cz_rule;
        case gate_kind::swap:
            return &swap_rule;
        default:
            return nullptr;
    }
}

bool is_native(gate_kind k) { return k == gate_kind::gpi || k == gate_kind::gpi2 || k == gate_kind::ms; }

nb::object run_rule(nb::handle self, nb::dict gate_dict, const rule& r) {
    gate_seq out;
    r.emit(self, gate_dict, out);
    return make_lowering(out.gates, r.fidelity, r.reduction);
}

// --------------------------------------------------------------- dispatch

/// The rules as one call finds them on the instance: per kind, the replacement, or null for this module's own.
struct rule_hooks {
    std::array<nb::object, native::gate_kind_count> replaced;

    explicit rule_hooks(nb::handle self) {
        for (size_t k = 0; k < native::gate_kind_count; ++k)
            if (const rule* r = rule_of(gate_kind(k))) replaced[k] = r->hook->find(self);
    }
};

/// The dispatch of one gate. With `out` it appends the lowered gates there and returns null (unless a
/// replaced rule answered: then its result); without, it returns the GateLowering.
nb::object dispatch(nb::handle self, nb::dict gate_dict, const rule_hooks& hooks, gate_seq* out) {
    std::string name = lowered_name_of(gate_dict);
    gate_kind k = kind_named(name);
    if (const rule* r = rule_of(k)) {
        if (const nb::object& replaced = hooks.replaced[size_t(k)]; replaced.is_valid()) return replaced(gate_dict);
        // The rules lower a gate on its own qubits: a multi-controlled form would lose its controls.
        if (nb::object controls = pyglue::find_item(gate_dict, "controls"_n);
            controls.is_valid() && pyglue::to_bool(controls))
            pyglue::raise(PyExc_ValueError, "gate " + pyglue::repr(gate_dict) +
                                                " has controls, which the native lowering rules do not take");
        if (!out) return run_rule(self, gate_dict, *r);
        r->emit(self, gate_dict, *out);
        return {};
    }
    double fidelity = 0.9995;
    if (!is_native(k)) {
        if (module_log.enabled(pyglue::logger::WARNING))
            module_log.warning("Unsupported gate type: " + name + ", passing through");
        fidelity = 1.0;
    }
    if (!out) {
        nb::list one;
        append(one, gate_dict);
        return make_lowering(one, fidelity, 0.0);
    }
    out->add_given(gate_dict);
    return {};
}

nb::object decompose_gate(nb::handle self, nb::dict gate_dict) {
    return dispatch(self, gate_dict, rule_hooks(self), nullptr);
}

// ------------------------------------------------------------ pair merging

enum class product : uint8_t { none, identity, gpi };

/// What rotation `a` then rotation `b` (equal names, GPI2 or not) make exactly.
product combine(bool gpi2_pair, double a, double b) {
    const double pi = consts.pi, two_pi = 2 * consts.pi;
    if (!gpi2_pair) return near_multiple(b - a, pi) ? product::identity : product::none;
    if (near_multiple(b - a - pi, two_pi)) return product::identity;
    if (near_multiple(b - a, two_pi)) return product::gpi;
    return product::none;
}

/// The exact product of a gate pair: none, the identity, or GPI on `target` with `phase`.
struct merge_result {
    product what = product::none;
    nb::object target;
    double phase = 0.0;
};

/// Rotations `first` then `second`, both this module's own (so both name a target, "gpi" or "gpi2").
merge_result merge_notes(const gate_note& first, const gate_note& second) {
    if (first.gpi2 != second.gpi2) return {};
    if (!nb::handle(first.qubit).equal(nb::handle(second.qubit))) return {};
    product p = combine(first.gpi2, first.phase, second.phase);
    return {p, nb::borrow(first.qubit), p == product::gpi ? floored_mod(first.phase, 2 * consts.pi) : 0.0};
}

/// Two gate dictionaries: equal targets (both present), equal names "gpi" or "gpi2", an exact product.
merge_result merge_dicts(nb::dict g1, nb::dict g2) {
    nb::object t1 = pyglue::find_item(g1, "target"_n), t2 = pyglue::find_item(g2, "target"_n);
    if (!t1.is_valid() || !t2.is_valid() || !t1.equal(t2)) return {};
    nb::object n1 = pyglue::find_item(g1, "gate"_n), n2 = pyglue::find_item(g2, "gate"_n);
    if (!n1.is_valid() || !n2.is_valid() || !PyUnicode_Check(n1.ptr()) || !n1.equal(n2)) return {};
    bool is_gpi = n1.equal("gpi"_n.handle()), is_gpi2 = n1.equal("gpi2"_n.handle());
    if (!is_gpi && !is_gpi2) return {};
    double a = phase_of(g1), b = phase_of(g2);
    product p = combine(is_gpi2, a, b);
    return {p, t1, p == product::gpi ? floored_mod(a, 2 * consts.pi) : 0.0};
}

merge_result merge_at(const gate_seq& seq, size_t i) {
    const gate_note &a = seq.notes[i], &b = seq.notes[i + 1];
    using source = gate_note::source;
    if (a.from == source::rotation && b.from == source::rotation) return merge_notes(a, b);
    return merge_dicts(pyglue::expect_dict(seq.at(i), "gate1"), pyglue::expect_dict(seq.at(i + 1), "gate2"));
}

nb::object try_merge_gates(nb::handle, nb::dict gate1, nb::dict gate2) {
    merge_result r = merge_dicts(gate1, gate2);
    if (r.what == product::none) return nb::none();
    return r.what == product::identity ? nb::dict() : rotation_dict(false, r.target, r.phase);
}

/// One left-to-right pass over adjacent pairs with this module's own pair merge; a merged gate is not
/// offered to a second merge.
gate_seq merge_adjacent(const gate_seq& in) {
    gate_seq out;
    size_t i = 0;
    while (i < in.size()) {
        if (i + 1 < in.size()) {
            merge_result r = merge_at(in, i);
            if (r.what != product::none) {
                if (r.what == product::gpi) out.add_rotation(false, r.target, r.phase);
                i += 2;
                continue;
            }
        }
        out.add(in.at(i), in.notes[i]);
        ++i;
    }
    return out;
}

/// The same pass through a replaced `_try_merge_gates`.
nb::list merge_adjacent_through(nb::handle merge, nb::list gates) {
    nb::list out;
    Py_ssize_t i = 0;
    while (i < PyList_GET_SIZE(gates.ptr())) {
        nb::object g = nb::borrow(PyList_GET_ITEM(gates.ptr(), i));
        if (i + 1 < PyList_GET_SIZE(gates.ptr())) {
            nb::object r = merge(g, nb::borrow(PyList_GET_ITEM(gates.ptr(), i + 1)));
            if (!r.is_none()) {
                if (pyglue::to_bool(r)) append(out, r);
                i += 2;
                continue;
            }
        }
        append(out, g);
        ++i;
    }
    return out;
}

/// `_optimize_gate_sequence` on a sequence: its merges natively when the pair merge is this module's own.
gate_seq optimize_seq(nb::handle self, const gate_seq& seq) {
    nb::object merge = methods.try_merge_gates.find(self);
    if (!merge.is_valid()) return merge_adjacent(seq);
    return given_seq(merge_adjacent_through(merge, seq.gates));
}

nb::object optimize_gate_sequence(nb::handle self, nb::list gates) {
    if (!pyglue::to_bool(self.attr("optimize_depth"_n))) return gates;
    return optimize_seq(self, given_seq(gates)).gates;
}

// ------------------------------------------------------------ compile_circuit

/// `self.<method>(args...)`, natively when the lookup finds this module's own.
template <typename Native, typename... Args>
nb::object call_hook(nb::handle self, const method& m, Native&& native, Args&&... args) {
    nb::object found = m.find(self);
    if (found.is_valid()) return found(std::forward<Args>(args)...);
    return native(self, std::forward<Args>(args)...);
}

/// A compiled circuit, and its gate sequence when the lowering and merging were this module's own.
struct compiled_circuit {
    nb::dict circuit;
    std::optional<gate_seq> seq;
};

/// ValueError for an int qubit of `gate` ("target", "control", the ints of a "targets" list or tuple) outside
/// 0 .. qubits - 1, when the circuit declares "qubits" as an int: its lowering would name a qubit the circuit
/// does not have. Anything else is left to the rules.
void check_gate_fits(nb::handle gate, nb::handle qubits) {
    if (!PyLong_CheckExact(qubits.ptr()) || !PyDict_Check(gate.ptr())) return;
    auto check = [&](nb::handle q) {
        if (!PyLong_CheckExact(q.ptr())) return;
        if (pyglue::less(q, consts.int_zero) || pyglue::greater_equal(q, qubits))
            pyglue::raise(PyExc_ValueError, "qubit " + pyglue::str(q) + " of gate " + pyglue::repr(gate) +
                                                " is outside the circuit's " + pyglue::str(qubits) + " qubits");
    };
    nb::dict g = nb::borrow<nb::dict>(gate);
    for (const pyglue::name* key : {&"target"_n, &"control"_n})
        if (nb::object q = pyglue::find_item(g, *key); q.is_valid()) check(q);
    nb::object ts = pyglue::find_item(g, "targets"_n);
    if (ts.is_valid() && (PyList_CheckExact(ts.ptr()) || PyTuple_CheckExact(ts.ptr())))
        for (nb::handle q : ts) check(q);
}

compiled_circuit compile_to_seq(nb::handle self, nb::dict circuit) {
    const double start = pyglue::wall_time();
    nb::object gates = pyglue::find_item(circuit, "circuit"_n);
    if (!gates.is_valid()) gates = nb::list();
    const Py_ssize_t original = (Py_ssize_t) nb::len(gates);
    if (module_log.enabled(pyglue::logger::INFO))
        module_log.info("Compiling " + std::to_string(original) + " gates to native format...");

    gate_seq lowered_gates;
    nb::object replaced_dispatch = methods.decompose_gate.find(self);
    std::optional<rule_hooks> hooks;
    if (!replaced_dispatch.is_valid()) hooks.emplace(self);
    nb::object declared = pyglue::find_item(circuit, "qubits"_n);
    for_each_item(gates, [&](nb::object gate) {
        if (declared.is_valid()) check_gate_fits(gate, declared);
        if (hooks) {
            nb::object r = dispatch(self, pyglue::expect_dict(gate, "gate_dict"), *hooks, &lowered_gates);
            if (r.is_valid()) lowered_gates.add_given_all(r.attr("native_gates"_n));
        } else {
            lowered_gates.add_given_all(replaced_dispatch(gate).attr("native_gates"_n));
        }
    });
    compiled_circuit out;
    nb::object native = lowered_gates.gates;
    if (pyglue::to_bool(self.attr("optimize_depth"_n))) {
        nb::object replaced = methods.optimize_gate_sequence.find(self);
        if (replaced.is_valid()) {
            native = replaced(lowered_gates.gates);
        } else {
            out.seq = optimize_seq(self, lowered_gates);
            native = out.seq->gates;
        }
    } else {
        out.seq = std::move(lowered_gates);
    }
    const Py_ssize_t count = (Py_ssize_t) nb::len(native);

    // Counters change only once everything has succeeded.
    nb::object compiled = self.attr("gates_compiled"_n), reduced = self.attr("gates_reduced"_n);
    compiled += nb::int_(original);
    reduced += nb::int_(original - count);
    const double elapsed_ms = pyglue::elapsed_ms(start);
    nb::object total_ms = self.attr("compilation_time_ms"_n);
    total_ms += nb::float_(elapsed_ms);
    self.attr("gates_compiled"_n) = compiled;
    self.attr("gates_reduced"_n) = reduced;
    self.attr("compilation_time_ms"_n) = total_ms;

    if (module_log.enabled(pyglue::logger::INFO)) {
        double pct = original > 0 ? double(original - count) / double(original) * 100 : 0.0;
        module_log.info("Compilation complete: " + std::to_string(original) + " \u2192 " + std::to_string(count) +
                        " gates (" + pyglue::format_float(pct, ".1f") + "% reduction) in " +
                        pyglue::format_float(elapsed_ms, ".2f") + "ms");
    }
    out.circuit["qubits"_n] = get_or(circuit, "qubits"_n, consts.int_zero);
    out.circuit["circuit"_n] = native;
    return out;
}

nb::object compile_circuit(nb::handle self, nb::dict circuit) { return compile_to_seq(self, circuit).circuit; }

nb::dict get_stats(nb::handle self) {
    nb::object compiled = self.attr("gates_compiled"_n), reduced = self.attr("gates_reduced"_n),
               time_ms = self.attr("compilation_time_ms"_n);
    const bool any = compiled > nb::int_(0);
    nb::dict out;
    out["total_gates_compiled"_n] = compiled;
    out["total_gates_reduced"_n] = reduced;
    out["avg_reduction_pct"_n] = any ? nb::object(reduced / compiled * nb::int_(100)) : nb::object(nb::int_(0));
    out["avg_compilation_time_ms"_n] = any ? nb::object(time_ms / compiled) : nb::object(nb::int_(0));
    return out;
}

void init(nb::handle self, bool optimize_depth, bool optimize_fidelity) {
    self.attr("optimize_depth"_n) = nb::bool_(optimize_depth);
    self.attr("optimize_fidelity"_n) = nb::bool_(optimize_fidelity);
    self.attr("gates_compiled"_n) = nb::int_(0);
    self.attr("gates_reduced"_n) = nb::int_(0);
    self.attr("compilation_time_ms"_n) = nb::float_(0.0);
}

// ------------------------------------------------------------ v4.1 passes

/// The image of a label under the relabelling: its entry, or itself.
nb::object image(nb::handle mapping, nb::handle label) {
    if (!mapping.is_valid()) return nb::borrow(label);
    nb::object v = pyglue::find_item(mapping, label);
    return v.is_valid() ? v : nb::borrow(label);
}

/// A shallow copy of a gate kept by SWAP removal: "target", "control" and the elements of "targets"
/// relabelled (`mapping` null: none yet), "targets" always a new list.
nb::dict relabelled_copy(nb::dict gate, nb::handle mapping) {
    nb::dict copy = pyglue::dict_copy(gate);
    if (mapping.is_valid())
        for (const pyglue::name* key : {&"target"_n, &"control"_n})
            if (nb::object v = pyglue::find_item(copy, *key); v.is_valid()) copy[*key] = image(mapping, v);
    if (nb::object ts = pyglue::find_item(copy, "targets"_n); ts.is_valid()) {
        nb::list relabelled;
        for_each_item(ts, [&](nb::object q) { append(relabelled, image(mapping, q)); });
        copy["targets"_n] = relabelled;
    }
    return copy;
}

bool is_swap(nb::dict gate) { return lowered_name_of(gate) == "swap"; }

nb::list eliminate_swap_gates(nb::handle, nb::list gates) {
    nb::dict mapping;
    nb::list out;
    for_each_item(gates, [&](nb::object item) {
        nb::dict gate = gate_dict_of(item, "gates");
        if (!is_swap(gate)) {
            append(out, relabelled_copy(gate, PyDict_GET_SIZE(mapping.ptr()) ? nb::handle(mapping) : nb::handle()));
            return;
        }
        nb::object c = pyglue::find_item(gate, "control"_n), t = pyglue::find_item(gate, "target"_n);
        if (!c.is_valid() || !t.is_valid() || c.is_none() || t.is_none()) return;
        nb::object ic = image(mapping, c), it = image(mapping, t);
        mapping[c] = it;
        mapping[t] = ic;
        if (module_log.enabled(pyglue::logger::DEBUG))
            module_log.debug("Eliminated SWAP(" + pyglue::str(c) + ", " + pyglue::str(t) + ") via mapping");
    });
    return out;
}

nb::list get_affected_qubits(nb::handle, nb::dict gate) {
    nb::list out;
    if (nb::object t = pyglue::find_item(gate, "target"_n); t.is_valid()) append(out, t);
    if (nb::object c = pyglue::find_item(gate, "control"_n); c.is_valid()) append(out, c);
    if (nb::object ts = pyglue::find_item(gate, "targets"_n); ts.is_valid()) extend(out, ts);
    return out;
}

/// One qubit's held rotations, combined by a stack: each gate is pushed as a private copy, and while the
/// top two have an exact product they are replaced by it (nothing for an identity, GPI for two equal
/// GPI2). Only equal stored names combine; no single gate is dropped.
class rotation_stack {
public:
    /// Pushes `copy`, a dictionary no one else sees; `phase` when it is known without reading it.
    void push(nb::dict copy, std::optional<double> phase = std::nullopt) {
        nb::object name = pyglue::find_item(copy, "gate"_n);
        if (!name.is_valid()) pyglue::raise(PyExc_KeyError, "gate"_n);
        entries_.push_back({copy, name, rotation_kind(name), phase});
        while (entries_.size() >= 2 && combine_top()) {
        }
    }
    void drain(nb::list out) {
        for (const entry& e : entries_) append(out, e.gate);
        entries_.clear();
    }

private:
    static constexpr int not_rotation = -1, gpi_kind = 0, gpi2_kind = 1;
    struct entry {
        nb::dict gate;
        nb::object name;
        int kind;
        std::optional<double> phase;
        double phase_value() {
            if (!phase) phase = phase_of(gate);
            return *phase;
        }
    };

    static int rotation_kind(nb::handle name) {
        if (!PyUnicode_Check(name.ptr())) return not_rotation;
        std::string low = lowered(name);
        return low == "gpi" ? gpi_kind : low == "gpi2" ? gpi2_kind : not_rotation;
    }

    /// Replaces the top two entries by their product, if it is exact; false when they stay.
    bool combine_top() {
        entry &lower = entries_[entries_.size() - 2], &upper = entries_.back();
        if (lower.kind == not_rotation || !lower.name.equal(upper.name)) return false;
        const double a = lower.phase_value(), b = upper.phase_value();
        const product p = combine(lower.kind == gpi2_kind, a, b);
        if (p == product::none) return false;
        entries_.pop_back();
        if (p == product::identity) {
            entries_.pop_back();
            return true;
        }
        // GPI2 twice is GPI of the same phase; the name keeps its spelling without the "2".
        nb::object name =
            lower.name.equal("gpi2"_n.handle())
                ? nb::borrow("gpi"_n.handle())
                : pyglue::checked(PyUnicode_Substring(lower.name.ptr(), 0, PyUnicode_GET_LENGTH(lower.name.ptr()) - 1));
        const double phase = floored_mod(a, 2 * consts.pi);
        lower.gate["gate"_n] = name;
        lower.gate["phase"_n] = nb::float_(phase);
        lower = {lower.gate, name, gpi_kind, phase};
        return true;
    }

    std::vector<entry> entries_;
};

nb::dict private_copy(nb::handle gate, const char* what) { return pyglue::dict_copy(gate_dict_of(gate, what)); }

nb::object merge_rotation_sequence(nb::handle, nb::list rotation_gates) {
    const Py_ssize_t n = PyList_GET_SIZE(rotation_gates.ptr());
    if (n == 0) return nb::list();
    if (n == 1) return rotation_gates;
    rotation_stack stack;
    for_each_item(rotation_gates, [&](nb::object gate) { stack.push(private_copy(gate, "rotation_gates")); });
    nb::list out;
    stack.drain(out);
    return out;
}

/// The qubit a gate is held for: GPI or GPI2 (any letter case) with a "target" that is not None.
nb::object held_target(nb::dict gate) {
    std::string name = lowered_name_of(gate);
    if (name != "gpi" && name != "gpi2") return {};
    nb::object target = pyglue::find_item(gate, "target"_n);
    return target.is_valid() && !target.is_none() ? target : nb::object();
}

/// Held rotations per qubit label, as positions in the gate list, in arrival order. Labels are keys of a
/// dictionary, so they compare as Python compares them.
class pending_runs {
public:
    void hold(nb::handle label, size_t position) {
        nb::object run = pyglue::find_item(index_, label);
        if (!run.is_valid()) {
            run = nb::int_(runs_.size());
            runs_.emplace_back();
            index_[label] = run;
        }
        runs_[pyglue::scalar<size_t>(run, "run")].push_back(position);
    }
    /// The run held for `label`, forgotten here, or null.
    const std::vector<size_t>* take(nb::handle label) {
        nb::object run = pyglue::find_item(index_, label);
        if (!run.is_valid()) return nullptr;
        nb::del(index_[label]);
        return &runs_[pyglue::scalar<size_t>(run, "run")];
    }
    /// Each run still held, in ascending order of label.
    template <typename F>
    void drain_sorted(F&& f) {
        nb::list labels = index_.keys();
        labels.sort();
        for (nb::handle label : labels) f(runs_[pyglue::scalar<size_t>(index_[label], "run")]);
    }

private:
    nb::dict index_;  // label -> run number
    std::vector<std::vector<size_t>> runs_;
};

nb::object merge_rotations_advanced(nb::handle self, nb::list gates) {
    if (PyList_GET_SIZE(gates.ptr()) == 0) return gates;
    nb::object affected_hook = methods.get_affected_qubits.find(self);
    nb::object sequence_hook = methods.merge_rotation_sequence.find(self);
    gate_seq seq = given_seq(gates);
    nb::list out;
    auto flush = [&](const std::vector<size_t>& run) {
        nb::list held;
        for (size_t i : run) append(held, seq.at(i));
        extend(out, sequence_hook.is_valid() ? sequence_hook(held) : merge_rotation_sequence(self, held));
    };
    pending_runs pending;
    for (size_t i = 0; i < seq.size(); ++i) {
        nb::dict gate = gate_dict_of(seq.at(i), "gates");
        if (nb::object target = held_target(gate); target.is_valid()) {
            pending.hold(target, i);
            continue;
        }
        nb::object qubits = affected_hook.is_valid() ? affected_hook(gate) : get_affected_qubits(self, gate);
        for_each_item(qubits, [&](nb::object q) {
            if (const std::vector<size_t>* run = pending.take(q)) flush(*run);
        });
        append(out, gate);
    }
    pending.drain_sorted(flush);
    return out;
}

nb::object reorder_commuting_gates(nb::handle, nb::list gates) { return gates; }

/// SWAP removal and rotation merging in one walk over a sequence without SWAP gates, when both passes
/// and their helpers are this module's own. The result equals the two passes': every gate emitted is one
/// no one else holds, a given gate's copy made once, and a gate this module wrote handed on itself.
nb::list relabel_and_merge(const gate_seq& seq) {
    using source = gate_note::source;
    nb::list out;
    rotation_stack stack;
    pending_runs pending;
    auto own_gate = [&](size_t i) -> nb::dict {
        if (seq.notes[i].from != source::given) return nb::borrow<nb::dict>(seq.at(i));
        return relabelled_copy(gate_dict_of(seq.at(i), "gates"), {});
    };
    auto flush = [&](const std::vector<size_t>& run) {
        if (run.size() == 1) {
            append(out, own_gate(run[0]));
            return;
        }
        for (size_t i : run) {
            const gate_note& n = seq.notes[i];
            stack.push(own_gate(i), n.from == source::rotation ? std::optional<double>(n.phase) : std::nullopt);
        }
        stack.drain(out);
    };
    auto flush_qubit = [&](nb::handle q) {
        if (const std::vector<size_t>* run = pending.take(q)) flush(*run);
    };
    for (size_t i = 0; i < seq.size(); ++i) {
        const gate_note& n = seq.notes[i];
        if (n.from == source::rotation && n.qubit != Py_None) {
            pending.hold(n.qubit, i);
            continue;
        }
        if (n.from == source::entangler) {
            flush_qubit(n.qubit);
            flush_qubit(n.second);
            append(out, seq.at(i));
            continue;
        }
        if (n.from == source::given)
            if (nb::object target = held_target(gate_dict_of(seq.at(i), "gates")); target.is_valid()) {
                pending.hold(target, i);
                continue;
            }
        nb::dict gate = own_gate(i);
        for (nb::handle q : get_affected_qubits(nb::handle(), gate)) flush_qubit(q);
        append(out, gate);
    }
    pending.drain_sorted(flush);
    return out;
}

/// Whether the v4.1 passes may run as one walk over `seq`: they and their helpers are this module's own,
/// and no gate is a SWAP (read as SWAP removal reads it; the gates this module wrote are none).
bool passes_fuse(nb::handle self, const gate_seq& seq) {
    for (const method* m :
         {&methods.eliminate_swap_gates, &methods.merge_rotations_advanced, &methods.reorder_commuting_gates,
          &methods.merge_rotation_sequence, &methods.get_affected_qubits})
        if (m->find(self).is_valid()) return false;
    for (size_t i = 0; i < seq.size(); ++i)
        if (seq.notes[i].from == gate_note::source::given && is_swap(gate_dict_of(seq.at(i), "gates"))) return false;
    return true;
}

nb::object compile_circuit_v4_1(nb::handle self, nb::dict circuit, bool enable_advanced_opts) {
    const double start = pyglue::wall_time();
    nb::object native_circuit;
    std::optional<gate_seq> seq;
    if (nb::object replaced = methods.compile_circuit.find(self); replaced.is_valid()) {
        native_circuit = replaced(circuit);
    } else {
        compiled_circuit c = compile_to_seq(self, circuit);
        native_circuit = c.circuit;
        seq = std::move(c.seq);
    }
    if (!enable_advanced_opts) return native_circuit;
    nb::object gates = native_circuit["circuit"_n];
    if (!seq && PyList_CheckExact(gates.ptr())) seq = given_seq(gates);
    if (seq && passes_fuse(self, *seq)) {
        gates = relabel_and_merge(*seq);
    } else {
        gates = call_hook(
            self, methods.eliminate_swap_gates,
            [](nb::handle s, nb::handle g) { return eliminate_swap_gates(s, pyglue::expect_list(g, "gates")); }, gates);
        gates = call_hook(
            self, methods.merge_rotations_advanced,
            [](nb::handle s, nb::handle g) { return merge_rotations_advanced(s, pyglue::expect_list(g, "gates")); },
            gates);
        gates = call_hook(
            self, methods.reorder_commuting_gates,
            [](nb::handle s, nb::handle g) { return reorder_commuting_gates(s, pyglue::expect_list(g, "gates")); },
            gates);
    }
    const double elapsed_ms = pyglue::elapsed_ms(start);
    if (module_log.enabled(pyglue::logger::INFO)) {
        nb::object source = pyglue::find_item(circuit, "circuit"_n);
        size_t n_in = source.is_valid() ? nb::len(source) : 0;
        module_log.info("v4.1 Enhanced compilation: " + std::to_string(n_in) + " \u2192 " +
                        std::to_string(nb::len(gates)) + " gates in " + pyglue::format_float(elapsed_ms, ".2f") + "ms");
    }
    nb::dict out;
    out["qubits"_n] = get_or(native_circuit, "qubits"_n, consts.int_zero);
    out["circuit"_n] = gates;
    return out;
}

// ------------------------------------------------------------ benchmark

/// numpy's mean and population standard deviation of the run times, in seconds.
std::pair<double, double> mean_and_std(const std::vector<double>& seconds) {
    nb::list times;
    for (double t : seconds) append(times, nb::float_(t));
    nb::handle np = consts.numpy.handle();
    return {pyglue::to_float(np.attr("mean"_n)(times)), pyglue::to_float(np.attr("std"_n)(times))};
}

nb::dict timing(double mean, double std, nb::handle last) {
    nb::dict d;
    d["avg_time_ms"_n] = nb::float_(mean * 1000);
    d["std_time_ms"_n] = nb::float_(std * 1000);
    d["gate_count"_n] = nb::int_(nb::len(nb::object(last["circuit"_n])));
    return d;
}

nb::dict benchmark_compilation(nb::handle self, nb::dict circuit, int64_t num_runs) {
    // Without a run there would be no result to count.
    if (num_runs < 1) pyglue::raise(PyExc_ValueError, "num_runs must be at least 1");
    nb::object plain = methods.compile_circuit.find(self), advanced = methods.compile_circuit_v4_1.find(self);
    std::vector<double> plain_times, advanced_times;
    nb::object plain_last, advanced_last;
    for (int64_t i = 0; i < num_runs; ++i) {
        const double t0 = pyglue::wall_time();
        plain_last = plain.is_valid() ? plain(circuit) : compile_circuit(self, circuit);
        plain_times.push_back(pyglue::wall_time() - t0);
    }
    for (int64_t i = 0; i < num_runs; ++i) {
        const double t0 = pyglue::wall_time();
        advanced_last = advanced.is_valid() ? advanced(circuit) : compile_circuit_v4_1(self, circuit, true);
        advanced_times.push_back(pyglue::wall_time() - t0);
    }
    auto [plain_mean, plain_std] = mean_and_std(plain_times);
    auto [advanced_mean, advanced_std] = mean_and_std(advanced_times);
    nb::dict v3 = timing(plain_mean, plain_std, plain_last), v4 = timing(advanced_mean, advanced_std, advanced_last);
    nb::dict gain;
    gain["time_speedup"_n] = nb::float_(plain_mean / advanced_mean);  // inf or nan for zero times, no error
    gain["gate_reduction"_n] = v3["gate_count"_n] - v4["gate_count"_n];
    nb::dict out;
    out["v3.4"_n] = v3;
    out["v4.1"_n] = v4;
    out["improvement"_n] = gain;
    return out;
}

// ------------------------------------------------------------ demonstration

nb::dict sample_gate(const char* name, std::initializer_list<std::pair<const char*, nb::object>> fields) {
    nb::dict g;
    g["gate"_n] = nb::str(name);
    for (const auto& [key, value] : fields) g[key] = value;
    return g;
}

void demonstrate() {
    nb::list gates;
    append(gates, sample_gate("h", {{"target", nb::int_(0)}}));
    append(gates, sample_gate("ry", {{"target", nb::int_(1)}, {"rotation", nb::float_(0.5)}}));
    append(gates, sample_gate("rz", {{"target", nb::int_(2)}, {"rotation", nb::float_(1.2)}}));
    append(gates, sample_gate("cnot", {{"control", nb::int_(0)}, {"target", nb::int_(1)}}));
    append(gates, sample_gate("cnot", {{"control", nb::int_(1)}, {"target", nb::int_(2)}}));
    append(gates, sample_gate("ry", {{"target", nb::int_(3)}, {"rotation", nb::float_(-0.8)}}));
    nb::dict circuit;
    circuit["qubits"_n] = nb::int_(4);
    circuit["circuit"_n] = gates;

    nb::object compiler =
        this_module.attr("IonQNativeLowering"_n)(nb::arg("optimize_depth") = true, nb::arg("optimize_fidelity") = true);
    nb::object native = compiler.attr(methods.compile_circuit.name)(circuit);
    nb::object native_gates = native["circuit"_n];
    module_log.info("Original circuit:");
    module_log.info("  Gates: " + std::to_string(nb::len(gates)));
    module_log.info("Native circuit:");
    module_log.info("  Gates: " + std::to_string(nb::len(native_gates)));
    module_log.info("Native gates:");
    size_t i = 0;
    for_each_item(native_gates,
                  [&](nb::object g) { module_log.info("  " + std::to_string(i++) + ": " + pyglue::str(g)); });
    nb::object stats = compiler.attr("get_stats"_n)();
    module_log.info("Compilation statistics:");
    module_log.info("  Gate reduction: " + pyglue::format(stats["avg_reduction_pct"_n], ".1f") + "%");
    module_log.info("  Compilation time: " + pyglue::format(stats["avg_compilation_time_ms"_n], ".2f") + "ms per gate");
}

// ------------------------------------------------------------ registration

/// The Python-visible form of a rule: its gates in a new GateLowering.
template <const rule& R>
nb::object rule_method(nb::handle self, nb::dict gate_dict) {
    return run_rule(self, gate_dict, R);
}

void bind_own(nb::handle cls, method& m) {
    nb::object fn = nb::object(cls.attr("__dict__"_n))[m.name.handle()];
    m.own = fn.inc_ref().ptr();
}

void define_lowering(nb::module_& m) {
    const pyglue::params one = {"self", "gate_dict"};
    pyglue::class_builder cls(m, "IonQNativeLowering");
    cls.doc("Compiles IonQ JSON circuits to the native gates GPI, GPI2 and MS.")
        .def("__init__", {"self", {"optimize_depth", nb::bool_(true)}, {"optimize_fidelity", nb::bool_(true)}}, init)
        .def("_decompose_hadamard", one, rule_method<hadamard_rule>, "H as GPI2(pi/2), GPI(0).")
        .def("_decompose_pauli_x", one, rule_method<pauli_x_rule>, "X as GPI(0).")
        .def("_decompose_pauli_y", one, rule_method<pauli_y_rule>, "Y as GPI(pi/2).")
        .def("_decompose_pauli_z", one, rule_method<pauli_z_rule>, "Z as GPI2(pi/2), GPI(0), GPI2(-pi/2).")
        .def("_decompose_ry", one, rule_method<ry_rule>, "RY(theta) as GPI2(0), RZ(theta), GPI2(pi).")
        .def("_decompose_rz", one, rule_method<rz_rule>, "RZ(theta) as GPI(0), GPI(theta/2).")
        .def("_decompose_rx", one, rule_method<rx_rule>, "RX(theta) as GPI2(-pi/2), RZ(theta), GPI2(pi/2).")
        .def("_decompose_cnot", one, rule_method<cnot_rule>,
             "CNOT as GPI2(pi/2) on the control, MS(pi/2), GPI2(pi) on both, GPI2(-pi/2) on the control.")
        .def("_decompose_cz", one, rule_method<cz_rule>, "CZ as H on the target, CNOT, H on the target.")
        .def("_decompose_swap", one, rule_method<swap_rule>, "SWAP as three CNOTs of this compiler's CNOT rule.")
        .def("_decompose_gate", one, decompose_gate, "Lowers one gate dictionary by the rule its name selects.")
        .def("compile_circuit", {"self", "circuit"}, compile_circuit,
             "Compiles an IonQ JSON circuit to native gates and updates the statistics.")
        .def("_optimize_gate_sequence", {"self", "gates"}, optimize_gate_sequence,
             "Merges adjacent rotation pairs whose product is exact, in one pass.")
        .def("_try_merge_gates", {"self", "gate1", "gate2"}, try_merge_gates,
             "The exact product of two rotations: a gate, {} for the identity, or None.")
        .def("get_stats", {"self"}, get_stats, "Cumulative compilation statistics.")
        .def("compile_circuit_v4_1", {"self", "circuit", {"enable_advanced_opts", nb::bool_(true)}},
             compile_circuit_v4_1, "compile_circuit followed by SWAP relabelling and per-qubit rotation merging.")
        .def("benchmark_compilation", {"self", "circuit", {"num_runs", nb::int_(10)}}, benchmark_compilation,
             "Times compile_circuit against compile_circuit_v4_1 over num_runs runs each.")
        .def("_eliminate_swap_gates_v4_1", {"self", "gates"}, eliminate_swap_gates,
             "Drops SWAP gates and relabels the qubits of the gates after them.")
        .def("_merge_rotations_advanced_v4_1", {"self", "gates"}, merge_rotations_advanced,
             "Holds each qubit's rotations until another gate touches it, then merges them.")
        .def("_merge_rotation_sequence", {"self", "rotation_gates"}, merge_rotation_sequence,
             "Combines one qubit's held rotations where their products are exact.")
        .def("_reorder_commuting_gates_v4_1", {"self", "gates"}, reorder_commuting_gates,
             "Returns the gates unchanged.")
        .def("_get_affected_qubits", {"self", "gate"}, get_affected_qubits,
             "The gate's qubits: target, control, then targets.");
    nb::object type = cls.finish();
    for (method* mt : {&methods.decompose_hadamard,
                       &methods.decompose_pauli_x,
                       &methods.decompose_pauli_y,
                       &methods.decompose_pauli_z,
                       &methods.decompose_ry,
                       &methods.decompose_rz,
                       &methods.decompose_rx,
                       &methods.decompose_cnot,
                       &methods.decompose_cz,
                       &methods.decompose_swap,
                       &methods.decompose_gate,
                       &methods.compile_circuit,
                       &methods.optimize_gate_sequence,
                       &methods.try_merge_gates,
                       &methods.compile_circuit_v4_1,
                       &methods.eliminate_swap_gates,
                       &methods.merge_rotations_advanced,
                       &methods.merge_rotation_sequence,
                       &methods.reorder_commuting_gates,
                       &methods.get_affected_qubits})
        bind_own(type, *mt);
}

void define_main(nb::module_& m) {
    pyglue::def(m, "_main", {}, demonstrate,
                "Compiles a four-qubit sample circuit and logs it at info level (configure logging to see it).");
}

void define_constants() {
    consts.numpy = pyglue::import("numpy");
    consts.pi = pyglue::to_float(consts.numpy.handle().attr("pi"_n));
    consts.zero = nb::float_(0.0);
    consts.half_pi = nb::float_(consts.pi / 2);
    consts.int_zero = nb::int_(0);
    consts.int_one = nb::int_(1);
}

}  // namespace

NB_MODULE(ionq_native_lowering, m) {
    m.doc() = "IonQ native-gate compilation: standard gates of IonQ JSON circuits lowered to GPI, GPI2 and MS.";
    this_module.bind(m);
    pyglue::import("logging");
    define_constants();
    define_records(m);
    define_lowering(m);
    define_main(m);
}
