// korvane.compiler.gate_lowering: rewriting core circuits into a native gate set.
//
// GateDecomposer keeps a native gate set and lowers every gate that is not native through one of nine
// per-type rules (H, X, Y, Z, S, T, CZ, SWAP, TOFFOLI); a gate of another type stays with a warning. One
// pass: what a rule emits is not lowered again, so a result may hold gates outside the native set. A gate
// with controls is lowered as a whole (the rules know no controls). For the compiler, _lower_controlled
// lowers every controlled gate before placement and _lower_fully lowers rule results again until native.
//
// Invariants:
// - decompose reaches decompose_gate, and decompose_gate reaches is_native and the rules, through attribute
//   lookup on the decomposer, so overrides and patches take effect; the rules read native_gates directly.
// - Each pass reads a gate's type once through the circuit bridge's gate views; kept gates are the input's own objects,
//   appended to the result's gate list directly.
// - decompose, _lower_controlled and _lower_fully refuse controls that cannot exist (model::check_controls)
//   before any work.
// - The input circuit is never changed. Logging goes to "korvane.compiler.gate_lowering" only.
#include "korvane/templates/amplification.hpp"
#include "pyglue/pyglue.hpp"
#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"

#include "native/gates.hpp"
#include "model/circuit_kinds.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using model::gate_view;
using model::pass_state;
using native::gate_kind;

// ------------------------------------------------------------ module state

struct decomposer_objects {
    pyglue::kept<> circuit, gate;
    model::gate_maker make_gate;  // Gate(...) without a Python call while Gate.__init__ is the model's own
    // This module's own methods, to recognise a lookup that found no override.
    pyglue::kept<> decompose_gate_fn, is_native_fn;
    std::vector<std::pair<const pyglue::name*, PyObject*>> rule_fns;
} core_model;

pyglue::module_ref this_module;  // GateDecomposer is looked up here at call time
const pyglue::logger logger("korvane.compiler.gate_lowering");

constexpr double pi = std::numbers::pi;

nb::handle member(gate_kind k) { return model::core_gate_type(k); }

// ------------------------------------------------------------------ rules

/// `gate.targets` unpacked into exactly `count` indices, with Python's unpacking ValueError otherwise.
std::vector<nb::object> unpack(nb::handle gate, size_t count) {
    nb::object items = pyglue::list_of(gate.attr("targets"_n));
    size_t n = (size_t) PyList_GET_SIZE(items.ptr());
    if (n > count)
        pyglue::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    if (n < count)
        pyglue::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                            std::to_string(n) + ")");
    std::vector<nb::object> out;
    for (size_t i = 0; i < n; ++i) out.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), (Py_ssize_t) i)));
    return out;
}

/// targets[0], with Python's IndexError for an empty list.
nb::object first_index(nb::handle gate) { return pyglue::item(gate.attr("targets"_n), 0); }

bool has(nb::handle native, gate_kind k) { return pyglue::contains(native, member(k)); }

/// One emitted gate: Gate(type, targets=[qubits...]) with parameters {"angle": angle} for rotations.
class emitter {
public:
    nb::list out;
    emitter& operator()(gate_kind k, std::initializer_list<nb::handle> qubits) {
        nb::list targets;
        for (nb::handle q : qubits) targets.append(q);
        return emit(k, targets, {});
    }
    emitter& operator()(gate_kind k, nb::handle q, double angle) {
        nb::list targets;
        targets.append(q);
        nb::dict parameters;
        parameters["angle"_n] = nb::float_(angle);
        return emit(k, targets, parameters);
    }

private:
    emitter& emit(gate_kind k, nb::handle targets, nb::handle parameters) {
        if (native_) {
            out.append(core_model.make_gate(member(k), targets, parameters));
            return *this;
        }
        nb::dict kw;
        kw["targets"_n] = targets;
        if (parameters.is_valid()) kw["parameters"_n] = parameters;
        out.append(core_model.gate(member(k), **kw));
        return *this;
    }
    bool native_ = core_model.make_gate.usable();
};

nb::list unchanged(nb::handle gate) {
    nb::list out;
    out.append(gate);
    return out;
}

