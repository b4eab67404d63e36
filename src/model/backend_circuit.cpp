// model/backend_circuit.cpp: backend-interface circuits read into native gate lists.
#include "model/backend_circuit.hpp"
#include "model/backend_gates.hpp"
#include "model/core_circuit.hpp"
#include "model/imports.hpp"
#include "pyglue/args.hpp"
#include "pyglue/support.hpp"

#include <array>
#include <climits>
#include <string>
#include <unordered_set>

namespace model::backend {

using namespace pyglue;

namespace {

// These hold the attribute and key names used for every gate; gates_name also serves
// core_circuit_of, since both circuit models call their list "gates".
const name gates_name{"gates"}, gate_type_name{"gate_type"}, qubits_name{"qubits"}, parameters_name{"parameters"},
    angle_name{"angle"};

/// What each backend kind becomes: its native kind and how many qubits it names (0 for MEASURE: any number).
struct translation {
    native::gate_kind kind;
    int arity;
};

// Built at compile time and indexed by backend kind. Rows are assigned by enumerator, so their
// order here does not matter, but a kind left out would stay value-initialised with arity 0.
constexpr std::array<translation, gate_kind_count> translations = [] {
    std::array<translation, gate_kind_count> t{};
    t[size_t(gate_kind::hadamard)] = {native::gate_kind::h, 1};
    t[size_t(gate_kind::pauli_x)] = {native::gate_kind::x, 1};
    t[size_t(gate_kind::pauli_y)] = {native::gate_kind::y, 1};
    t[size_t(gate_kind::pauli_z)] = {native::gate_kind::z, 1};
    t[size_t(gate_kind::phase)] = {native::gate_kind::rz, 1};  // diag(1, e^it) = e^(it/2) RZ(t)
    t[size_t(gate_kind::s)] = {native::gate_kind::s, 1};
    t[size_t(gate_kind::t)] = {native::gate_kind::t, 1};
    t[size_t(gate_kind::rx)] = {native::gate_kind::rx, 1};
    t[size_t(gate_kind::ry)] = {native::gate_kind::ry, 1};
    t[size_t(gate_kind::rz)] = {native::gate_kind::rz, 1};
    t[size_t(gate_kind::cnot)] = {native::gate_kind::cnot, 2};
    t[size_t(gate_kind::cz)] = {native::gate_kind::cz, 2};
    t[size_t(gate_kind::swap)] = {native::gate_kind::swap, 2};
    t[size_t(gate_kind::toffoli)] = {native::gate_kind::toffoli, 3};
    // MEASURE has no native gate, so count stands in for "none"; read_backend_circuit handles this
    // kind before it uses the row.
    t[size_t(gate_kind::measure)] = {native::gate_kind::count, 0};
    return t;
}();

// read_backend_circuit checks a gate's qubits against the arity in this table, while
// core_circuit_of writes out as many targets as the native arity says. The two must agree, or
// targets would be dropped or made up on the way through.
static_assert(
    [] {
        for (size_t i = 0; i < gate_kind_count; ++i) {
            const translation& t = translations[i];
            if (gate_kind(i) == gate_kind::measure) continue;
            // The comparison with count comes first, so native::info is asked only about real
            // native kinds.
            if (t.kind >= native::gate_kind::count || native::info(t.kind).arity != t.arity) return false;
        }
        return true;
    }(),
    "every backend kind but MEASURE maps to a native kind of the same arity");

std::string label(size_t index, gate_kind kind) {
    return "Gate " + std::to_string(index) + " (" + std::string(info(kind).name) + ")";
}

// Called only for kinds whose native gate takes a parameter. A parameters attribute of None and a
// mapping without the key both leave value unset and so end in the same "no 'angle'" error.
double read_angle(nb::handle gate, size_t index, gate_kind kind) {
    nb::object params = gate.attr(parameters_name);
    nb::object value;
    if (!params.is_none()) {
        try {
            value = params[angle_name.handle()];
        } catch (nb::python_error& e) {
            // Only a KeyError counts as a missing angle; an error of another type, such as the
            // TypeError from indexing a list with a string, reaches the caller unchanged.
            if (!e.matches(PyExc_KeyError)) throw;
        }
    }
    // An angle stored as None is still a valid object, so it gets past this test and is left to
    // the number test below.
    if (!value.is_valid()) raise(PyExc_ValueError, label(index, kind) + " has no 'angle' parameter");
    if (!is_real_number(value))
        raise(PyExc_ValueError, label(index, kind) + " has an angle that is not a real number: " + pyglue::repr(value));
    return to_float(value);
}

}  // namespace

bool is_backend_circuit(nb::handle circuit) {
    return nb::isinstance(circuit, imports::backend_protocol_quantum_circuit.get());
}

native_reading read_backend_circuit(nb::handle circuit) {
    native_reading out;
    // The INT_MAX limit passed here is what lets the width narrow to int, and with it each qubit
    // index once it has been checked against n.
    const int64_t n = circuit_width(circuit, INT_MAX);
    const int n_qubits = int(n);
    out.circuit.n_qubits = n_qubits;
    // A tuple of the gates: reading a gate runs Python code, which must not change the list under the loop.
    nb::tuple gates = tuple_of(circuit.attr(gates_name));
    const Py_ssize_t count = PyTuple_GET_SIZE(gates.ptr());
    out.circuit.gates.reserve(size_t(count));
    // This set lives across all gates and answers "already measured?", while out.measured keeps
    // the order of first mention: MEASURE [2, 0] followed by MEASURE [0, 1] gives 2, 0, 1.
    std::unordered_set<int> measured;
    std::vector<int> qubits;
    for (Py_ssize_t g = 0; g < count; ++g) {
        const size_t index = size_t(g);
        nb::handle gate = PyTuple_GET_ITEM(gates.ptr(), g);
        nb::object gate_type = gate.attr(gate_type_name);
        // Members are matched by identity, so a string such as "h" or a core-model gate type is
        // not found and is refused with its repr.
        const std::optional<gate_kind> found = find_gate_kind(gate_type);
        if (!found)
            raise(PyExc_ValueError, "Gate " + std::to_string(index) + " has the gate type " + pyglue::repr(gate_type) +
                                        ", which is not a backend-interface GateType");
        const gate_kind kind = *found;
        const translation& t = translations[size_t(kind)];

        qubits.clear();
        // PySequence_Fast gives back a list or tuple itself and turns any other iterable into a
        // new list. The result holds its own reference, which the borrowed items in the loop rely
        // on once the attribute object is gone.
        nb::object fast = checked(PySequence_Fast(nb::object(gate.attr(qubits_name)).ptr(),
                                                  "a gate's qubits must be a sequence of qubit indices"));
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            nb::handle v = PySequence_Fast_GET_ITEM(fast.ptr(), i);
            const int64_t q = to_saturated_int(v, "qubits");
            if (q < 0 || q >= n)
                raise(PyExc_IndexError, label(index, kind) + " acts on qubit " +
                                            pyglue::str(to_int_object(v, "qubits")) + ", outside the " +
                                            std::to_string(n) + "-qubit register");
            // Only qubits of the current gate are compared, MEASURE included: MEASURE [1, 1] is
            // refused here, while two separate MEASURE gates on qubit 1 are accepted and recorded
            // once.
            for (int seen : qubits)
                if (seen == q)
                    raise(PyExc_ValueError,
                          label(index, kind) + " uses qubit " + std::to_string(q) + " more than once");
            qubits.push_back(int(q));
        }

        // This must come before the arity check, because the row's arity of 0 would refuse any
        // MEASURE that names qubits.
        if (kind == gate_kind::measure) {
            for (int q : qubits)
                if (measured.insert(q).second) out.measured.push_back(q);
            continue;
        }
        // Checked before the copy into targets below, so exactly arity entries are written.
        if (qubits.size() != size_t(t.arity))
            raise(PyExc_ValueError, label(index, kind) + " needs " + std::to_string(t.arity) + " qubit" +
                                        (t.arity == 1 ? "" : "s") + ", got " + std::to_string(qubits.size()));
        for (int q : qubits)
            if (measured.count(q))
                raise(PyExc_ValueError, label(index, kind) + " acts on qubit " + std::to_string(q) +
                                            " after its measurement; measurements are taken at the end of a circuit");
        // The gate joins the list before its angle is read. If read_angle raises, the local
        // reading is destroyed with it, so no caller sees a half-filled gate.
        native::gate& ng = out.circuit.gates.emplace_back();
        ng.kind = t.kind;
        std::copy(qubits.begin(), qubits.end(), ng.targets.begin());
        // The question is put to the native kind, so PHASE needs an angle because it becomes RZ.
        if (native::info(t.kind).param != native::gate_param::none) ng.param = read_angle(gate, index, kind);
    }
    return out;
}

