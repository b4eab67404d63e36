// korvane.compiler.gate_lowering: rewriting core circuits into a native gate set.
//
// GateDecomposer keeps a native gate set and lowers every gate that is not native through one of nine
// per-type rules (H, X, Y, Z, S, T, CZ, SWAP, TOFFOLI); a gate of another type stays with a warning. One
// pass: what a rule emits is not lowered again, so a result may hold gates outside the native set.
//
// Invariants:
// - decompose reaches decompose_gate, and decompose_gate reaches is_native and the rules, through attribute
//   lookup on the decomposer, so overrides and patches take effect; the rules read native_gates directly.
// - Each pass reads a gate's type once through pyglue's gate views; kept gates are the input's own objects,
//   appended to the result's gate list directly.
// - The input circuit is never changed. Logging goes to "korvane.compiler.gate_lowering" only.
#include "pyglue/pyglue.hpp"
#include "pyglue/core_circuit.hpp"
#include "pyglue/gate_views.hpp"

#include <numbers>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

using native::gate_kind;
using pyglue::gate_view;
using pyglue::pass_state;

// ------------------------------------------------------------ module state

struct names_t {
    pyglue::name native_gates{"native_gates"}, gate_type{"gate_type"}, targets{"targets"}, parameters{"parameters"},
        angle{"angle"}, gates{"gates"}, n_qubits{"n_qubits"};
    pyglue::name is_native{"is_native"}, decompose_gate{"decompose_gate"}, decompose{"decompose"};
    pyglue::name hadamard{"_decompose_hadamard"}, x{"_decompose_x"}, y{"_decompose_y"}, z{"_decompose_z"},
        s{"_decompose_s"}, t{"_decompose_t"}, cz{"_decompose_cz"}, swap{"_decompose_swap"},
        toffoli{"_decompose_toffoli"};
};
const names_t names;

struct model_t {
    pyglue::kept<> circuit, gate;
    pyglue::gate_maker make_gate;  // Gate(...) without a Python call while Gate.__init__ is the model's own
    // This module's own methods, to recognise a lookup that found no override.
    pyglue::kept<> decompose_gate_fn, is_native_fn;
    std::vector<std::pair<const pyglue::name*, PyObject*>> rule_fns;
} model;

pyglue::module_ref this_module;  // GateDecomposer is looked up here at call time
const pyglue::logger logger("korvane.compiler.gate_lowering");

constexpr double pi = std::numbers::pi;

nb::handle member(gate_kind k) { return pyglue::core_gate_type(k); }

// ------------------------------------------------------------------ rules

/// `gate.targets` unpacked into exactly `count` indices, with Python's unpacking ValueError otherwise.
std::vector<nb::object> unpack(nb::handle gate, size_t count) {
    nb::object items = pyglue::checked(PySequence_List(nb::object(gate.attr(names.targets)).ptr()));
    size_t n = (size_t) PyList_GET_SIZE(items.ptr());
    if (n > count)
        pyglue::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    if (n < count)
        pyglue::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                            ", got " + std::to_string(n) + ")");
    std::vector<nb::object> out;
    for (size_t i = 0; i < n; ++i) out.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), (Py_ssize_t) i)));
    return out;
}

/// targets[0], with Python's IndexError for an empty list.
nb::object first_index(nb::handle gate) {
    return pyglue::checked(PySequence_GetItem(nb::object(gate.attr(names.targets)).ptr(), 0));
}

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
        parameters[names.angle.handle()] = nb::float_(angle);
        return emit(k, targets, parameters);
    }

private:
    emitter& emit(gate_kind k, nb::handle targets, nb::handle parameters) {
        if (native_) {
            out.append(model.make_gate(member(k), targets, parameters));
            return *this;
        }
        nb::dict kw;
        kw[names.targets.handle()] = targets;
        if (parameters.is_valid()) kw[names.parameters.handle()] = parameters;
        out.append(model.gate(member(k), **kw));
        return *this;
    }
    bool native_ = model.make_gate.usable();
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
    if (has(native, gate_kind::rz) && has(native, gate_kind::rx)) return e(gate_kind::rz, q, pi)(gate_kind::rx, q, pi).out;
    return unchanged(gate);
}

template <int divisor> nb::list phase_rule(nb::handle native, nb::handle gate) {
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
    case gate_kind::h: return hadamard_rule;
    case gate_kind::x: return x_rule;
    case gate_kind::y: return y_rule;
    case gate_kind::z: return phase_rule<1>;
    case gate_kind::s: return phase_rule<2>;
    case gate_kind::t: return phase_rule<4>;
    case gate_kind::cz: return cz_rule;
    case gate_kind::swap: return swap_rule;
    case gate_kind::toffoli: return toffoli_rule;
    default: return nullptr;
    }
}

/// A rule as a method: it reads the decomposer's native set at each call.
template <rule_fn rule> nb::list rule_method(nb::handle self, nb::handle gate) {
    return rule(self.attr(names.native_gates), gate);
}

// ------------------------------------------------------------- decomposer

void decomposer_init(nb::handle self, nb::handle native_gates) {
    if (native_gates.is_none()) {
        nb::object set = pyglue::checked(PySet_New(nullptr));
        for (gate_kind k : {gate_kind::rx, gate_kind::ry, gate_kind::rz, gate_kind::cnot})
            if (PySet_Add(set.ptr(), member(k).ptr()) < 0) throw nb::python_error();
        self.attr(names.native_gates) = set;
    } else {
        self.attr(names.native_gates) = native_gates;
    }
}

