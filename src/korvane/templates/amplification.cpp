#include "korvane/templates/amplification.hpp"
#include "model/run_checks.hpp"
#include "native/interrupt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

using namespace pyglue::literals;

namespace korvane::templates {

using native::gate_kind;

namespace {

/// Qubits of a gate on three or more qubits: distinct indices, or ValueError naming the repeated one.
void check_distinct(const std::vector<nb::object>& qubits) {
    std::set<int64_t> seen;
    for (const nb::object& q : qubits)
        if (!seen.insert(pyglue::to_index(q.ptr())).second)
            pyglue::raise(PyExc_ValueError, "Repeated qubit in multi-controlled gate: " + pyglue::str(q));
}

// ------------------------------------------------------------------ the quadratic multi-controlled phase
//
// MCP(l) on qubits q0..qn = C^n RZ(l) from q0..q(n-1) onto qn, then MCP(l/2) on q0..q(n-1) (qn free from
// then on), down to RZ(l) on one qubit or a Gray-code phase polynomial where that is shorter. Each C^m RZ is
// built from relative-phase multi-controlled X gates (D·MCX, D diagonal) made of relative-phase Toffolis
// (RY(pi/4), CNOT, RY(pi/4), CNOT, RY(-pi/4), CNOT, RY(-pi/4)) over borrowed qubits in any state: every
// such gate appears as M ... M^-1 around a diagonal, where D cancels, so the result is exact up to a
// global phase alone. Gates are planned as indices into the qubit list and appended at the end.

struct step {
    gate_kind k;
    int32_t a, b;  // CNOT [a, b]; one-qubit gates on a
    double angle;
};
using steps = std::vector<step>;
using qubit_ids = std::vector<int32_t>;

constexpr double pi_over_4 = std::numbers::pi / 4;

void cnot(steps& out, int32_t c, int32_t t) { out.push_back({gate_kind::cnot, c, t, 0.0}); }
void rz(steps& out, int32_t q, double angle) { out.push_back({gate_kind::rz, q, 0, angle}); }

/// Appends the inverse of out[from, to): reversed, rotation angles negated (the rest is self-inverse).
void append_inverse_of(steps& out, size_t from, size_t to) {
    for (size_t i = to; i-- > from;) {
        step s = out[i];
        if (s.k == gate_kind::ry || s.k == gate_kind::rz) s.angle = -s.angle;
        out.push_back(s);
    }
}

/// RY(pi/4), CNOT[b, t], RY(pi/4) on t: the outer part of a relative-phase Toffoli.
void half_toffoli(steps& out, int32_t b, int32_t t) {
    out.push_back({gate_kind::ry, t, 0, pi_over_4});
    cnot(out, b, t);
    out.push_back({gate_kind::ry, t, 0, pi_over_4});
}

/// A Toffoli up to a diagonal: t ^= a·b.
void relative_toffoli(steps& out, int32_t a, int32_t b, int32_t t) {
    const size_t from = out.size();
    half_toffoli(out, b, t);
    const size_t to = out.size();
    cnot(out, a, t);
    append_inverse_of(out, from, to);
}

/// The ladder of a relative-phase X with controls x[0..p) over borrowed a[0..p-2): the Toffolis onto
/// a[p-3] .. a[1], the one onto a[0], back up, with the outer parts of each pair of equal Toffolis cancelled.
void ladder(steps& out, const int32_t* x, const int32_t* a, int p) {
    const size_t from = out.size();
    for (int j = p - 2; j >= 2; --j) {
        half_toffoli(out, x[j], a[j - 1]);
        cnot(out, a[j - 2], a[j - 1]);
    }
    const size_t to = out.size();
    relative_toffoli(out, x[0], x[1], a[0]);
    append_inverse_of(out, from, to);
}

/// The part of a relative-phase X from `controls` onto t that does not cancel around a diagonal on other
/// qubits: for p >= 3 the Toffolis onto t around one ladder (over dirty[0..p-2)).
void x_core(steps& out, const qubit_ids& controls, int32_t t, const qubit_ids& dirty) {
    const int p = (int) controls.size();
    if (p == 1) return cnot(out, controls[0], t);
    if (p == 2) return relative_toffoli(out, controls[0], controls[1], t);
    const size_t from = out.size();
    half_toffoli(out, controls[p - 1], t);
    cnot(out, dirty[p - 3], t);
    const size_t to = out.size();
    ladder(out, controls.data(), dirty.data(), p);
    append_inverse_of(out, from, to);
}

/// The whole relative-phase X: the core and, for p >= 3, the second ladder that restores the borrowed qubits.
void x_full(steps& out, const qubit_ids& controls, int32_t t, const qubit_ids& dirty) {
    x_core(out, controls, t, dirty);
    if (controls.size() >= 3) ladder(out, controls.data(), dirty.data(), (int) controls.size());
}

int64_t core_cnots(int64_t p) { return p == 1 ? 1 : p == 2 ? 3 : 4 * p - 5; }
int64_t full_cnots(int64_t p) { return p <= 2 ? core_cnots(p) : 8 * p - 14; }

qubit_ids joined(const qubit_ids& a, const qubit_ids& b) {
    qubit_ids out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

/// Plans by CNOT count: for C^m RZ with f borrowable qubits, how to split the controls; for MCP on n qubits
/// with f borrowable ones, whether the Gray-code polynomial is shorter.
class phase_planner {
public:
    struct rz_plan {
        int64_t cost;
        int32_t split;  // 0: one relative-phase X over borrowed qubits; else the size of the first group
        bool collapse;  // the first group's X borrows only outside qubits, so its second ladder cancels
    };

    rz_plan rz_split(int64_t m, int64_t f) {
        if (m == 1) return {2, 0, false};
        if (m == 2 || m - 2 <= f) return {2 * core_cnots(m), 0, false};
        const uint64_t key = (uint64_t) m << 32 | (uint64_t) f;
        if (auto it = rz_.find(key); it != rz_.end()) return it->second;
        rz_plan best{std::numeric_limits<int64_t>::max(), 0, false};
        const int64_t candidates[] = {1, 2, 3, m / 2 - 2, m / 2 - 1, m / 2, m / 2 + 1, m / 2 + 2, f, f + 1, f + 2};
        for (int64_t a : candidates) {
            const int64_t b = m - a;
            if (a < 1 || b < 1 || (a >= 3 && a - 2 > f + b)) continue;
            const bool collapse = a >= 3 && a - 2 <= f;
            const int64_t cost = 2 * (collapse ? core_cnots(a) : full_cnots(a)) + 2 * rz_split(b, f + a).cost;
            if (cost < best.cost) best = {cost, (int32_t) a, collapse};
        }
        rz_.emplace(key, best);
        return best;
    }

    /// Whether MCP on n qubits (f borrowable) is shorter as the Gray-code polynomial.
    bool gray(int64_t n, int64_t f) { return n < 40 && (int64_t(1) << n) - 2 <= recursive(n, f); }

private:
    /// The CNOTs of the recursion on n qubits, each lower level the shorter of the two forms.
    int64_t recursive(int64_t n, int64_t f) {
        if (n <= 1) return 0;
        const uint64_t key = (uint64_t) n << 32 | (uint64_t) f;
        if (auto it = phase_.find(key); it != phase_.end()) return it->second;
        int64_t rest = recursive(n - 1, f + 1);
        if (n - 1 < 40) rest = std::min(rest, (int64_t(1) << (n - 1)) - 2);
        const int64_t cost = rz_split(n - 1, f).cost + rest;
        phase_.emplace(key, cost);
        return cost;
    }

    std::unordered_map<uint64_t, rz_plan> rz_;
    std::unordered_map<uint64_t, int64_t> phase_;
};

/// phi·x0···x(m-1) on m qubits as a Gray-code walk of CNOT and RZ (2^m - 1 RZ, 2^m - 2 CNOT), by position:
/// cnot(c, t) and rz(q, positive) for RZ(±phi / 2^(m-1)).
template <class Cnot, class Rz>
void gray_walk(size_t m, Cnot&& cnot_at, Rz&& rz_at) {
    // phi·x0·x1···x(m-1) = sum over non-empty subsets S of alpha·(-1)^(|S|+1)·parity(S), alpha = phi / 2^(m-1).
    // For each h the subsets whose highest qubit is q[h] are walked in Gray-code order, q[h] carrying the
    // parity; RZ(theta) on a parity adds the relative phase e^{i theta parity}.
    for (size_t h = 0; h < m; ++h) {
        uint64_t previous = 0;
        for (uint64_t i = 0; i < (uint64_t(1) << h); ++i) {
            const uint64_t gc = i ^ (i >> 1);
            if (gc != previous) cnot_at((size_t) std::countr_zero(gc ^ previous), h);
            rz_at(h, (std::popcount(gc) + 1) % 2 == 1);
            previous = gc;
        }
        if (h > 0) cnot_at((size_t) (63 - std::countl_zero(previous)), h);
    }
}

double gray_alpha(size_t m, double phi) { return std::ldexp(phi, -(int) (m - 1)); }

void gray_phase(steps& out, const qubit_ids& q, double phi) {
    const double alpha = gray_alpha(q.size(), phi);
    gray_walk(
        q.size(), [&](size_t c, size_t t) { cnot(out, q[c], q[t]); },
        [&](size_t t, bool positive) { rz(out, q[t], positive ? alpha : -alpha); });
}

/// C^m RZ(theta) from `controls` onto t, borrowing `free` (qubits outside both).
void controlled_rz(steps& out, phase_planner& plan, const qubit_ids& controls, int32_t t, const qubit_ids& free,
                   double theta) {
    const int64_t m = (int64_t) controls.size();
    const phase_planner::rz_plan p = plan.rz_split(m, (int64_t) free.size());
    if (p.split == 0) {  // RZ(theta/2)·X·RZ(-theta/2)·X when the controls hold, with X relative-phase
        const size_t from = out.size();
        x_core(out, controls, t, free);
        const size_t to = out.size();
        rz(out, t, -theta / 2);
        append_inverse_of(out, from, to);
        rz(out, t, theta / 2);
        return;
    }
    // X from the first group A onto t around C^|B| RZ(-theta/2) from the second group B, then C^|B| RZ(theta/2):
    // RZ(theta) on t when both groups hold, nothing otherwise.
    const qubit_ids first(controls.begin(), controls.begin() + p.split),
        second(controls.begin() + p.split, controls.end());
    const size_t from = out.size();
    if (p.collapse)
        x_core(out, first, t, free);
    else
        x_full(out, first, t, joined(free, second));
    const size_t to = out.size();
    const qubit_ids borrowed = joined(free, first);
    controlled_rz(out, plan, second, t, borrowed, -theta / 2);
    append_inverse_of(out, from, to);
    controlled_rz(out, plan, second, t, borrowed, theta / 2);
}

/// The phase e^{i phi} on the state where every qubit of q is 1, up to a global phase, borrowing `free`;
/// `top` forces the recursion at the first level.
void quadratic_phase(steps& out, phase_planner& plan, qubit_ids q, qubit_ids free, double phi, bool top) {
    while (true) {
        const int64_t n = (int64_t) q.size();
        if (n == 1) return rz(out, q[0], phi);
        if (!top && plan.gray(n, (int64_t) free.size())) return gray_phase(out, q, phi);
        top = false;
        const int32_t t = q.back();
        q.pop_back();
        controlled_rz(out, plan, q, t, free, phi);
        free.push_back(t);
        phi /= 2;
    }
}

/// Appends planned steps on the qubit objects they index.
void emit(model::circuit_writer& w, const std::vector<nb::object>& q, const steps& plan) {
    // Checked every 10 ms here and below: an interrupted build still frees the gates it made first.
    native::interrupt_poller interrupts = native::interrupt_poller::building();
    for (const step& s : plan) {
        if (s.k == gate_kind::cnot)
            w.pair(gate_kind::cnot, q[(size_t) s.a], q[(size_t) s.b]);
        else
            w.rotation(s.k, q[(size_t) s.a], s.angle);
        interrupts.tick();
    }
}

/// Controls from which the X is the quadratic construction rather than the Gray-code polynomial.
constexpr size_t quadratic_from = 6;

void apply_mcx(nb::handle circuit, nb::handle controls, nb::int_ target) {
    nb::list list = pyglue::expect_list(controls, "controls");
    std::vector<nb::object> c;
    for (nb::handle q : list) c.push_back(nb::borrow(q));
    model::circuit_writer w(circuit);
    switch (c.size()) {
        case 0:
            w.one(gate_kind::x, target);
            return;
        case 1:
            w.pair(gate_kind::cnot, c[0], target);
            return;
        case 2:
            w.triple(gate_kind::toffoli, c[0], c[1], target);
            return;
        default:
            break;
    }
    c.push_back(target);
    check_distinct(c);
    append_x_on_ones(w, c, [&](nb::handle q) { w.one(gate_kind::h, q); });
}

void apply_mcz(const pyglue::module_ref& own, nb::handle circuit, nb::handle qubits) {
    nb::list list = pyglue::expect_list(qubits, "qubits");
    const size_t m = nb::len(list);
    if (m == 0) return;  // the global phase -1
    model::circuit_writer w(circuit);
    if (m <= 2) {
        w.add(model::core_gate_type(m == 1 ? gate_kind::z : gate_kind::cz), list);
        return;
    }
    nb::object target = list[m - 1];
    nb::list controls;
    for (size_t i = 0; i + 1 < m; ++i) controls.append(list[i]);
    w.one(gate_kind::h, target);
    own.attr("_apply_multi_controlled_x"_n)(circuit, controls, target);
    w.one(gate_kind::h, target);
}

}  // namespace

void append_multi_controlled_phase(model::circuit_writer& w, const std::vector<nb::object>& q, double phi) {
    const double alpha = gray_alpha(q.size(), phi);
    nb::object plus = nb::float_(alpha), minus = nb::float_(-alpha);
    native::interrupt_poller interrupts = native::interrupt_poller::building();
    gray_walk(
        q.size(), [&](size_t c, size_t t) { w.pair(gate_kind::cnot, q[c], q[t]); },
        [&](size_t t, bool positive) {
            w.rotation(gate_kind::rz, q[t], positive ? plus : minus);
            interrupts.tick();
        });
}

void append_phase_on_ones(model::circuit_writer& w, const std::vector<nb::object>& q, double phi) {
    if (q.size() <= quadratic_from) return append_multi_controlled_phase(w, q, phi);
    steps plan;
    phase_planner planner;
    qubit_ids all;
    for (size_t i = 0; i < q.size(); ++i) all.push_back((int32_t) i);
    quadratic_phase(plan, planner, all, {}, phi, true);
    emit(w, q, plan);
}

void append_x_on_ones(model::circuit_writer& w, const std::vector<nb::object>& q,
                      const std::function<void(nb::handle)>& hadamard) {
    hadamard(q.back());
    append_phase_on_ones(w, q, std::numbers::pi);
    hadamard(q.back());
}

int64_t default_iterations(int64_t n) {
    if (n >= 1024) pyglue::raise(PyExc_OverflowError, "int too large to convert to float");
    const double root = std::sqrt(std::ldexp(1.0, (int) std::max<int64_t>(n, -2000)));
    const double r = std::trunc(std::numbers::pi / 4 * root);
    return r > 1 ? (int64_t) r : 1;
}

void repeat_iterations(nb::handle circuit, int64_t r, const std::function<void(int64_t)>& step) {
    auto gate_count = [&] { return nb::len(nb::object(circuit.attr("gates"_n))); };
    const size_t before = r > 1 ? gate_count() : 0;
    native::interrupt_poller interrupts = native::interrupt_poller::building();
    for (int64_t i = 0; i < r; ++i) {
        step(i);
        if (i == 0 && r > 1) {
            const size_t after = gate_count(), added = after > before ? after - before : 0;
            model::check_memory(uint64_t(r - 1) * added, model::core_gate_bytes,
                                std::to_string(r) + " iterations of " + std::to_string(added) + " gates need");
        }
        interrupts.poll();
    }
}

nb::list all_qubits(int64_t n) {
    nb::list qubits;
    for (int64_t q = 0; q < n; ++q) qubits.append(nb::int_(q));
    return qubits;
}

void layer(model::circuit_writer& w, gate_kind k, int64_t n) {
    native::interrupt_poller interrupts = native::interrupt_poller::building();
    for (int64_t q = 0; q < n; ++q) {
        w.one(k, nb::int_(q));
        interrupts.tick();
    }
}

void define_multi_controlled(nb::module_& m, const pyglue::module_ref& own) {
    pyglue::def(m, "_apply_multi_controlled_x", {"circuit", "controls", "target"}, apply_mcx,
                "Appends X on `target` controlled by every qubit of `controls` (an exact list): no controls give X, "
                "one a CNOT, two a CCX; three or more give H, a multi-controlled phase of pi in CNOT and RZ, H, "
                "on those qubits alone, exact up to a global phase (ValueError for a repeated qubit). `target` is "
                "converted before `controls` is checked.");
    pyglue::def(
        m, "_apply_multi_controlled_z", {"circuit", "qubits"},
        [&own](nb::handle circuit, nb::handle qubits) { apply_mcz(own, circuit, qubits); },
        "Flips the sign of the state where every qubit of `qubits` (an exact list) is 1: nothing for [], "
        "Z or CZ on the given list itself for one or two qubits, else H on the last qubit, this module's "
        "_apply_multi_controlled_x of the others onto it, H.");
}

}  // namespace korvane::templates