nb::object core_circuit_of(const native::circuit& c) {
    nb::object out = imports::circuit_model_unified_circuit(c.n_qubits);
    nb::object gates_object = out.attr(gates_name);
    // nb::borrow does not check the type, so the list must be confirmed before it is treated as
    // one.
    if (!PyList_Check(gates_object.ptr())) raise(PyExc_TypeError, "UnifiedCircuit.gates is not a list");
    nb::list gates = nb::borrow<nb::list>(gates_object);
    for (const native::gate& g : c.gates) {
        const native::gate_info& gi = native::info(g.kind);
        nb::list targets, controls;
        // Only the first arity entries of targets belong to the gate.
        for (int i = 0; i < gi.arity; ++i) targets.append(g.targets[size_t(i)]);
        for (int q : g.controls) controls.append(q);
        // A gate without a parameter gets None, not an empty dict; the same goes for a gate
        // without controls below.
        nb::object params = nb::none();
        if (gi.param != native::gate_param::none) {
            nb::dict d;
            d[gi.param == native::gate_param::angle ? "angle" : "phi"] = g.param;
            params = d;
        }
        gates.append(imports::circuit_model_gate(core_gate_type(g.kind), targets, params,
                                                 g.controls.empty() ? nb::none() : nb::object(controls)));
    }
    return out;
}

}  // namespace model::backend