nb::list hadamard_rule(nb::handle native, nb::handle gate) {
    nb::object q = first_index(gate);
    emitter e;
    if (has(native, gate_kind::rz) && has(native, gate_kind::ry))
        return e(gate_kind::rz, q, pi)(gate_kind::ry, q, pi / 2).out;
    if (has(native, gate_kind::sx) && has(native, gate_kind::rz))
        return e(gate_kind::rz, q, pi / 2)(gate_kind::sx, {q})(gate_kind::rz, q, pi / 2).out;
    return unchanged(gate);
}

nb::list x_rule(nb::handle native, nb::handle gate) {
    nb::object q = first_index(gate);
    emitter e;
    if (has(native, gate_kind::rx)) return e(gate_kind::rx, q, pi).out;
    if (has(native, gate_kind::sx)) return e(gate_kind::sx, {q})(gate_kind::sx, {q}).out;
    return unchanged(gate);
}

nb::list y_rule(nb::handle native, nb::handle gate) {
    nb::object q = first_index(gate);
    emitter e;
    if (has(native, gate_kind::ry)) return e(gate_kind::ry, q, pi).out;
    if (has(native, gate_kind::rz) && has(native, gate_kind::rx))
        return e(gate_kind::rz, q, pi)(gate_kind::rx, q, pi).out;
    return unchanged(gate);
}

template <int divisor>
nb::list phase_rule(nb::handle native, nb::handle gate) {
    nb::object q = first_index(gate);
    if (has(native, gate_kind::rz)) return emitter()(gate_kind::rz, q, pi / divisor).out;
    return unchanged(gate);
}

nb::list cz_rule(nb::handle native, nb::handle gate) {
    std::vector<nb::object> q = unpack(gate, 2);
    if (has(native, gate_kind::cnot) && has(native, gate_kind::h))
        return emitter()(gate_kind::h, {q[1]})(gate_kind::cnot, {q[0], q[1]})(gate_kind::h, {q[1]}).out;
    return unchanged(gate);
}

nb::list swap_rule(nb::handle native, nb::handle gate) {
    std::vector<nb::object> q = unpack(gate, 2);
    if (has(native, gate_kind::cnot))
        return emitter()(gate_kind::cnot, {q[0], q[1]})(gate_kind::cnot, {q[1], q[0]})(gate_kind::cnot, {q[0], q[1]})
            .out;
    return unchanged(gate);
}

nb::list toffoli_rule(nb::handle native, nb::handle gate) {
    std::vector<nb::object> q = unpack(gate, 3);
    if (!has(native, gate_kind::cnot)) return unchanged(gate);
    nb::handle c1 = q[0], c2 = q[1], t = q[2];
    emitter e;
    // The standard fifteen-gate network; T-dagger (positions 3, 7 and 14) is RZ(-pi/4).
    e(gate_kind::h, {t})(gate_kind::cnot, {c2, t})(gate_kind::rz, t, -pi / 4)(gate_kind::cnot, {c1, t});
    e(gate_kind::t, {t})(gate_kind::cnot, {c2, t})(gate_kind::rz, t, -pi / 4)(gate_kind::cnot, {c1, t});
    e(gate_kind::t, {c2})(gate_kind::t, {t})(gate_kind::h, {t})(gate_kind::cnot, {c1, c2});
    e(gate_kind::t, {c1})(gate_kind::rz, c2, -pi / 4)(gate_kind::cnot, {c1, c2});
    return e.out;
}

using rule_fn = nb::list (*)(nb::handle native, nb::handle gate);

/// The rule of a kind, natively, or null.
rule_fn native_rule(gate_kind k) {
    switch (k) {
        case gate_kind::h:
            return hadamard_rule;
        case gate_kind::x:
            return x_rule;
        case gate_kind::y:
            return y_rule;
        case gate_kind::z:
            return phase_rule<1>;
        case gate_kind::s:
            return phase_rule<2>;
        case gate_kind::t:
            return phase_rule<4>;
        case gate_kind::cz:
            return cz_rule;
        case gate_kind::swap:
            return swap_rule;
        case gate_kind::toffoli:
            return toffoli_rule;
        default:
            return nullptr;
    }
}

/// A rule as a method: it reads the decomposer's native set at each call.
template <rule_fn rule>
nb::list rule_method(nb::handle self, nb::handle gate) {
    return rule(self.attr("native_gates"_n), gate);
}

// ------------------------------------------------- lowering to the native set