bool is_native(nb::handle self, nb::handle gate_type) {
    return pyglue::contains(self.attr(names.native_gates), gate_type);
}

const pyglue::name* rule_of(gate_kind k) {
    switch (k) {
    case gate_kind::h: return &names.hadamard;
    case gate_kind::x: return &names.x;
    case gate_kind::y: return &names.y;
    case gate_kind::z: return &names.z;
    case gate_kind::s: return &names.s;
    case gate_kind::t: return &names.t;
    case gate_kind::cz: return &names.cz;
    case gate_kind::swap: return &names.swap;
    case gate_kind::toffoli: return &names.toffoli;
    default: return nullptr;
    }
}

void warn_no_rule(nb::handle gate_type) {
    if (logger.enabled(pyglue::logger::WARNING))
        logger.warning("No decomposition rule for " + pyglue::format(gate_type, "") + ", keeping as-is");
}

/// decompose_gate on a gate whose type the caller has read.
nb::list lower(nb::handle self, nb::handle gate, nb::handle gate_type) {
    if (pyglue::to_bool(self.attr(names.is_native)(gate_type))) return unchanged(gate);
    if (const pyglue::name* rule = rule_of(pyglue::gate_kind_of(gate_type)))
        return nb::steal<nb::list>(
            pyglue::checked(PySequence_List(nb::object(self.attr(*rule)(gate)).ptr())).release());
    warn_no_rule(gate_type);
    return unchanged(gate);
}

nb::list decompose_gate(nb::handle self, nb::handle gate) { return lower(self, gate, gate.attr(names.gate_type)); }

/// Whether decompose_gate, is_native and every rule are this module's own on `self`, so a pass may run them
/// natively.
bool all_own(nb::handle self, nb::handle found_decompose_gate) {
    if (!pyglue::is_own_method(found_decompose_gate, self, model.decompose_gate_fn)) return false;
    if (!pyglue::is_own_method(self.attr(names.is_native), self, model.is_native_fn)) return false;
    for (const auto& [rule, own] : model.rule_fns)
        if (!pyglue::is_own_method(self.attr(*rule), self, own)) return false;
    return true;
}

nb::object decompose(nb::handle self, nb::handle circuit) {
    nb::object result = pyglue::new_circuit(model.circuit, circuit.attr(names.n_qubits));
    pyglue::circuit_writer out(result);
    pass_state p(circuit);
    nb::object found = self.attr(names.decompose_gate);
    bool native = all_own(self, found);
    auto append = [&](nb::handle g) { out.append(g); };
    for (gate_view& v : p.seq) {
        nb::handle gate = v.gate;
        if (!native) {
            for (nb::handle g : nb::object(found(gate))) append(g);
            continue;
        }
        // The model's own decompose_gate, is_native and rules, without a Python call per gate.
        nb::object set = self.attr(names.native_gates);
        gate_kind k = p.kind_of(v);
        if (pyglue::contains(set, v.type)) {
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
                    std::to_string(nb::len(nb::object(result.attr(names.gates)))) + " native gates");
    return result;
}

void define_decomposer(nb::module_& m) {
    pyglue::class_builder cls(m, "GateDecomposer");
    cls.doc("Lowers gates into a native gate set (default RX, RY, RZ, CNOT) in a single pass.\n\n"
            "A native gate stays as it is; H, X, Y, Z, S, T, CZ, SWAP and TOFFOLI go through their rule when\n"
            "it applies and stay otherwise; any other type stays with a warning. What a rule emits is not\n"
            "lowered again, so the result may hold gates outside the native set (the Toffoli rule emits H and\n"
            "T whatever the set). native_gates is the set given, by reference.")
        .def("__init__", {"self", {"native_gates", nb::none()}}, decomposer_init)
        .def("is_native", {"self", "gate_type"}, is_native, "Whether gate_type is in native_gates now.")
        .def("decompose_gate", {"self", "gate"}, decompose_gate,
             "The gates that take the place of gate, as a new list.")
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
             "A new circuit holding, in order, decompose_gate of every gate of circuit.");
    nb::object decomposer = cls.finish();
    PyObject* dict = ((PyTypeObject*) decomposer.ptr())->tp_dict;
    model.decompose_gate_fn = pyglue::find_item(dict, names.decompose_gate);
    model.is_native_fn = pyglue::find_item(dict, names.is_native);
    for (const pyglue::name* rule : {&names.hadamard, &names.x, &names.y, &names.z, &names.s, &names.t, &names.cz,
                                     &names.swap, &names.toffoli})
        model.rule_fns.emplace_back(rule, pyglue::find_item(dict, *rule).release().ptr());

    pyglue::def(m, "decompose_to_native_gates", {"circuit", {"native_gates", nb::none()}},
                [](nb::handle circuit, nb::handle native_gates) {
                    nb::dict kw;
                    kw[names.native_gates.handle()] = native_gates;
                    return this_module.attr("GateDecomposer")(**kw).attr(names.decompose)(circuit);
                },
                "GateDecomposer(native_gates=native_gates).decompose(circuit).");
}

}  // namespace

NB_MODULE(gate_lowering, m) {
    m.doc() = "Gate decomposition of core-model circuits into native gate sets.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", model.circuit}, {"Gate", model.gate}, "GateType"});
    model.make_gate.bind(model.gate);
    m.attr("np") = pyglue::import("numpy");
    m.attr("logger") = logger.object();
    define_decomposer(m);
}
