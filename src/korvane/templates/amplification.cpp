#include "korvane/templates/amplification.hpp"

#include <algorithm>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <set>

namespace korvane::templates {

using native::gate_kind;

namespace {

const pyglue::name apply_mcx_name{"_apply_multi_controlled_x"};

/// Qubits of a gate on three or more qubits: distinct indices, or ValueError naming the repeated one.
void check_distinct(const std::vector<nb::object>& qubits) {
    std::set<int64_t> seen;
    for (const nb::object& q : qubits)
        if (!seen.insert(pyglue::to_index(q.ptr())).second)
            pyglue::raise(PyExc_ValueError, "Repeated qubit in multi-controlled gate: " + pyglue::str(q));
}

void apply_mcx(nb::handle circuit, nb::handle controls, nb::int_ target) {
    nb::list list = pyglue::expect_list(controls, "controls");
    std::vector<nb::object> c;
    for (nb::handle q : list) c.push_back(nb::borrow(q));
    pyglue::circuit_writer w(circuit);
    switch (c.size()) {
        case 0: w.one(gate_kind::x, target); return;
        case 1: w.pair(gate_kind::cnot, c[0], target); return;
        case 2: w.triple(gate_kind::toffoli, c[0], c[1], target); return;
        default: break;
    }
    c.push_back(target);
    check_distinct(c);
    w.one(gate_kind::h, target);
    append_multi_controlled_phase(w, c, std::numbers::pi);
    w.one(gate_kind::h, target);
}

void apply_mcz(const pyglue::module_ref& own, nb::handle circuit, nb::handle qubits) {
    nb::list list = pyglue::expect_list(qubits, "qubits");
    const size_t m = nb::len(list);
    if (m == 0) return;  // the global phase -1
    pyglue::circuit_writer w(circuit);
    if (m <= 2) {
        w.add(pyglue::core_gate_type(m == 1 ? gate_kind::z : gate_kind::cz), list);
        return;
    }
    nb::object target = list[m - 1];
    nb::list controls;
    for (size_t i = 0; i + 1 < m; ++i) controls.append(list[i]);
    w.one(gate_kind::h, target);
    own.attr(apply_mcx_name)(circuit, controls, target);
    w.one(gate_kind::h, target);
}

}  // namespace

void append_multi_controlled_phase(pyglue::circuit_writer& w, const std::vector<nb::object>& q, double phi) {
    // phi·x0·x1···x(m-1) = sum over non-empty subsets S of alpha·(-1)^(|S|+1)·parity(S), alpha = phi / 2^(m-1).
    // For each h the subsets whose highest qubit is q[h] are walked in Gray-code order, q[h] carrying the
    // parity; RZ(theta) on a parity adds the relative phase e^{i theta parity}.
    const size_t m = q.size();
    const double alpha = std::ldexp(phi, -(int) (m - 1));
    nb::object plus = nb::float_(alpha), minus = nb::float_(-alpha);
    for (size_t h = 0; h < m; ++h) {
        uint64_t previous = 0;
        for (uint64_t i = 0; i < (uint64_t(1) << h); ++i) {
            const uint64_t gc = i ^ (i >> 1);
            if (gc != previous) w.pair(gate_kind::cnot, q[std::countr_zero(gc ^ previous)], q[h]);
            w.rotation(gate_kind::rz, q[h], (std::popcount(gc) + 1) % 2 ? plus : minus);
            previous = gc;
        }
        if (h > 0) w.pair(gate_kind::cnot, q[63 - std::countl_zero(previous)], q[h]);
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
}

int64_t default_iterations(int64_t n) {
    if (n >= 1024) pyglue::raise(PyExc_OverflowError, "int too large to convert to float");
    const double root = std::sqrt(std::ldexp(1.0, (int) std::max<int64_t>(n, -2000)));
    const double r = std::trunc(std::numbers::pi / 4 * root);
    return r > 1 ? (int64_t) r : 1;
}

nb::list all_qubits(int64_t n) {
    nb::list qubits;
    for (int64_t q = 0; q < n; ++q) qubits.append(nb::int_(q));
    return qubits;
}

void layer(pyglue::circuit_writer& w, gate_kind k, int64_t n) {
    for (int64_t q = 0; q < n; ++q) {
        w.one(k, nb::int_(q));
        if (q % 65536 == 65535 && PyErr_CheckSignals() < 0) throw nb::python_error();
    }
}

void define_multi_controlled(nb::module_& m, const pyglue::module_ref& own) {
    pyglue::def(m, "_apply_multi_controlled_x", {"circuit", "controls", "target"}, apply_mcx,
                "Appends X on `target` controlled by every qubit of `controls` (an exact list): no controls give X, "
                "one a CNOT, two a CCX; three or more give H, a multi-controlled phase of pi in CNOT and RZ, H, "
                "on those qubits alone, exact up to a global phase (ValueError for a repeated qubit). `target` is "
                "converted before `controls` is checked.");
    pyglue::def(m, "_apply_multi_controlled_z", {"circuit", "qubits"},
                [&own](nb::handle circuit, nb::handle qubits) { apply_mcz(own, circuit, qubits); },
                "Flips the sign of the state where every qubit of `qubits` (an exact list) is 1: nothing for [], "
                "Z or CZ on the given list itself for one or two qubits, else H on the last qubit, this module's "
                "_apply_multi_controlled_x of the others onto it, H.");
}

}  // namespace korvane::templates