/// The kinds that the rules can bring into `native` (as a set of kinds; other types in `native` count only
/// when asked through `native` itself): the native ones, then every kind with a rule whose alternative is
/// made of reachable kinds, until nothing changes. Only the CZ rule (needs H) and the TOFFOLI rule (emits H
/// and T) depend on kinds that have rules themselves.
model::kind_flags reachable_kinds(nb::handle native) {
    model::kind_flags r{};
    for (size_t i = 0; i < native::gate_kind_count; ++i) r[i] = has(native, gate_kind(i));
    auto in = [&](gate_kind k) { return r[size_t(k)]; };
    for (bool changed = true; changed;) {
        changed = false;
        auto mark = [&](gate_kind k, bool ok) {
            if (ok && !in(k)) r[size_t(k)] = changed = true;
        };
        mark(gate_kind::h, (in(gate_kind::rz) && in(gate_kind::ry)) || (in(gate_kind::sx) && in(gate_kind::rz)));
        mark(gate_kind::x, in(gate_kind::rx) || in(gate_kind::sx));
        mark(gate_kind::y, in(gate_kind::ry) || (in(gate_kind::rz) && in(gate_kind::rx)));
        for (gate_kind k : {gate_kind::z, gate_kind::s, gate_kind::t}) mark(k, in(gate_kind::rz));
        mark(gate_kind::cz, in(gate_kind::cnot) && in(gate_kind::h));
        mark(gate_kind::swap, in(gate_kind::cnot));
        mark(gate_kind::toffoli, in(gate_kind::cnot) && in(gate_kind::h) && in(gate_kind::t) && in(gate_kind::rz));
    }
    return r;
}

/// The reachable kinds as a Python set of members, for the rules to test.
nb::object kind_set_object(const model::kind_flags& r) {
    nb::set set;
    for (size_t i = 0; i < native::gate_kind_count; ++i)
        if (r[i]) set.add(member(gate_kind(i)));
    return set;
}

/// Native-set membership of a view: core kinds from a table read once per pass, other types through
/// `native` itself. A gate with controls is never native.
class native_test {
public:
    explicit native_test(nb::handle native) : native_(native) {
        for (size_t i = 0; i < native::gate_kind_count; ++i) flags_[i] = has(native, gate_kind(i));
    }
    bool operator()(pass_state& p, gate_view& v) const {
        const gate_kind k = p.kind_of(v);
        if (p.has_controls(v)) return false;
        return k != model::other_gate_kind ? flags_[size_t(k)] : pyglue::contains(native_, v.type);
    }

private:
    nb::handle native_;
    model::kind_flags flags_{};
};

/// The types of gates that are not native, each once, in order of first appearance.
class type_list {
public:
    void add(const gate_view& v) {
        if (!pyglue::contains(list, v.type)) list.append(nb::handle(v.type));
    }
    nb::list list;
};

/// One pass of lower_fully: appends a gate lowered through the rules, run against the reachable set,
/// until only native gates or gates no rule can lower are left (those noted in `left`). A gate with
/// controls is kept: it is lowered before routing. `made` holds the views of the gates the rules emit.
struct full_lowering {
    model::circuit_writer& out;
    nb::handle reachable;
    const model::kind_flags& r;
    const native_test& is_native;
    pass_state& made;
    type_list& left;

    static bool lowerable(const model::kind_flags& r, const native_test& is_native, pass_state& p, gate_view& v) {
        return r[size_t(p.kind_of(v))] && !p.has_controls(v) && !is_native(p, v);
    }

    void operator()(pass_state& p, gate_view& v) {
        nb::handle gate = v.gate;
        if (lowerable(r, is_native, p, v)) {
            nb::list out = native_rule(v.k)(reachable, gate);
            if (!(nb::len(out) == 1 && out[0].is(gate))) {
                for (nb::handle g : out) {
                    gate_view emitted = made.view(nb::borrow(g));
                    (*this)(made, emitted);
                }
                return;
            }
        }
        if (!is_native(p, v)) left.add(v);
        out.append(gate);
    }
};

void warn_left(const type_list& left) {
    if (!logger.enabled(pyglue::logger::WARNING) || nb::len(left.list) == 0) return;
    std::string listed;
    for (nb::handle t : left.list) listed += (listed.empty() ? "" : ", ") + pyglue::format(t, "");
    logger.warning("Gates outside the native gate set remain: " + listed);
}

