// model/circuit_kinds.cpp: circuit kinds told apart, refused by name, and written in full for keys.
#include "model/circuit_kinds.hpp"

#include "model/backend_circuit.hpp"
#include "model/imports.hpp"
#include "pyglue/pyglue.hpp"

namespace model {

namespace {

using namespace pyglue::literals;

/// The class `module`.`attr` once `module` has been imported (kept from then on), else a null handle; nothing
/// is imported here.
nb::handle imported_class(pyglue::kept<>& cls, const pyglue::name& module, const pyglue::name& attr) {
    if (cls.is_set()) return cls.handle();
    // sys.modules is searched directly, so asking about a circuit never triggers an import.
    nb::object m = pyglue::find_item(PyImport_GetModuleDict(), module);
    // Python allows None as a sys.modules entry to block an import, so that counts as not
    // imported.
    if (!m.is_valid() || m.is_none()) return nb::handle();
    nb::object found = pyglue::find_attr(m, attr);
    // A module still in the middle of its import may lack the class. Nothing is stored in that
    // case, so a later call looks again.
    if (!found.is_valid()) return nb::handle();
    cls = found;
    return cls.handle();
}

// A null class means its library is not loaded, so the circuit cannot be one of its instances and
// the answer is false.
bool is_instance_of(nb::handle circuit, pyglue::kept<>& cls, const pyglue::name& module, const pyglue::name& attr) {
    nb::handle c = imported_class(cls, module, attr);
    return c.is_valid() && nb::isinstance(circuit, c);
}

/// The converter that makes a circuit of kind `to` from one of kind `from`.
const char* converter(circuit_kind from, circuit_kind to) {
    using k = circuit_kind;
    // The strings are Python expressions for the user, with "circuit" standing for the refused
    // object. A pair without a row, such as anything to or from the backend kind, gives nullptr.
    if (to == k::core && from == k::cirq) return "UnifiedCircuit.from_cirq(circuit)";
    if (to == k::core && from == k::qiskit) return "UnifiedCircuit.from_qiskit(circuit)";
    if (to == k::cirq && from == k::core) return "circuit.to_cirq()";
    if (to == k::qiskit && from == k::core) return "circuit.to_qiskit()";
    // Between Cirq and Qiskit the route goes through a core circuit, so two conversions are
    // chained.
    if (to == k::cirq && from == k::qiskit) return "UnifiedCircuit.from_qiskit(circuit).to_cirq()";
    if (to == k::qiskit && from == k::cirq) return "UnifiedCircuit.from_cirq(circuit).to_qiskit()";
    return nullptr;
}

}  // namespace

// The two korvane classes are resolved through the import table and tested first. Cirq and Qiskit
// are tested only against classes that are already loaded, and the first match decides.
circuit_kind kind_of(nb::handle circuit) {
    if (nb::isinstance(circuit, imports::circuit_model_unified_circuit.get())) return circuit_kind::core;
    if (backend::is_backend_circuit(circuit)) return circuit_kind::backend;
    static pyglue::kept<> cirq_circuit, qiskit_circuit;
    if (is_instance_of(circuit, cirq_circuit, "cirq"_n, "AbstractCircuit"_n)) return circuit_kind::cirq;
    if (is_instance_of(circuit, qiskit_circuit, "qiskit"_n, "QuantumCircuit"_n)) return circuit_kind::qiskit;
    return circuit_kind::other;
}

const char* kind_text(circuit_kind kind) {
    switch (kind) {
        case circuit_kind::core:
            return "a core circuit (korvane.core.UnifiedCircuit)";
        case circuit_kind::backend:
            return "a backend-interface circuit (korvane.backends.backend_protocol.QuantumCircuit)";
        case circuit_kind::cirq:
            return "a Cirq circuit (cirq.Circuit)";
        case circuit_kind::qiskit:
            return "a Qiskit circuit (qiskit.QuantumCircuit)";
        case circuit_kind::other:
            break;
    }
    return "a circuit";
}

nb::handle circuit_kind_error() {
    static pyglue::kept<> cls;
    if (!cls.is_set()) {
        // Without an explicit __module__ the class would not be shown as belonging to
        // korvane.core.circuit_model, since it is made here by calling type(name, bases, body).
        nb::dict body;
        body["__module__"] = "korvane.core.circuit_model";
        body["__doc__"] =
            "A circuit of another kind than the one an entry point takes (a TypeError, and an AttributeError "
            "for callers that catch the error reading its missing attributes).";
        nb::object type = pyglue::import("builtins").attr("type"_n);
        cls = type("CircuitKindError", nb::make_tuple(nb::handle(PyExc_TypeError), nb::handle(PyExc_AttributeError)),
                   body);
    }
    return cls.handle();
}

void require_circuit_kind(nb::handle circuit, circuit_kind taken, const char* entry) {
    const circuit_kind given = kind_of(circuit);
    // An unrecognised object passes silently here, so a caller cannot take a normal return as
    // proof that the circuit is of the taken kind.
    if (given == taken || given == circuit_kind::other) return;
    std::string text = std::string(entry) + " takes " + kind_text(taken) + ", not " + kind_text(given) + "; ";
    // A backend circuit given where a core one is taken has no converter, so its message ends in
    // "no converter makes one from the other".
    const char* with = converter(given, taken);
    text += with ? std::string("convert it with ") + with : std::string("no converter makes one from the other");
    pyglue::raise(circuit_kind_error().ptr(), text);
}

std::string framework_circuit_text(nb::handle circuit) {
    const circuit_kind kind = kind_of(circuit);
    if (kind == circuit_kind::cirq) return pyglue::repr(circuit);
    if (kind != circuit_kind::qiskit) return std::string();
    // Each bit's position in the circuit's own list, then an instruction's bits written as "[i,j,...]".
    auto positions = [](nb::object bits) {
        // Maps each bit to its index in the circuit's own list. With qubits (a, b) the map is {a:
        // 0, b: 1}, and an instruction on b then a is written "[1,0]".
        nb::dict at;
        Py_ssize_t i = 0;
        for (nb::handle b : bits) at[b] = nb::int_(i++);
        return at;
    };
    auto write_bits = [](std::string& out, nb::object bits, nb::dict& at) {
        out += '[';
        bool first = true;
        for (nb::handle b : bits) {
            if (!first) out += ',';
            first = false;
            // A bit that is not in the circuit's own list raises KeyError here instead of yielding
            // an incomplete key.
            out += pyglue::repr(at[b]);
        }
        out += ']';
    };
    nb::dict qubits = positions(circuit.attr("qubits"_n)), clbits = positions(circuit.attr("clbits"_n));
    std::string out = "QuantumCircuit(" + pyglue::repr(circuit.attr("num_qubits"_n)) + ", " +
                      pyglue::repr(circuit.attr("num_clbits"_n)) +
                      ", global_phase=" + pyglue::repr(circuit.attr("global_phase"_n)) + ", data=[";
    bool first = true;
    for (nb::handle instruction : nb::object(circuit.attr("data"_n))) {
        if (!first) out += ", ";
        first = false;
        nb::object op = instruction.attr("operation"_n);
        // Each instruction reads name(params)[qubits][clbits]. An rx by 0.5 on the second qubit
        // becomes "rx(0.5)[1][]"; the empty brackets are kept so that qubit and classical
        // positions cannot be mistaken for each other.
        out += pyglue::str(op.attr("name"_n)) + '(';
        bool first_param = true;
        for (nb::handle p : nb::object(op.attr("params"_n))) {
            if (!first_param) out += ", ";
            first_param = false;
            out += pyglue::repr(p);
        }
        out += ')';
        write_bits(out, instruction.attr("qubits"_n), qubits);
        write_bits(out, instruction.attr("clbits"_n), clbits);
    }
    return out + "])";
}

}  // namespace model