/// The types of the gates of `circuit` outside `native` or with controls, each once, in order of first
/// appearance.
nb::list non_native_types(nb::handle native, nb::handle circuit) {
    const native_test is_native(native);
    type_list left;
    pass_state p(circuit);
    for (gate_view& v : p.seq)
        if (!is_native(p, v)) left.add(v);
    return left.list;
}

/// `circuit` with every gate outside native_gates lowered through the module's rules as far as they reach:
/// a rule's result that is not native is lowered again (CZ through H when H is not native but can be made,
/// the Toffoli rule's H and T). Gates already native, gates with controls and gates no chain of rules brings
/// into the set stay as they are. The circuit itself when nothing changes. A warning names the types of the
/// gates left outside the set (gates with controls count as outside).
nb::object lower_fully(nb::handle self, nb::handle circuit) {
    model::check_controls(circuit);
    nb::object native = self.attr("native_gates"_n);
    const native_test is_native(native);
    const model::kind_flags r = reachable_kinds(native);
    pass_state p(circuit);
    type_list left;
    const size_t n = p.seq.size();
    size_t first = n;  // the first gate to lower
    for (size_t i = 0; i < n && first == n; ++i) {
        gate_view& v = p.seq[i];
        if (full_lowering::lowerable(r, is_native, p, v))
            first = i;
        else if (!is_native(p, v))
            left.add(v);
    }
    if (first == n) {
        warn_left(left);
        return nb::borrow(circuit);
    }
    nb::object reachable = kind_set_object(r);
    nb::object result = model::new_circuit(core_model.circuit, circuit.attr("n_qubits"_n));
    model::circuit_writer out(result);
    for (size_t i = 0; i < first; ++i) out.append(p.seq[i].gate);
    pass_state made;
    full_lowering lower{out, reachable, r, is_native, made, left};
    for (size_t i = first; i < n; ++i) lower(p, p.seq[i]);
    warn_left(left);
    return result;
}

// ------------------------------------------------------- controlled gates
//
// A gate with controls becomes one- and two-qubit gates: RZ with RY (or RX when RX is native and RY is
// not) and CNOT. With one control, C-U = P(alpha) on the control and A X B X C on the target, where
// U = e^{i alpha} RZ(beta) RY(gamma) RZ(delta), A = RZ(beta) RY(gamma/2), B = RY(-gamma/2) RZ(-(delta+beta)/2),
// C = RZ((delta-beta)/2), so ABC = 1 and AXBXC = U e^{-i alpha}. With k >= 2 controls the two CNOTs become
// multi-controlled X gates (the templates' append_x_on_ones: H, the multi-controlled phase of pi on the controls
// and the target, H)
// and P(alpha) the multi-controlled phase on the controls, exact up to a global phase, no ancilla: a Gray-code
// polynomial in CNOT and RZ (2^(k+1) - 1 RZ per X) up to five controls, a construction quadratic in k (CNOT,
// RY, RZ) beyond. CNOT, CZ and TOFFOLI with controls are X or Z with more controls; SWAP [a, b]
// with controls is CNOT [b, a], X on b controlled by the controls and a, CNOT [b, a].

using mat2 = std::array<std::complex<double>, 4>;  // row-major

mat2 multiply(const mat2& a, const mat2& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

/// U = e^{i alpha} RZ(beta) RY(gamma) RZ(delta).
struct euler {
    double alpha, beta, gamma, delta;
};

euler zyz(const mat2& u) {
    const std::complex<double> det = u[0] * u[3] - u[1] * u[2];
    const double alpha = std::arg(det) / 2;
    const std::complex<double> turn = std::polar(1.0, -alpha);
    const std::complex<double> a = u[0] * turn, b = u[2] * turn;  // W = e^{-i alpha} U = [[a, -b*], [b, a*]]
    const double gamma = 2 * std::atan2(std::abs(b), std::abs(a));
    double sum = std::abs(a) > 1e-12 ? -2 * std::arg(a) : 0.0;  // beta + delta
    double diff = std::abs(b) > 1e-12 ? 2 * std::arg(b) : 0.0;  // beta - delta
    return {alpha, (sum + diff) / 2, gamma, (sum - diff) / 2};
}

mat2 rz_matrix(double t) { return {std::polar(1.0, -t / 2), 0, 0, std::polar(1.0, t / 2)}; }
mat2 ry_matrix(double t) { return {std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)}; }

/// Emits controlled gates as one- and two-qubit gates into a circuit.
class controlled_lowering {
public:
    controlled_lowering(model::circuit_writer& w, bool use_rx) : w_(w), use_rx_(use_rx) {}

    /// The gate lowered, or false (nothing emitted) when it has no such form: a type without a one-qubit
    /// matrix (MS, a type of another library), a wrong number of targets, an angle that is not a real number.
    bool lower(gate_view& v, nb::handle gate) {
        std::vector<nb::object> controls = objects(v.controls), targets = objects(v.targets);
        switch (v.k) {
            case gate_kind::cnot:
            case gate_kind::cz:
            case gate_kind::toffoli: {
                const size_t arity = v.k == gate_kind::toffoli ? 3 : 2;
                if (targets.size() != arity) return false;
                controls.insert(controls.end(), targets.begin(), targets.end() - 1);
                const mat2 x{0, 1, 1, 0}, z{1, 0, 0, -1};
                controlled(controls, targets.back(), v.k == gate_kind::cz ? z : x);
                return true;
            }
            case gate_kind::swap: {
                if (targets.size() != 2) return false;
                w_.pair(gate_kind::cnot, targets[1], targets[0]);
                controls.push_back(targets[0]);
                controlled(controls, targets[1], {0, 1, 1, 0});
                w_.pair(gate_kind::cnot, targets[1], targets[0]);
                return true;
            }
            default:
                break;
        }
        if (targets.size() != 1 || v.k == model::other_gate_kind) return false;
        const native::gate_param param = native::info(v.k).param;
        double value = 0.0;
        if (param != native::gate_param::none) {
            nb::object parameters = gate.attr("parameters"_n);
            nb::object given = param == native::gate_param::angle ? model::angle_of(parameters) : phi_of(parameters);
            if (given.is_valid()) {
                if (!pyglue::is_real_number(given)) return false;
                value = pyglue::to_float(given);
            }
        }
        std::array<std::complex<double>, 4> m;
        if (!native::one_qubit_matrix(v.k, value, m)) return false;
        controlled(controls, targets[0], m);
        return true;
    }

private:
    static nb::object phi_of(nb::handle parameters) {
        return PyDict_Check(parameters.ptr()) ? pyglue::find_item(parameters, "phi"_n) : nb::object();
    }

    static std::vector<nb::object> objects(nb::handle list) {
        std::vector<nb::object> out;
        if (list.is_none()) return out;
        nb::object items = pyglue::list_of(list);
        for (nb::handle q : items) out.push_back(nb::borrow(q));
        return out;
    }

    void rotation(gate_kind k, nb::handle q, double angle) {
        if (std::abs(std::remainder(angle, 2 * pi)) > 1e-12) w_.rotation(k, q, angle);
    }

    /// A one-qubit unitary up to a global phase as RZ RY RZ, or RZ RX RZ (RY(g) = RZ(pi/2) RX(g) RZ(-pi/2)).
    void unitary(nb::handle q, const mat2& u) {
        const euler e = zyz(u);
        if (use_rx_) {
            rotation(gate_kind::rz, q, e.delta - pi / 2);
            rotation(gate_kind::rx, q, e.gamma);
            rotation(gate_kind::rz, q, e.beta + pi / 2);
            return;
        }
        rotation(gate_kind::rz, q, e.delta);
        rotation(gate_kind::ry, q, e.gamma);
        rotation(gate_kind::rz, q, e.beta);
    }

    /// X on t controlled by every qubit of `controls`.
    void controlled_x(const std::vector<nb::object>& controls, nb::handle t) {
        if (controls.size() == 1) return w_.pair(gate_kind::cnot, controls[0], t);
        const double r = 1 / std::sqrt(2.0);
        const mat2 h{r, r, r, -r};
        std::vector<nb::object> all(controls);
        all.push_back(nb::borrow(t));
        korvane::templates::append_x_on_ones(w_, all, [&](nb::handle q) { unitary(q, h); });
    }

    void controlled(const std::vector<nb::object>& controls, nb::handle t, const mat2& u) {
        const euler e = zyz(u);
        unitary(t, rz_matrix((e.delta - e.beta) / 2));  // C
        controlled_x(controls, t);
        unitary(t, multiply(ry_matrix(-e.gamma / 2), rz_matrix(-(e.delta + e.beta) / 2)));  // B
        controlled_x(controls, t);
        unitary(t, multiply(rz_matrix(e.beta), ry_matrix(e.gamma / 2)));  // A
        if (std::abs(std::remainder(e.alpha, 2 * pi)) > 1e-12) {
            if (controls.size() == 1)
                w_.rotation(gate_kind::rz, controls[0], e.alpha);
            else
                korvane::templates::append_phase_on_ones(w_, controls, e.alpha);
        }
    }

    model::circuit_writer& w_;
    bool use_rx_;
};

bool rx_basis(nb::handle native) { return has(native, gate_kind::rx) && !has(native, gate_kind::ry); }

/// `circuit` with every gate that has controls lowered into one- and two-qubit gates (see above); the
/// circuit itself when none has controls. A controlled gate without such a form stays as it is.
nb::object lower_controlled(nb::handle self, nb::handle circuit) {
    model::check_controls(circuit);
    pass_state p(circuit);
    bool any = false;
    for (gate_view& v : p.seq)
        if (p.has_controls(v)) {
            any = true;
            break;
        }
    if (!any) return nb::borrow(circuit);
    nb::object result = model::new_circuit(core_model.circuit, circuit.attr("n_qubits"_n));
    model::circuit_writer w(result);
    controlled_lowering lowering(w, rx_basis(self.attr("native_gates"_n)));
    for (gate_view& v : p.seq) {
        if (p.loaded(v).has_controls && lowering.lower(v, v.gate)) continue;
        w.append(v.gate);
    }
    return result;
}

void warn_no_rule(nb::handle gate_type, bool controlled = false);

/// decompose_gate of a gate with controls: its lowered gates as a new list, or [gate] with a warning.
nb::list lower_controlled_gate(nb::handle native, nb::handle gate) {
    pass_state p;
    gate_view& v = p.loaded(p.seq.emplace_back(p.view(nb::borrow(gate))));
    int64_t width = 0;  // a scratch circuit wide enough for the gate's qubits
    for (nb::handle list : {nb::handle(v.targets), nb::handle(v.controls)}) {
        if (list.is_none()) continue;
        for (nb::handle q : pyglue::list_of(list)) width = std::max(width, pyglue::to_index(q.ptr()) + 1);
    }
    nb::object scratch = model::new_circuit(core_model.circuit, nb::int_(width));
    model::circuit_writer w(scratch);
    if (controlled_lowering(w, rx_basis(native)).lower(v, gate)) return pyglue::list_of(scratch.attr("gates"_n));
    warn_no_rule(v.type, true);
    return unchanged(gate);
}

// ------------------------------------------------------------- decomposer

void decomposer_init(nb::handle self, nb::handle native_gates) {
    if (native_gates.is_none()) {
        nb::set set;
        for (gate_kind k : {gate_kind::rx, gate_kind::ry, gate_kind::rz, gate_kind::cnot}) set.add(member(k));
        self.attr("native_gates"_n) = set;
    } else {
        // A set of gate names or of the backend interface's members would match no gate and lower nothing.
        if (PyAnySet_Check(native_gates.ptr()))
            for (nb::handle item : native_gates)
                if (!model::find_core_gate_kind(item))
                    pyglue::raise(PyExc_TypeError, "native_gates must hold members of korvane.core GateType, got " +
                                                       pyglue::type_name(item) + " " + pyglue::repr(item));
        self.attr("native_gates"_n) = native_gates;
    }
}

bool is_native(nb::handle self, nb::handle gate_type) {
    return pyglue::contains(self.attr("native_gates"_n), gate_type);
}

const pyglue::name* rule_of(gate_kind k) {
    switch (k) {
        case gate_kind::h:
            return &"_decompose_hadamard"_n;
        case gate_kind::x:
            return &"_decompose_x"_n;
        case gate_kind::y:
            return &"_decompose_y"_n;
        case gate_kind::z:
            return &"_decompose_z"_n;
        case gate_kind::s:
            return &"_decompose_s"_n;
        case gate_kind::t:
            return &"_decompose_t"_n;
        case gate_kind::cz:
            return &"_decompose_cz"_n;
        case gate_kind::swap:
            return &"_decompose_swap"_n;
        case gate_kind::toffoli:
            return &"_decompose_toffoli"_n;
        default:
            return nullptr;
    }
}

void warn_no_rule(nb::handle gate_type, bool controlled) {
    if (logger.enabled(pyglue::logger::WARNING))
        logger.warning(std::string("No decomposition rule for ") + (controlled ? "controlled " : "") +
                       pyglue::format(gate_type, "") + ", keeping as-is");
}

/// decompose_gate on a gate whose type the caller has read.
nb::list lower(nb::handle self, nb::handle gate, nb::handle gate_type) {
    // The rules know no controls: a controlled gate is lowered as a whole.
    if (pyglue::to_bool(gate.attr("controls"_n))) return lower_controlled_gate(self.attr("native_gates"_n), gate);
    if (pyglue::to_bool(self.attr("is_native"_n)(gate_type))) return unchanged(gate);
    if (const pyglue::name* rule = rule_of(model::gate_kind_of(gate_type)))
        return pyglue::list_of(self.attr(*rule)(gate));
    warn_no_rule(gate_type);
    return unchanged(gate);
}

nb::list decompose_gate(nb::handle self, nb::handle gate) { return lower(self, gate, gate.attr("gate_type"_n)); }

/// Whether decompose_gate, is_native and every rule are this module's own on `self`, so a pass may run them
/// natively.
bool all_own(nb::handle self, nb::handle found_decompose_gate) {
    if (!pyglue::is_own_method(found_decompose_gate, self, core_model.decompose_gate_fn)) return false;
    if (!pyglue::is_own_method(self.attr("is_native"_n), self, core_model.is_native_fn)) return false;
    for (const auto& [rule, own] : core_model.rule_fns)
        if (!pyglue::is_own_method(self.attr(*rule), self, own)) return false;
    return true;
}

nb::object decompose(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "GateDecomposer.decompose");
    model::check_controls(circuit);
    nb::object result = model::new_circuit(core_model.circuit, circuit.attr("n_qubits"_n));
    model::circuit_writer out(result);
    pass_state p(circuit);
    nb::object found = self.attr("decompose_gate"_n);
    bool native = all_own(self, found);
    auto append = [&](nb::handle g) { out.append(g); };
    for (gate_view& v : p.seq) {
        nb::handle gate = v.gate;
        if (!native) {
            for (nb::handle g : nb::object(found(gate))) append(g);
            continue;
        }
        // The model's own decompose_gate, is_native and rules, without a Python call per gate.
        nb::object set = self.attr("native_gates"_n);
        gate_kind k = p.kind_of(v);
        if (p.has_controls(v)) {
            for (nb::handle g : lower_controlled_gate(set, gate)) append(g);
        } else if (pyglue::contains(set, v.type)) {
            append(gate);
        } else if (rule_fn rule = native_rule(k)) {
            for (nb::handle g : rule(set, gate)) append(g);
        } else {
            warn_no_rule(v.type);
            append(gate);
        }
    }
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Decomposed " + std::to_string(p.seq.size()) + " gates to " +
                    std::to_string(nb::len(nb::object(result.attr("gates"_n)))) + " native gates");
    return result;
}

void define_decomposer(nb::module_& m) {
    pyglue::class_builder cls(m, "GateDecomposer");
    cls.doc(
           "Lowers gates into a native gate set (default RX, RY, RZ, CNOT) in a single pass.\n\n"
           "A native gate stays as it is; H, X, Y, Z, S, T, CZ, SWAP and TOFFOLI go through their rule when\n"
           "it applies and stay otherwise; any other type stays with a warning. What a rule emits is not\n"
           "lowered again, so the result may hold gates outside the native set (the Toffoli rule emits H and\n"
           "T whatever the set). A gate with controls is lowered as a whole into RZ, RY (or RX) and CNOT\n"
           "(see _lower_controlled), whatever its type. native_gates is the set given, by reference; its\n"
           "items must be GateType members (TypeError otherwise).")
        .def("__init__", {"self", {"native_gates", nb::none()}}, decomposer_init)
        .def("is_native", {"self", "gate_type"}, is_native, "Whether gate_type is in native_gates now.")
        .def("decompose_gate", {"self", "gate"}, decompose_gate,
             "The gates that take the place of gate, as a new list. A gate with controls is lowered as\n"
             "_lower_controlled lowers it (the rules know no controls), or kept with a warning.")
        .def("_decompose_hadamard", {"self", "gate"}, rule_method<hadamard_rule>,
             "RZ(pi), RY(pi/2); or RZ(pi/2), SX, RZ(pi/2); else the gate itself.")
        .def("_decompose_x", {"self", "gate"}, rule_method<x_rule>, "RX(pi); or SX, SX; else the gate itself.")
        .def("_decompose_y", {"self", "gate"}, rule_method<y_rule>, "RY(pi); or RZ(pi), RX(pi); else the gate itself.")
        .def("_decompose_z", {"self", "gate"}, rule_method<phase_rule<1>>, "RZ(pi); else the gate itself.")
        .def("_decompose_s", {"self", "gate"}, rule_method<phase_rule<2>>, "RZ(pi/2); else the gate itself.")
        .def("_decompose_t", {"self", "gate"}, rule_method<phase_rule<4>>, "RZ(pi/4); else the gate itself.")
        .def("_decompose_cz", {"self", "gate"}, rule_method<cz_rule>,
             "H on the second qubit, CNOT, H on the second qubit (needs CNOT and H); else the gate itself.")
        .def("_decompose_swap", {"self", "gate"}, rule_method<swap_rule>,
             "Three CNOTs, [a, b], [b, a], [a, b] (needs CNOT); else the gate itself.")
        .def("_decompose_toffoli", {"self", "gate"}, rule_method<toffoli_rule>,
             "The fifteen-gate network of 2 H, 6 CNOT, 4 T and 3 T-dagger gates when CNOT is native, else the\n"
             "gate itself. GateType has no T-dagger, so positions 3, 7 and 14 are RZ(-pi/4): this rule is the\n"
             "one that emits a negative angle, and its H and T gates stay whatever the native set.")
        .def("decompose", {"self", "circuit"}, decompose,
             "A new circuit holding, in order, decompose_gate of every gate of circuit.")
        .def("_lower_fully", {"self", "circuit"}, lower_fully,
             "circuit with every gate outside native_gates lowered through this module's rules as far as\n"
             "they reach (a rule's result that is not native is lowered again), or circuit itself when no\n"
             "gate changes. Gates with controls, and gates no chain of rules brings into the set, stay; a\n"
             "warning names their types.")
        .def(
            "_non_native_types", {"self", "circuit"},
            [](nb::handle self, nb::handle circuit) { return non_native_types(self.attr("native_gates"_n), circuit); },
            "The types of the gates of circuit outside native_gates or with controls, each once, in order\n"
            "of first appearance.")
        .def("_lower_controlled", {"self", "circuit"}, lower_controlled,
             "circuit with every gate that has controls lowered into RZ, RY (RX when RX is native and RY is\n"
             "not) and CNOT: one control by the two-CNOT construction, more through multi-controlled X\n"
             "gates made of the templates' multi-controlled phase (from six controls it also holds RY);\n"
             "circuit itself when no gate has controls. A controlled gate with a symbolic angle or no\n"
             "one-qubit matrix stays.");
    nb::object decomposer = cls.finish();
    PyObject* dict = ((PyTypeObject*) decomposer.ptr())->tp_dict;
    core_model.decompose_gate_fn = pyglue::find_item(dict, "decompose_gate"_n);
    core_model.is_native_fn = pyglue::find_item(dict, "is_native"_n);
    for (const pyglue::name* rule :
         {&"_decompose_hadamard"_n, &"_decompose_x"_n, &"_decompose_y"_n, &"_decompose_z"_n, &"_decompose_s"_n,
          &"_decompose_t"_n, &"_decompose_cz"_n, &"_decompose_swap"_n, &"_decompose_toffoli"_n})
        core_model.rule_fns.emplace_back(rule, pyglue::find_item(dict, *rule).release().ptr());

    pyglue::def(
        m, "decompose_to_native_gates", {"circuit", {"native_gates", nb::none()}},
        [](nb::handle circuit, nb::handle native_gates) {
            model::require_circuit_kind(circuit, model::circuit_kind::core, "decompose_to_native_gates");
            nb::dict kw;
            kw["native_gates"_n] = native_gates;
            return this_module.attr("GateDecomposer"_n)(**kw).attr("decompose"_n)(circuit);
        },
        "GateDecomposer(native_gates=native_gates).decompose(circuit).");
}

}  // namespace

NB_MODULE(gate_lowering, m) {
    m.doc() = "Gate decomposition of core-model circuits into native gate sets.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core",
                         {{"UnifiedCircuit", core_model.circuit}, {"Gate", core_model.gate}, "GateType"});
    core_model.make_gate.bind(core_model.gate);
    m.attr("np"_n) = pyglue::import("numpy");
    m.attr("logger"_n) = logger.object();
    define_decomposer(m);
}
