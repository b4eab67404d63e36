// korvane.core.framework_bridges: converters between the core circuit model and IonQ native-gate JSON,
// Cirq and Qiskit (IonQNativeConverter, CirqConverter, QiskitConverter), and the methods they add to
// UnifiedCircuit (to_cirq, to_qiskit, to_ionq_native, from_cirq, from_qiskit).
//
// Invariants:
// - Every conversion walks the gate list once (a tuple taken at the start), reads each gate's attributes
//   once, and looks the libraries' constructors up once per call. Everything runs with the GIL held.
// - Gate types are native::gate_kind, found with model::find_core_gate_kind; what each library calls a kind
//   is an array indexed by it. No gate is dropped: a gate without a form on the other side raises
//   ValueError naming it.
// - Cirq and Qiskit are imported on first use of one of their names (the module's __getattr__), never at
//   import. Optional libraries, their flags, the converter classes and UnifiedCircuit are read from this
//   module at each call, so assigning `framework_bridges.cirq`, `HAS_QISKIT` or a converter method takes
//   effect at once; GATE_MAP entries a caller replaced are called instead of the built-in forms.
// - Importing the module attaches the converter methods to UnifiedCircuit.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"
#include "native/gates.hpp"
#include "imports.hpp"
#include "model/circuit_kinds.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::core::imports;

namespace {

constexpr double pi = std::numbers::pi;

// The ImportError texts of conversions whose library is missing.
constexpr const char* cirq_missing = "Cirq is required for this conversion. Install with: pip install cirq";
constexpr const char* qiskit_missing = "Qiskit is required for this conversion. Install with: pip install qiskit";

// ------------------------------------------------------------ module state

// Flags, libraries and the model's classes are read from this module at each call.
pyglue::module_ref this_module;
/// A name an optional library defines (cirq, HAS_CIRQ, QuantumCircuit, QiskitParameter, HAS_QISKIT), read
/// through getattr on this module, whose __getattr__ imports the library on first use.
nb::object optional_name(const char* name) { return this_module.module().attr(name); }

// The core model's Parameter, kept from import for the life of the process.
pyglue::kept<> parameter_class;

bool is_parameter(PyObject* value) { return pyglue::type_check(value, parameter_class); }

// Gate types are native kinds; anything that is not a core GateType member is `other`.
using native::gate_kind;
constexpr gate_kind other = gate_kind::count;

gate_kind kind_of(nb::handle gate_type) { return model::find_core_gate_kind(gate_type).value_or(other); }
size_t arity_of(gate_kind k) { return size_t(native::info(k).arity); }

/// `seq` itself when it is a list, else list(seq).
nb::object as_list(nb::object seq) {
    if (PyList_Check(seq.ptr())) return seq;
    return pyglue::list_of(seq);
}

// ------------------------------------------------------------ reading gates

// One gate's attributes, read once.
struct gate_info {
    nb::object type, targets, parameters;
    nb::object controls;  // null when the gate has none (None, [] and other false values)
    gate_kind k = other;

    explicit gate_info(nb::handle gate)
        : type(gate.attr("gate_type"_n)), targets(gate.attr("targets"_n)), parameters(gate.attr("parameters"_n)) {
        k = kind_of(type);
        nb::object c = gate.attr("controls"_n);
        if (pyglue::to_bool(c)) controls = std::move(c);
    }

    /// The member's name ("CNOT"), or the repr of a type that is not a GateType member.
    std::string label() const { return k != other ? std::string(native::info(k).name) : pyglue::repr(type); }

    /// The "angle" or "phi" entry, null when absent or None.
    nb::object entry(nb::handle name) const {
        PyObject* p = parameters.ptr();
        if (p == Py_None) return nb::object();
        if (PyDict_Check(p)) {
            nb::object v = pyglue::find_item(p, name);
            return v.is_valid() && !v.is_none() ? v : nb::object();
        }
        nb::object out = parameters.attr("get"_n)(name);
        return out.is_none() ? nb::object() : out;
    }
};

[[noreturn]] void fail(PyObject* type, const gate_info& g, const std::string& what) {
    pyglue::raise(type, "Gate " + g.label() + " " + what);
}

// The qubits a gate acts on as indices: its targets, then its controls.
struct qubit_list {
    std::vector<int> all;
    size_t n_targets = 0;

    int operator[](size_t i) const { return all[i]; }
    size_t n_controls() const { return all.size() - n_targets; }
    const int* controls() const { return all.data() + n_targets; }
};

void read_indices(const gate_info& g, nb::handle seq_obj, int64_t n_qubits, std::vector<int>& out) {
    nb::object seq = pyglue::checked(PySequence_Fast(seq_obj.ptr(), "gate qubits must be a sequence of integers"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        int64_t q = pyglue::to_index(items[i]);
        if (q < 0 || q >= n_qubits)
            fail(PyExc_IndexError, g,
                 "acts on qubit " + std::to_string(q) + ", outside the circuit's " + std::to_string(n_qubits) +
                     " qubits");
        out.push_back((int) q);
    }
}

/// Reads and range-checks every qubit of `g`; a qubit named twice is refused.
void read_qubits(const gate_info& g, int64_t n_qubits, qubit_list& q) {
    q.all.clear();
    read_indices(g, g.targets, n_qubits, q.all);
    q.n_targets = q.all.size();
    if (g.controls.is_valid()) read_indices(g, g.controls, n_qubits, q.all);
    for (size_t i = 1; i < q.all.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (q.all[i] == q.all[j]) fail(PyExc_ValueError, g, "acts twice on qubit " + std::to_string(q.all[i]));
}

[[noreturn]] void fail_targets(const gate_info& g, size_t got, PyObject* error = PyExc_ValueError) {
    size_t want = arity_of(g.k);
    fail(error, g,
         "needs " + std::to_string(want) + (want == 1 ? " target" : " targets") + ", got " + std::to_string(got));
}

/// Checks the number of targets: the gate's arity, except that CNOT and TOFFOLI with controls take
/// fewer (X on the last target, controlled by the other targets and the controls).
void check_targets(const gate_info& g, const qubit_list& q, PyObject* error = PyExc_ValueError) {
    size_t want = arity_of(g.k);
    bool x_family = g.k == gate_kind::cnot || g.k == gate_kind::toffoli;
    bool fewer_under_controls = x_family && q.n_controls() && q.n_targets >= 1 && q.n_targets <= want;
    if (q.n_targets == want || fewer_under_controls) return;
    fail_targets(g, q.n_targets, error);
}

/// A gate's angle or phase as a library takes it: numbers as stored; a Parameter becomes the library's
/// symbol of that name when `symbols` holds one, else its value.
nb::object resolve(const gate_info& g, nb::object value, nb::handle symbols) {
    if (!is_parameter(value.ptr())) return value;
    nb::object name = value.attr("name"_n);
    if (symbols.is_valid()) {
        if (nb::object symbol = pyglue::find_item(symbols, name); symbol.is_valid()) return symbol;
    }
    nb::object v = value.attr("value"_n);
    if (v.is_none()) fail(PyExc_ValueError, g, "uses the parameter " + pyglue::repr(name) + ", which has no value");
    return v;
}

/// The rotation angle of RX, RY or RZ, required.
nb::object rotation_angle(const gate_info& g, nb::handle symbols) {
    nb::object a = g.entry("angle"_n);
    if (!a.is_valid()) fail(PyExc_ValueError, g, "needs an \"angle\" parameter");
    return resolve(g, std::move(a), symbols);
}

/// The "phi" of GPI/GPI2 (0 when absent) or the "angle" of MS (pi/4 when absent).
nb::object phase_or(const gate_info& g, nb::handle name, double absent, nb::handle symbols) {
    nb::object v = g.entry(name);
    if (!v.is_valid()) return absent == 0 ? nb::object(nb::int_(0)) : nb::object(nb::float_(absent));
    return resolve(g, std::move(v), symbols);
}

/// A map name -> library symbol for every symbolic parameter of the circuit, in the dict's order.
nb::dict symbol_map(nb::handle circuit, nb::handle make_symbol) {
    nb::dict out;
    nb::object params = circuit.attr("parameters"_n);
    if (!PyDict_Check(params.ptr()))
        pyglue::raise(PyExc_TypeError, "parameters must be a dict, not " + pyglue::type_name(params));
    for (auto [name, p] : nb::borrow<nb::dict>(params))
        if (pyglue::to_bool(nb::handle(p).attr("is_symbolic"_n))) out[name] = make_symbol(name);
    return out;
}

nb::object divide(nb::handle v, double d) {
    if (PyFloat_CheckExact(v.ptr())) return nb::float_(PyFloat_AS_DOUBLE(v.ptr()) / d);
    return pyglue::true_divide(v, nb::float_(d));
}

/// The circuit's gates as a tuple, so nothing a library does while converting can change what is read.
nb::object gates_of(nb::handle circuit) { return pyglue::tuple_of(circuit.attr("gates"_n)); }

// ========================================================== IonQ native JSON

/// A phase or angle as the float the JSON holds; unbound symbolic parameters are refused.
double ionq_float(const gate_info& g, nb::handle value) {
    if (is_parameter(value.ptr())) {
        nb::object name = value.attr("name"_n);
        if (pyglue::to_bool(value.attr("is_symbolic"_n)))
            fail(PyExc_ValueError, g,
                 "has the unbound parameter " + pyglue::repr(name) + "; bind it before converting to IonQ JSON");
        return ionq_float(g, value.attr("value"_n));
    }
    return pyglue::to_float(value);
}

[[noreturn]] void fail_controlled(const gate_info& g) {
    fail(PyExc_ValueError, g, "has controls, which IonQ native gates do not take");
}

double ionq_entry(const gate_info& g, nb::handle name, double absent) {
    nb::object v = g.entry(name);
    return v.is_valid() ? ionq_float(g, v) : absent;
}

/// The JSON entry of one native gate (GPI, GPI2, MS) or CNOT.
nb::object ionq_gate_json(nb::handle gate) {
    gate_info g(gate);
    if (g.controls.is_valid()) fail_controlled(g);
    nb::dict out;
    switch (g.k) {
        case gate_kind::gpi:
        case gate_kind::gpi2:
            out["gate"] = g.k == gate_kind::gpi ? "gpi" : "gpi2";
            out["targets"] = g.targets;
            out["phase"] = ionq_entry(g, "phi"_n, 0.0);
            return out;
        case gate_kind::ms:
            out["gate"] = "ms";
            out["targets"] = g.targets;
            out["angle"] = ionq_entry(g, "angle"_n, pi / 4);
            return out;
        case gate_kind::cnot: {
            nb::object t = pyglue::tuple_of(g.targets);
            if (PyTuple_GET_SIZE(t.ptr()) != 2) fail_targets(g, (size_t) PyTuple_GET_SIZE(t.ptr()));
            out["gate"] = "cnot";
            out["control"] = nb::handle(PyTuple_GET_ITEM(t.ptr(), 0));
            out["target"] = nb::handle(PyTuple_GET_ITEM(t.ptr(), 1));
            return out;
        }
        case other:
            fail(PyExc_ValueError, g, "has no IonQ native form");
        default:
            fail(PyExc_ValueError, g, "is not an IonQ native gate; convert with optimize=True");
    }
}

// Appends GPI, GPI2 and MS gates to a new circuit. Every sequence below equals its source gate up to
// global phase under GPI(p) = [[0, e^-ip], [e^ip, 0]], GPI2(p) = [[1, -i e^-ip], [-i e^ip, 1]]/sqrt2 and
// MS(t) = exp(-i t/2 XX); "then" is application order. Gates go in through a model::circuit_writer.
class native_writer {
public:
    explicit native_writer(nb::handle circuit) : w_(circuit) {}

    void keep(nb::handle gate) { w_.append(gate); }

    void gpi(nb::handle targets, nb::handle phi) { add(gate_kind::gpi, targets, "phi"_n, phi); }
    void gpi2(nb::handle targets, nb::handle phi) { add(gate_kind::gpi2, targets, "phi"_n, phi); }
    void gpi(nb::handle targets, double phi) { gpi(targets, nb::float_(phi)); }
    void gpi2(nb::handle targets, double phi) { gpi2(targets, nb::float_(phi)); }
    void ms(nb::handle targets, double angle) { add(gate_kind::ms, targets, "angle"_n, nb::float_(angle)); }

    /// RZ(theta) = GPI(0) then GPI(theta/2), exactly.
    void rz(nb::handle targets, double theta) {
        gpi(targets, nb::int_(0));
        gpi(targets, theta / 2);
    }
    /// H = GPI2(pi/2) then GPI(0).
    void h(nb::handle targets) {
        gpi2(targets, pi / 2);
        gpi(targets, nb::int_(0));
    }
    /// CNOT(c, t) = GPI2(pi/2) on c, MS(pi/2), GPI2(pi) on c, GPI2(pi) on t, GPI2(-pi/2) on c.
    void cnot(nb::handle c, nb::handle t) {
        gpi2(one(c), pi / 2);
        ms(pair(c, t), pi / 2);
        gpi2(one(c), pi);
        gpi2(one(t), pi);
        gpi2(one(c), -pi / 2);
    }
    /// T and its inverse as RZ(+-pi/4).
    void t(nb::handle q, bool inverse = false) { rz(one(q), inverse ? -pi / 4 : pi / 4); }

    static nb::object one(nb::handle q) {
        nb::list l;
        l.append(q);
        return l;
    }
    static nb::object pair(nb::handle a, nb::handle b) {
        nb::list l;
        l.append(a);
        l.append(b);
        return l;
    }

private:
    void add(gate_kind k, nb::handle targets, nb::handle name, nb::handle value) {
        nb::dict params;
        params[name] = value;
        w_.add(model::core_gate_type(k), targets, params);
    }

    model::circuit_writer w_;
};

nb::object decompose_to_native(nb::handle circuit) {
    nb::object out = this_module.attr("UnifiedCircuit"_n)(nb::arg("n_qubits") = circuit.attr("n_qubits"_n));
    native_writer w(out);
    nb::object gates = gates_of(circuit);
    for (nb::handle gate : nb::borrow<nb::tuple>(gates)) {
        gate_info g(gate);
        if (g.controls.is_valid()) fail_controlled(g);
        if (g.k == other) fail(PyExc_ValueError, g, "has no IonQ native form");
        if (g.k == gate_kind::gpi || g.k == gate_kind::gpi2 || g.k == gate_kind::ms) {
            w.keep(gate);
            continue;
        }
        // Single-qubit rewrites hand the source gate's own targets list on; the others build new lists.
        nb::object t = pyglue::tuple_of(g.targets);
        size_t n = (size_t) PyTuple_GET_SIZE(t.ptr());
        if (n != arity_of(g.k)) fail_targets(g, n);
        auto q = [&](size_t i) { return nb::handle(PyTuple_GET_ITEM(t.ptr(), (Py_ssize_t) i)); };
        auto angle = [&] {
            nb::object a = g.entry("angle"_n);
            if (!a.is_valid()) fail(PyExc_ValueError, g, "needs an \"angle\" parameter");
            return ionq_float(g, a);
        };
        nb::handle own = g.targets;
        switch (g.k) {
            case gate_kind::h:
                w.h(own);
                break;
            case gate_kind::x:
                w.gpi(own, nb::int_(0));
                break;
            case gate_kind::y:
                w.gpi(own, pi / 2);
                break;
            case gate_kind::z:
                w.rz(own, pi);
                break;
            case gate_kind::s:
                w.rz(own, pi / 2);
                break;
            case gate_kind::t:
                w.rz(own, pi / 4);
                break;
            case gate_kind::sx:
                w.gpi2(own, nb::int_(0));
                break;
            case gate_kind::rx: {  // GPI2(-pi/2), RZ(theta), GPI2(pi/2)
                double theta = angle();
                w.gpi2(own, -pi / 2);
                w.rz(own, theta);
                w.gpi2(own, pi / 2);
                break;
            }
            case gate_kind::ry: {  // GPI2(0), RZ(theta), GPI2(pi)
                double theta = angle();
                w.gpi2(own, nb::int_(0));
                w.rz(own, theta);
                w.gpi2(own, pi);
                break;
            }
            case gate_kind::rz:
                w.rz(own, angle());
                break;
            case gate_kind::cnot:
                w.cnot(q(0), q(1));
                break;
            case gate_kind::cz:  // H on b, CNOT(a, b), H on b
                w.h(native_writer::one(q(1)));
                w.cnot(q(0), q(1));
                w.h(native_writer::one(q(1)));
                break;
            case gate_kind::swap:
                w.cnot(q(0), q(1));
                w.cnot(q(1), q(0));
                w.cnot(q(0), q(1));
                break;
            case gate_kind::toffoli: {  // the standard six-CNOT circuit with H, T and T-dagger
                nb::handle a = q(0), b = q(1), c = q(2);
                w.h(native_writer::one(c));
                w.cnot(b, c);
                w.t(c, true);
                w.cnot(a, c);
                w.t(c);
                w.cnot(b, c);
                w.t(c, true);
                w.cnot(a, c);
                w.t(b);
                w.t(c);
                w.h(native_writer::one(c));
                w.cnot(a, b);
                w.t(a);
                w.t(b, true);
                w.cnot(a, b);
                break;
            }
            default:
                break;
        }
    }
    return out;
}

nb::object to_ionq_native(nb::handle circuit, bool optimize) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "IonQNativeConverter.to_ionq_native");
    // Read as a UnifiedCircuit is read, through n_qubits and gates: an object with neither is no circuit.
    if (!pyglue::find_attr(circuit, "n_qubits"_n).is_valid() || !pyglue::find_attr(circuit, "gates"_n).is_valid())
        pyglue::raise_arg_type("circuit_model", "UnifiedCircuit", circuit);
    nb::object source = optimize ? decompose_to_native(circuit) : nb::borrow(circuit);
    nb::dict out;
    out["qubits"] = source.attr("n_qubits"_n);
    nb::list entries;
    out["circuit"] = entries;
    for (nb::handle gate : nb::borrow<nb::tuple>(gates_of(source))) entries.append(ionq_gate_json(gate));
    return out;
}

void define_ionq_converter(nb::module_& m) {
    pyglue::class_builder cls(m, "IonQNativeConverter");
    cls.doc("Conversion of UnifiedCircuit into IonQ JSON circuits (static operations).")
        .def_static("to_ionq_native", {"circuit_model", {"optimize", nb::bool_(true)}}, to_ionq_native,
                    "The IonQ JSON circuit {\"qubits\": n, \"circuit\": [...]} of circuit_model. With\n"
                    "optimize true every gate is first rewritten into GPI, GPI2 and MS gates; otherwise\n"
                    "the circuit may hold only GPI, GPI2, MS and CNOT. Phases and angles are radians.\n"
                    "An object without n_qubits and gates is refused (TypeError).")
        .def_static("_decompose_to_native", {"circuit"}, decompose_to_native,
                    "A new circuit of GPI, GPI2 and MS gates with the unitary of circuit up to global phase.")
        .def_static("_gate_to_ionq_json", {"gate"}, ionq_gate_json,
                    "The IonQ JSON entry of one GPI, GPI2, MS or CNOT gate.")
        .finish();
}

// ==================================================================== Cirq

/// A key for `k` on the targets of `q` (uncontrolled), for caching the objects a conversion makes once
/// per qubit tuple; false when an index is too large to pack.
bool pack_key(gate_kind k, const qubit_list& q, uint64_t& out) {
    constexpr int bits = 19;  // three targets and the kind fit in 64 bits
    out = (uint64_t) k;
    for (size_t i = 0; i < q.n_targets; ++i) {
        if (q[i] >= (1 << bits) - 1) return false;
        out |= (uint64_t) (q[i] + 1) << (5 + bits * i);
    }
    return true;
}

// The Cirq constant of each kind that has one; SX, the rotations and the IonQ gates are made per call.
constexpr std::array<const char*, native::gate_kind_count> cirq_constant = {
    "H",     "X",    "Y",  "Z",    "S",   "T",     nullptr, nullptr, nullptr,
    nullptr, "CNOT", "CZ", "SWAP", "CCX", nullptr, nullptr, nullptr};

/// Whether CirqConverter.GATE_MAP has an entry for `k`: every kind with a Cirq constant but TOFFOLI.
bool in_gate_map(gate_kind k) { return k != other && k != gate_kind::toffoli && cirq_constant[size_t(k)]; }

std::array<PyObject*, native::gate_kind_count> gate_map_builtins{};  // the table's own functions, by identity

// Cirq names one export uses, looked up once per call.
struct cirq_api {
    nb::object cirq;
    nb::object rx, ry, rz, x_pow, xx_pow;

    explicit cirq_api(nb::object c) : cirq(std::move(c)) {
        for (size_t k = 0; k < native::gate_kind_count; ++k)
            if (cirq_constant[k]) fixed[k] = cirq.attr(cirq_constant[k]);
        rx = cirq.attr("rx"_n);
        ry = cirq.attr("ry"_n);
        rz = cirq.attr("rz"_n);
        x_pow = cirq.attr("XPowGate"_n);
        xx_pow = cirq.attr("XXPowGate"_n);
    }

    /// The gate object of a kind without parameters.
    nb::handle gate(gate_kind k) {
        nb::object& g = fixed[(size_t) k];
        if (!g.is_valid() && k == gate_kind::sx) g = x_pow(nb::arg("exponent") = 0.5);  // made when first needed
        return g;
    }

private:
    std::array<nb::object, native::gate_kind_count> fixed;
};

// Turns core-model gates into Cirq operations. Operations of gates without parameters are made once per
// qubit tuple and shared (Cirq operations are immutable values).
class cirq_exporter {
public:
    cirq_exporter(cirq_api& api, nb::handle qubits, nb::dict symbols, nb::handle gate_map)
        : api_(api), qubits_(qubits), symbols_(std::move(symbols)) {
        if (!PyDict_Check(gate_map.ptr()))
            pyglue::raise(PyExc_TypeError, "GATE_MAP must be a dict, not " + pyglue::type_name(gate_map));
        for (size_t k = 0; k < native::gate_kind_count; ++k) {
            if (!in_gate_map(gate_kind(k))) continue;
            nb::object entry = pyglue::find_item(gate_map, model::core_gate_type(gate_kind(k)));
            if (entry.ptr() != gate_map_builtins[k]) custom_[k] = entry.is_valid() ? entry : nb::none();
        }
    }

    /// True when a GATE_MAP entry was replaced or removed.
    bool customised() const {
        return std::any_of(custom_.begin(), custom_.end(), [](const nb::object& o) { return o.is_valid(); });
    }

    /// Appends the Cirq operations of one gate to `out`.
    void convert(const gate_info& g, const qubit_list& q, std::vector<nb::object>& out) {
        if (g.k == other) fail(PyExc_ValueError, g, "has no Cirq form");
        const bool mapped = in_gate_map(g.k);
        if (nb::handle custom = custom_[size_t(g.k)]; custom.is_valid()) {
            if (custom.is_none()) fail(PyExc_ValueError, g, "has no Cirq form");
            return from_entry(custom, q, out);
        }
        // Wrong target counts of the table's gates fail like a call of the table entry would.
        check_targets(g, q, mapped ? PyExc_TypeError : PyExc_ValueError);
        bool controlled = q.n_controls() > 0;
        switch (g.k) {
            case gate_kind::rx:
            case gate_kind::ry:
            case gate_kind::rz: {
                nb::handle make = g.k == gate_kind::rx ? api_.rx : g.k == gate_kind::ry ? api_.ry : api_.rz;
                return emit(make(rotation_angle(g, symbols_)), q, 0, out);
            }
            case gate_kind::gpi:
            case gate_kind::gpi2: {  // Z-rotation frame: rz(-phi), X or X**0.5, rz(phi)
                nb::object phi = phase_or(g, "phi"_n, 0.0, symbols_);
                emit(api_.rz(pyglue::negative(phi)), q, 0, out);
                if (g.k == gate_kind::gpi) {
                    emit(api_.gate(gate_kind::x), q, 0, out);
                } else if (controlled) {
                    // Under controls the global phase counts: rx(pi/2) is GPI2(0) exactly, X**0.5 is not.
                    emit(api_.rx(pi / 2), q, 0, out);
                } else {
                    emit(api_.gate(gate_kind::sx), q, 0, out);
                }
                return emit(api_.rz(phi), q, 0, out);
            }
            case gate_kind::ms: {
                nb::object exponent = divide(phase_or(g, "angle"_n, pi / 4, symbols_), pi);
                // exp(-i t/2 XX) exactly under controls; the plain XX power gate differs by a global phase.
                nb::object gate = controlled
                                      ? api_.xx_pow(nb::arg("exponent") = exponent, nb::arg("global_shift") = -0.5)
                                      : api_.xx_pow(nb::arg("exponent") = exponent);
                return emit(gate, q, 0, out);
            }
            case gate_kind::cnot:
            case gate_kind::toffoli:
                if (controlled) return emit(api_.gate(gate_kind::x), q, q.n_targets - 1, out);
                [[fallthrough]];
            default:
                if (!controlled) return out.push_back(cached(g.k, q));
                return emit(api_.gate(g.k), q, 0, out);
        }
    }

private:
    nb::handle qubit(int i) const { return PyList_GET_ITEM(qubits_.ptr(), i); }

    /// `gate` on targets first..end, controlled by the targets before `first` and by the controls.
    void emit(nb::handle gate, const qubit_list& q, size_t first, std::vector<nb::object>& out) {
        std::array<PyObject*, 4> args{gate.ptr()};  // gate.on(*qubits)
        size_t n = 1;
        for (size_t i = first; i < q.n_targets; ++i) args[n++] = qubit(q[i]).ptr();
        nb::object result = pyglue::vectorcall_method("on"_n, args.data(), n);
        if (first > 0 || q.n_controls() > 0) {
            nb::list controls;
            for (size_t i = 0; i < first; ++i) controls.append(qubit(q[i]));
            for (size_t i = 0; i < q.n_controls(); ++i) controls.append(qubit(q.controls()[i]));
            result = result.attr("controlled_by"_n)(*controls);
        }
        out.push_back(std::move(result));
    }

    /// The shared operation of a gate without parameters on these qubits.
    nb::object cached(gate_kind k, const qubit_list& q) {
        uint64_t id;
        bool packed = pack_key(k, q, id);
        if (packed)
            if (auto it = cache_.find(id); it != cache_.end()) return it->second;
        std::vector<nb::object> one;
        emit(api_.gate(k), q, 0, one);
        if (packed) cache_.emplace(id, one[0]);
        return one[0];
    }

    /// Calls a replaced GATE_MAP entry with the target qubits; its result is taken as to_cirq takes any:
    /// None adds nothing, a list adds its elements.
    void from_entry(nb::handle entry, const qubit_list& q, std::vector<nb::object>& out) {
        nb::list args;
        for (size_t i = 0; i < q.n_targets; ++i) args.append(qubit(q[i]));
        nb::object result = entry(*args);
        if (result.is_none()) return;
        if (PyList_Check(result.ptr())) {
            for (nb::handle op : nb::borrow<nb::list>(result)) out.push_back(nb::borrow(op));
            return;
        }
        out.push_back(std::move(result));
    }

    cirq_api& api_;
    nb::handle qubits_;  // a list of Cirq qubits
    nb::dict symbols_;
    std::array<nb::object, native::gate_kind_count> custom_;  // replaced GATE_MAP entries (None: removed)
    std::unordered_map<uint64_t, nb::object> cache_;
};

nb::object sympy_symbol() { return nb::borrow(imports::sympy_Symbol.get()); }

nb::object gate_map_of() { return this_module.attr("CirqConverter"_n).attr("GATE_MAP"_n); }

// Cirq's default insertion (EARLIEST) puts an operation into the moment after the last one that uses any
// of its qubits. The export places operations by that rule and builds each moment once.
class moment_builder {
public:
    explicit moment_builder(size_t n_qubits) : last_(n_qubits, -1) {}

    void add(nb::object op, const std::vector<int>& qubits) {
        int m = 0;
        for (int q : qubits) m = std::max(m, last_[(size_t) q] + 1);
        for (int q : qubits) last_[(size_t) q] = m;
        if (m == (int) sizes_.size()) sizes_.push_back(0);
        ++sizes_[(size_t) m];
        ops_.push_back({m, std::move(op)});
    }

    nb::object circuit(const cirq_api& api) {
        nb::object from_ops = api.cirq.attr("Moment"_n).attr("from_ops"_n);
        std::vector<nb::object> contents;
        contents.reserve(sizes_.size());
        for (size_t size : sizes_) contents.push_back(nb::steal(PyTuple_New((Py_ssize_t) size)));
        std::vector<Py_ssize_t> fill(sizes_.size(), 0);
        for (auto& [m, op] : ops_) PyTuple_SET_ITEM(contents[(size_t) m].ptr(), fill[(size_t) m]++, op.release().ptr());
        nb::object moments = nb::steal(PyTuple_New((Py_ssize_t) contents.size()));
        for (size_t i = 0; i < contents.size(); ++i)
            PyTuple_SET_ITEM(moments.ptr(), (Py_ssize_t) i, from_ops(*contents[i]).release().ptr());
        nb::object from_moments = api.cirq.attr("Circuit"_n).attr("from_moments"_n);
        return from_moments(*moments);
    }

private:
    std::vector<int> last_;
    std::vector<size_t> sizes_;
    std::vector<std::pair<int, nb::object>> ops_;
};

nb::object to_cirq(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CirqConverter.to_cirq");
    pyglue::require(optional_name("HAS_CIRQ"), cirq_missing);
    cirq_api api(optional_name("cirq"));
    int64_t n = model::circuit_width(circuit);
    nb::object qubits = as_list(api.cirq.attr("LineQubit"_n).attr("range"_n)(n));
    cirq_exporter exporter(api, qubits, symbol_map(circuit, sympy_symbol()), gate_map_of());
    std::vector<nb::object> ops;
    qubit_list q;
    nb::object gates = gates_of(circuit);
    // A replaced GATE_MAP entry may return any operation, so its circuit is built by Cirq's own append.
    nb::object appended = exporter.customised() ? api.cirq.attr("Circuit"_n)() : nb::object();
    moment_builder moments(n > 0 ? (size_t) n : 0);
    for (nb::handle gate : nb::borrow<nb::tuple>(gates)) {
        gate_info g(gate);
        read_qubits(g, n, q);
        ops.clear();
        exporter.convert(g, q, ops);
        for (nb::object& op : ops) {
            if (appended.is_valid())
                appended.attr("append"_n)(op);
            else
                moments.add(std::move(op), q.all);
        }
    }
    return appended.is_valid() ? appended : moments.circuit(api);
}

nb::object convert_cirq_gate(nb::handle gate, nb::handle qubits, nb::handle cirq_params) {
    cirq_api api(optional_name("cirq"));
    nb::list qubit_list_obj = pyglue::expect_list(qubits, "qubits");
    nb::dict symbols = pyglue::expect_dict(cirq_params, "cirq_params");
    cirq_exporter exporter(api, qubit_list_obj, symbols, gate_map_of());
    gate_info g(gate);
    qubit_list q;
    read_qubits(g, (int64_t) nb::len(qubit_list_obj), q);
    std::vector<nb::object> ops;
    exporter.convert(g, q, ops);
    if (ops.size() == 1 && g.k != gate_kind::gpi && g.k != gate_kind::gpi2) return ops[0];
    nb::list out;
    for (nb::object& op : ops) out.append(op);
    return out;
}

// ------------------------------------------------------------- Cirq import

// What one Cirq gate becomes: a core-model gate whose first `controls` qubits are controls, nothing
// (measurements, identities), or no form at all.
struct cirq_form {
    enum { add, skip, none, symbolic } action = none;
    gate_kind k = other;
    PyObject* entry = nullptr;  // "angle" or "phi", when the gate has one
    double value = 0;
    int controls = 0;
    bool exact = true;  // equal including global phase, as a controlled gate must be
};

struct cirq_classes {
    nb::object rx, ry, rz, x_pow, y_pow, z_pow, h_pow, cx_pow, cy_pow, cz_pow, swap_pow, ccx_pow, ccy_pow, ccz_pow,
        cswap, xx_pow, phased_x, measurement, identity, global_phase, controlled;

    explicit cirq_classes(nb::handle c)
        : rx(c.attr("Rx"_n)),
          ry(c.attr("Ry"_n)),
          rz(c.attr("Rz"_n)),
          x_pow(c.attr("XPowGate"_n)),
          y_pow(c.attr("YPowGate"_n)),
          z_pow(c.attr("ZPowGate"_n)),
          h_pow(c.attr("HPowGate"_n)),
          cx_pow(c.attr("CXPowGate"_n)),
          cy_pow(c.attr("CYPowGate"_n)),
          cz_pow(c.attr("CZPowGate"_n)),
          swap_pow(c.attr("SwapPowGate"_n)),
          ccx_pow(c.attr("CCXPowGate"_n)),
          ccy_pow(c.attr("CCYPowGate"_n)),
          ccz_pow(c.attr("CCZPowGate"_n)),
          cswap(c.attr("CSwapGate"_n)),
          xx_pow(c.attr("XXPowGate"_n)),
          phased_x(c.attr("PhasedXPowGate"_n)),
          measurement(c.attr("MeasurementGate"_n)),
          identity(c.attr("IdentityGate"_n)),
          global_phase(c.attr("GlobalPhaseGate"_n)),
          controlled(c.attr("ControlledGate"_n)) {}
};

/// A real-valued attribute; false when it is symbolic.
bool real_attr(nb::handle obj, nb::handle name, double& out) {
    nb::object v = obj.attr(name);
    try {
        out = pyglue::to_float(v);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
    return true;
}

/// e == target modulo 2 (exponents of power gates repeat with period 2).
bool same_power(double e, double target) {
    double d = std::fmod(e - target, 2.0);
    if (d < 0) d += 2.0;
    return d < 1e-9 || 2.0 - d < 1e-9;
}

cirq_form gate_form(gate_kind k, int controls = 0, bool exact = true) {
    cirq_form f;
    f.action = cirq_form::add;
    f.k = k;
    f.controls = controls;
    f.exact = exact;
    return f;
}

cirq_form rotation_form(gate_kind k, double angle, bool exact) {
    cirq_form f = gate_form(k, 0, exact);
    f.entry = "angle"_n.ptr();
    f.value = angle;
    return f;
}

/// X, Y or Z to the power e with global shift s, on one qubit.
cirq_form pauli_power(gate_kind pauli, double e, double s) {
    gate_kind rotation = pauli == gate_kind::x ? gate_kind::rx : pauli == gate_kind::y ? gate_kind::ry : gate_kind::rz;
    if (s == -0.5) return rotation_form(rotation, e * pi, true);  // exp(-i e pi P / 2) exactly
    if (same_power(e, 1)) return gate_form(pauli, 0, s == 0);
    if (pauli == gate_kind::x && same_power(e, 0.5)) return gate_form(gate_kind::sx, 0, s == 0);
    if (pauli == gate_kind::z && same_power(e, 0.5)) return gate_form(gate_kind::s, 0, s == 0);
    if (pauli == gate_kind::z && same_power(e, 0.25)) return gate_form(gate_kind::t, 0, s == 0);
    if (s == 0 && same_power(e, 0)) {
        cirq_form f;
        f.action = cirq_form::skip;
        return f;
    }
    return rotation_form(rotation, e * pi, false);  // P**e = e^(i pi e/2) R(pi e)
}

/// A controlled Pauli power (CXPowGate, CCXPowGate, CYPowGate, ...) with `controls` controls.
cirq_form controlled_power(gate_kind pauli, int controls, double e, double s) {
    if (same_power(e, 1)) {
        if (pauli == gate_kind::x) return gate_form(controls == 1 ? gate_kind::cnot : gate_kind::toffoli, 0, s == 0);
        if (pauli == gate_kind::z && controls == 1) return gate_form(gate_kind::cz, 0, s == 0);
        return gate_form(pauli, controls, s == 0);
    }
    cirq_form f = pauli_power(pauli, e, 0);
    if (s != 0 || !f.exact || f.action != cirq_form::add) return cirq_form{};
    f.controls = controls;
    return f;
}

cirq_form classify_cirq(nb::handle gate, const cirq_classes& c) {
    cirq_form none;
    if (gate.is_none()) return none;
    if (nb::isinstance(gate, c.measurement) || nb::isinstance(gate, c.identity)) {
        cirq_form f;
        f.action = cirq_form::skip;
        return f;
    }
    if (nb::isinstance(gate, c.global_phase)) {
        cirq_form f;
        f.action = cirq_form::skip;
        f.exact = false;
        return f;
    }
    cirq_form symbolic;
    symbolic.action = cirq_form::symbolic;
    if (nb::isinstance(gate, c.controlled)) {
        for (nb::handle v : gate.attr("control_values"_n)) {
            if (nb::len(v) != 1) return none;
            nb::object value = v[0];
            if (!value.equal(nb::int_(1))) return none;
        }
        for (nb::handle d : gate.attr("control_qid_shape"_n))
            if (!nb::borrow(d).equal(nb::int_(2))) return none;
        cirq_form f = classify_cirq(gate.attr("sub_gate"_n), c);
        if (f.action == cirq_form::symbolic) return f;
        if (!f.exact || f.action == cirq_form::none) return none;
        f.controls += pyglue::scalar<int>(gate.attr("num_controls"_n)(), "num_controls");
        return f;
    }
    const std::pair<const nb::object*, gate_kind> rotations[] = {
        {&c.rx, gate_kind::rx}, {&c.ry, gate_kind::ry}, {&c.rz, gate_kind::rz}};
    for (auto [cls, k] : rotations) {
        if (!nb::isinstance(gate, *cls)) continue;
        // The angle as given; exponent * pi can differ from it in the last bit.
        double angle;
        if (nb::object rads = pyglue::find_attr(gate, "_rads"_n); rads.is_valid()) {
            try {
                angle = pyglue::to_float(rads);
            } catch (nb::python_error&) {
                return symbolic;
            }
        } else {
            if (!real_attr(gate, "exponent"_n, angle)) return symbolic;
            angle *= pi;
        }
        return rotation_form(k, angle, true);
    }
    double e = 0, s = 0;
    auto powers = [&] { return real_attr(gate, "exponent"_n, e) && real_attr(gate, "global_shift"_n, s); };
    const std::pair<const nb::object*, gate_kind> paulis[] = {
        {&c.x_pow, gate_kind::x}, {&c.y_pow, gate_kind::y}, {&c.z_pow, gate_kind::z}};
    for (auto [cls, k] : paulis)
        if (nb::isinstance(gate, *cls)) return powers() ? pauli_power(k, e, s) : symbolic;
    if (nb::isinstance(gate, c.h_pow)) {
        if (!powers()) return symbolic;
        return same_power(e, 1) ? gate_form(gate_kind::h, 0, s == 0) : none;
    }
    const std::tuple<const nb::object*, gate_kind, int> controlled_paulis[] = {
        {&c.cx_pow, gate_kind::x, 1},  {&c.ccx_pow, gate_kind::x, 2}, {&c.cy_pow, gate_kind::y, 1},
        {&c.ccy_pow, gate_kind::y, 2}, {&c.cz_pow, gate_kind::z, 1},  {&c.ccz_pow, gate_kind::z, 2}};
    for (auto [cls, k, n] : controlled_paulis)
        if (nb::isinstance(gate, *cls)) return powers() ? controlled_power(k, n, e, s) : symbolic;
    if (nb::isinstance(gate, c.swap_pow)) {
        if (!powers()) return symbolic;
        return same_power(e, 1) ? gate_form(gate_kind::swap, 0, s == 0) : none;
    }
    if (nb::isinstance(gate, c.cswap)) return gate_form(gate_kind::swap, 1);
    if (nb::isinstance(gate, c.xx_pow)) {  // MS(t) = exp(-i t/2 XX) = XX**(t/pi) with global shift -1/2
        if (!powers()) return symbolic;
        return rotation_form(gate_kind::ms, e * pi, s == -0.5);
    }
    if (nb::isinstance(gate, c.phased_x)) {  // Z**p X**e Z**-p
        double p;
        if (!powers() || !real_attr(gate, "phase_exponent"_n, p)) return symbolic;
        cirq_form f;
        if (same_power(e, 1))
            f = gate_form(gate_kind::gpi, 0, s == 0);
        else if (same_power(e, 0.5))
            f = gate_form(gate_kind::gpi2, 0, s == -0.5);
        else
            return none;
        f.entry = "phi"_n.ptr();
        f.value = p * pi;
        return f;
    }
    // Gates that name themselves as rotations.
    if (nb::object name = pyglue::find_attr(gate, "_gate_name"_n); name.is_valid()) {
        std::string text = pyglue::str(name);
        gate_kind k = text.find("Rx") != std::string::npos   ? gate_kind::rx
                      : text.find("Ry") != std::string::npos ? gate_kind::ry
                      : text.find("Rz") != std::string::npos ? gate_kind::rz
                                                             : other;
        if (k == other) return none;
        double exponent = 1.0;
        bool has_exponent = pyglue::find_attr(gate, "exponent"_n).is_valid();
        if (has_exponent && !real_attr(gate, "exponent"_n, exponent)) return symbolic;
        return rotation_form(k, exponent * pi, false);
    }
    return none;
}

// Adds core-model gates to a circuit as its add_gate adds them, through a model::circuit_writer.
class gate_adder {
public:
    explicit gate_adder(nb::handle circuit) : w_(circuit) {}

    /// Adds `k` on qubits[n_controls:], controlled by qubits[:n_controls], with {entry: value} when given.
    void add(gate_kind k, const int* qubits, size_t n_qubits, size_t n_controls, PyObject* entry, nb::handle value) {
        nb::list targets, controls;
        for (size_t i = n_controls; i < n_qubits; ++i) targets.append(nb::int_(qubits[i]));
        for (size_t i = 0; i < n_controls; ++i) controls.append(nb::int_(qubits[i]));
        nb::object params = nb::none();
        if (entry) {
            nb::dict d;
            d[entry] = value;
            params = d;
        }
        if (n_controls)
            w_.add(model::core_gate_type(k), targets, params, controls);
        else
            w_.add(model::core_gate_type(k), targets, entry ? nb::handle(params) : nb::handle());
    }

private:
    model::circuit_writer w_;
};

void add_cirq_form(gate_adder& adder, const cirq_form& f, nb::handle op, const std::vector<int>& qubits) {
    if (f.action == cirq_form::skip) return;
    if (f.action == cirq_form::symbolic)
        pyglue::raise(PyExc_ValueError, "Cirq operation " + pyglue::str(op) +
                                            " has a symbolic exponent; resolve its parameters before importing");
    size_t expected = f.k == other ? 0 : arity_of(f.k) + (size_t) f.controls;
    if (f.action == cirq_form::none || qubits.size() != expected)
        pyglue::raise(PyExc_ValueError, "Cirq operation " + pyglue::str(op) + " has no core-model form");
    adder.add(f.k, qubits.data(), qubits.size(), (size_t) f.controls, f.entry,
              f.entry ? nb::object(nb::float_(f.value)) : nb::object());
}

/// The indices of an operation's (or instruction's) `qubits` through `qubit_map`.
void qubit_indices(nb::handle op, nb::handle qubit_map, std::vector<int>& out) {
    out.clear();
    for (nb::handle q : op.attr("qubits"_n)) {
        nb::object i = pyglue::find_item(qubit_map, q);
        if (!i.is_valid()) pyglue::raise(PyExc_KeyError, q);
        out.push_back((int) PyLong_AsLong(i.ptr()));
    }
}

void add_cirq_operation(nb::handle circuit, nb::handle op, nb::handle indices) {
    cirq_classes classes(optional_name("cirq"));
    gate_adder adder(circuit);
    std::vector<int> qubits;
    for (nb::handle i : indices) qubits.push_back((int) pyglue::to_index(i.ptr()));
    add_cirq_form(adder, classify_cirq(op.attr("gate"_n), classes), op, qubits);
}

nb::object from_cirq(nb::handle cirq_circuit) {
    pyglue::require(optional_name("HAS_CIRQ"), cirq_missing);
    nb::object cirq = optional_name("cirq");
    if (!nb::isinstance(cirq_circuit, cirq.attr("AbstractCircuit"_n)))
        pyglue::raise_arg_type("cirq_circuit", "cirq.Circuit", cirq_circuit);
    cirq_classes classes(cirq);
    nb::list sorted_qubits = pyglue::list_of(cirq_circuit.attr("all_qubits"_n)());
    sorted_qubits.sort();
    nb::dict qubit_map;
    for (size_t i = 0; i < sorted_qubits.size(); ++i) qubit_map[sorted_qubits[i]] = nb::int_(i);
    nb::object circuit = this_module.attr("UnifiedCircuit"_n)(nb::arg("n_qubits") = sorted_qubits.size());
    gate_adder adder(circuit);
    // One classification per distinct gate object (Cirq shares gates such as cirq.H between operations).
    std::unordered_map<PyObject*, std::pair<nb::object, cirq_form>> forms;
    std::vector<int> qubits;
    for (nb::handle moment : cirq_circuit) {
        for (nb::handle op : moment) {
            nb::object gate = op.attr("gate"_n);
            auto it = forms.find(gate.ptr());
            if (it == forms.end()) it = forms.emplace(gate.ptr(), std::pair{gate, classify_cirq(gate, classes)}).first;
            qubit_indices(op, qubit_map, qubits);
            add_cirq_form(adder, it->second.second, op, qubits);
        }
    }
    return circuit;
}

void define_cirq_converter(nb::module_& m) {
    // GATE_MAP entries look the module's cirq up when called, so the table exists without Cirq.
    nb::dict gate_map;
    for (size_t k = 0; k < native::gate_kind_count; ++k) {
        if (!in_gate_map(gate_kind(k))) continue;
        const char* cirq_name = cirq_constant[k];
        const std::string qualname = std::string("CirqConverter.GATE_MAP.") + cirq_name;
        const char* module = "korvane.core.framework_bridges";
        auto cirq_gate = [cirq_name] { return optional_name("cirq").attr(cirq_name); };
        nb::object fn = arity_of(gate_kind(k)) == 2
                            ? pyglue::function(
                                  cirq_name, {"q0", "q1"},
                                  [cirq_gate](nb::handle q0, nb::handle q1) { return cirq_gate()(q0, q1); }, nullptr,
                                  pyglue::plain, module, qualname.c_str())
                            : pyglue::function(
                                  cirq_name, {"q"}, [cirq_gate](nb::handle q) { return cirq_gate()(q); }, nullptr,
                                  pyglue::plain, module, qualname.c_str());
        gate_map[model::core_gate_type(gate_kind(k))] = fn;
        gate_map_builtins[k] = fn.release().ptr();  // to_cirq recognises the table's own entries by identity
    }
    pyglue::class_builder cls(m, "CirqConverter");
    cls.doc("Conversions between UnifiedCircuit and cirq.Circuit (static operations).")
        .attr("GATE_MAP", gate_map)
        .def_static("to_cirq", {"circuit_model"}, to_cirq,
                    "The cirq.Circuit of circuit_model: core qubit i is cirq.LineQubit(i), symbolic\n"
                    "parameters become sympy symbols, and each operation goes where\n"
                    "cirq.Circuit.append would put it.")
        .def_static("_convert_gate", {"gate", "qubits", "cirq_params"}, convert_cirq_gate,
                    "The Cirq operation of one gate (a list of three for GPI and GPI2).")
        .def_static("from_cirq", {"cirq_circuit"}, from_cirq,
                    "A new UnifiedCircuit holding the gates of cirq_circuit; qubits are numbered from 0 in\n"
                    "Cirq's qubit order and measurements are left out.")
        .def_static("_add_cirq_operation", {"circuit", "op", "qubits"}, add_cirq_operation,
                    "Add the core-model gate of one Cirq operation acting on the qubit indices given.")
        .finish();
}

// ================================================================== Qiskit

// Qiskit's gate classes, looked up on first use and kept (like the modules, for the life of the process).
// The Qiskit gate class of each kind (GPI and GPI2 have none).
constexpr std::array<const char*, native::gate_kind_count> qiskit_class = {
    "HGate",  "XGate",  "YGate",  "ZGate",    "SGate",   "TGate", "SXGate", "RXGate", "RYGate",
    "RZGate", "CXGate", "CZGate", "SwapGate", "CCXGate", nullptr, nullptr,  "RXXGate"};

struct qiskit_api {
    std::array<nb::object, native::gate_kind_count> cls;    // the gate class of each kind (GPI and GPI2 have none)
    std::array<nb::object, native::gate_kind_count> fixed;  // instances of the kinds without parameters
    nb::object circuit_instruction;

    qiskit_api() {
        nb::object library = pyglue::import("qiskit.circuit.library");
        for (size_t k = 0; k < native::gate_kind_count; ++k) {
            if (qiskit_class[k]) cls[k] = library.attr(qiskit_class[k]);
            if (native::gate_table[k].param == native::gate_param::none) fixed[k] = cls[k]();
        }
        circuit_instruction = pyglue::import("qiskit.circuit").attr("CircuitInstruction"_n);
    }

    nb::object make(gate_kind k, nb::handle param) const { return cls[(size_t) k](param); }

    static const qiskit_api& get() {
        static const qiskit_api* api = new qiskit_api();  // never destroyed: outlives the interpreter's exit
        return *api;
    }
};

// Appends the Qiskit gates of core-model gates to a circuit. On a circuit the export made itself, whole
// instructions go through QuantumCircuit._append (Qiskit's fast path, valid because every qubit was
// range- and duplicate-checked), and instructions of gates without parameters are made once per qubit
// tuple; on a circuit a caller passes in, through the checked QuantumCircuit.append.
class qiskit_exporter {
public:
    qiskit_exporter(const qiskit_api& api, nb::handle qc, nb::dict symbols, bool own_circuit)
        : api_(api), symbols_(std::move(symbols)), own_(own_circuit) {
        if (own_) {
            qubits_ = as_list(qc.attr("qubits"_n));
            append_ = qc.attr("_append"_n);
        } else {
            append_ = qc.attr("append"_n);
        }
    }

    void convert(const gate_info& g, const qubit_list& q) {
        if (g.k == other) fail(PyExc_ValueError, g, "has no Qiskit form");
        check_targets(g, q);
        switch (g.k) {
            case gate_kind::rx:
            case gate_kind::ry:
            case gate_kind::rz:
                return put(api_.make(g.k, rotation_angle(g, symbols_)), q);
            case gate_kind::ms:
                return put(api_.make(gate_kind::ms, phase_or(g, "angle"_n, pi / 4, symbols_)), q);
            case gate_kind::gpi:
            case gate_kind::gpi2: {  // rz(-phi), then x (GPI) or rx(pi/2) (GPI2), then rz(phi)
                nb::object phi = phase_or(g, "phi"_n, 0.0, symbols_);
                put(api_.make(gate_kind::rz, pyglue::negative(phi)), q);
                if (g.k == gate_kind::gpi)
                    put(api_.fixed[(size_t) gate_kind::x], q);
                else
                    put(api_.make(gate_kind::rx, nb::float_(pi / 2)), q);
                return put(api_.make(gate_kind::rz, phi), q);
            }
            case gate_kind::cnot:
            case gate_kind::toffoli:
                if (q.n_controls()) return put(api_.fixed[(size_t) gate_kind::x], q, q.n_targets - 1);
                [[fallthrough]];
            default:
                if (own_ && !q.n_controls()) return append(cached(g.k, q));
                return put(api_.fixed[(size_t) g.k], q);
        }
    }

private:
    /// `gate` on targets first..end, controlled by the targets before `first` and by the controls.
    void put(nb::handle gate, const qubit_list& q, size_t first = 0) {
        size_t n_controls = first + q.n_controls();
        // annotated=False: a ControlledGate, as Qiskit made by default before 2.3.
        nb::object op = nb::borrow(gate);
        if (n_controls) op = op.attr("control"_n)(n_controls, nb::arg("annotated") = false);
        nb::object qargs = nb::steal(PyTuple_New((Py_ssize_t) q.all.size()));
        Py_ssize_t i = 0;
        auto add = [&](int index) { PyTuple_SET_ITEM(qargs.ptr(), i++, qubit(index).release().ptr()); };
        for (size_t t = 0; t < first; ++t) add(q[t]);
        for (size_t c = 0; c < q.n_controls(); ++c) add(q.controls()[c]);
        for (size_t t = first; t < q.n_targets; ++t) add(q[t]);
        if (own_)
            append(api_.circuit_instruction(op, qargs));
        else
            append_(op, qargs);
    }

    nb::object qubit(int i) const {
        return own_ ? nb::borrow(PyList_GET_ITEM(qubits_.ptr(), i)) : nb::steal(PyLong_FromLong(i));
    }

    void append(nb::handle instruction) { append_(instruction); }

    /// The shared instruction of a gate without parameters on these qubits.
    nb::object cached(gate_kind k, const qubit_list& q) {
        uint64_t id;
        bool packed = pack_key(k, q, id);
        if (packed)
            if (auto it = cache_.find(id); it != cache_.end()) return it->second;
        nb::object qargs = nb::steal(PyTuple_New((Py_ssize_t) q.n_targets));
        for (size_t i = 0; i < q.n_targets; ++i)
            PyTuple_SET_ITEM(qargs.ptr(), (Py_ssize_t) i, qubit(q[i]).release().ptr());
        nb::object instruction = api_.circuit_instruction(api_.fixed[(size_t) k], qargs);
        if (packed) cache_.emplace(id, instruction);
        return instruction;
    }

    const qiskit_api& api_;
    nb::dict symbols_;
    bool own_;
    nb::object qubits_, append_;
    std::unordered_map<uint64_t, nb::object> cache_;
};

nb::object to_qiskit(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "QiskitConverter.to_qiskit");
    pyglue::require(optional_name("HAS_QISKIT"), qiskit_missing);
    int64_t n = model::circuit_width(circuit);
    nb::object qc = optional_name("QuantumCircuit")(n);
    nb::dict symbols = symbol_map(circuit, optional_name("QiskitParameter"));
    qiskit_exporter exporter(qiskit_api::get(), qc, symbols, true);
    qubit_list q;
    for (nb::handle gate : nb::borrow<nb::tuple>(gates_of(circuit))) {
        gate_info g(gate);
        read_qubits(g, n, q);
        exporter.convert(g, q);
    }
    return qc;
}

void convert_qiskit_gate(nb::handle qiskit_circuit, nb::handle gate, nb::handle qiskit_params) {
    nb::dict symbols = pyglue::expect_dict(qiskit_params, "qiskit_params");
    qiskit_exporter exporter(qiskit_api::get(), qiskit_circuit, symbols, false);
    gate_info g(gate);
    qubit_list q;
    read_qubits(g, pyglue::to_int(qiskit_circuit.attr("num_qubits"_n), "num_qubits"), q);
    exporter.convert(g, q);
}

// ----------------------------------------------------------- Qiskit import

// What one Qiskit instruction becomes.
struct qiskit_form {
    enum { add, skip, none } action = none;
    gate_kind k = other;
    bool rotation = false;  // takes params[0] as its "angle"
    bool exact = true;
};

/// Qiskit's standard gates by name (lower case, as Qiskit names them).
qiskit_form qiskit_name_form(std::string name) {
    for (char& ch : name) ch = (char) std::tolower((unsigned char) ch);
    static const std::unordered_map<std::string, qiskit_form> table = {
        {"h", {qiskit_form::add, gate_kind::h}},
        {"x", {qiskit_form::add, gate_kind::x}},
        {"y", {qiskit_form::add, gate_kind::y}},
        {"z", {qiskit_form::add, gate_kind::z}},
        {"s", {qiskit_form::add, gate_kind::s}},
        {"t", {qiskit_form::add, gate_kind::t}},
        {"sx", {qiskit_form::add, gate_kind::sx}},
        {"cx", {qiskit_form::add, gate_kind::cnot}},
        {"cnot", {qiskit_form::add, gate_kind::cnot}},
        {"cz", {qiskit_form::add, gate_kind::cz}},
        {"swap", {qiskit_form::add, gate_kind::swap}},
        {"ccx", {qiskit_form::add, gate_kind::toffoli}},
        {"rx", {qiskit_form::add, gate_kind::rx, true}},
        {"ry", {qiskit_form::add, gate_kind::ry, true}},
        {"rz", {qiskit_form::add, gate_kind::rz, true}},
        {"rxx", {qiskit_form::add, gate_kind::ms, true}},
        // p(l) = e^(i l/2) rz(l): equal up to global phase only.
        {"p", {qiskit_form::add, gate_kind::rz, true, false}},
        {"id", {qiskit_form::skip}},
        {"measure", {qiskit_form::skip}},
        {"barrier", {qiskit_form::skip}},
        {"delay", {qiskit_form::skip}},
    };
    auto it = table.find(name);
    return it == table.end() ? qiskit_form{} : it->second;
}

nb::object first_param(nb::handle params) {
    if (nb::len(params) == 0) return nb::int_(0);
    nb::object v = params[0];
    return v;
}

/// The base operation of a controlled Qiskit operation on the all-ones control state (a ControlledGate, or
/// an AnnotatedOperation whose modifiers are all controls) and its number of controls; null otherwise.
nb::object qiskit_controlled_base(nb::handle operation, size_t& n_controls) {
    n_controls = 0;
    auto all_ones = [&](nb::handle controls) {
        int64_t n = pyglue::to_int(controls.attr("num_ctrl_qubits"_n), "num_ctrl_qubits");
        int64_t state = pyglue::to_int(controls.attr("ctrl_state"_n), "ctrl_state");
        n_controls += (size_t) n;
        return n > 0 && n < 62 && state == (int64_t{1} << n) - 1;
    };
    if (nb::isinstance(operation, imports::qiskit_circuit_ControlledGate.get()))
        return all_ones(operation) ? operation.attr("base_gate"_n) : nb::object();
    if (nb::isinstance(operation, imports::qiskit_circuit_AnnotatedOperation.get())) {
        for (nb::handle m : operation.attr("modifiers"_n))
            if (!nb::isinstance(m, imports::qiskit_circuit_ControlModifier.get()) || !all_ones(m)) return nb::object();
        return operation.attr("base_op"_n);
    }
    return nb::object();
}

/// Adds the gate of one Qiskit instruction: a CircuitInstruction, whose name and params are read without
/// building its operation object, or an operation itself.
void add_qiskit_instruction(gate_adder& adder, nb::handle instruction, const std::vector<int>& qubits) {
    nb::object name = instruction.attr("name"_n);
    qiskit_form f = qiskit_name_form(pyglue::str(name));
    nb::object params_of = nb::borrow(instruction);
    size_t n_controls = 0;
    if (f.action == qiskit_form::none) {
        nb::object operation = pyglue::find_attr(instruction, "operation"_n);
        if (!operation.is_valid()) operation = nb::borrow(instruction);
        nb::object base = qiskit_controlled_base(operation, n_controls);
        if (base.is_valid()) {
            qiskit_form base_form = qiskit_name_form(pyglue::str(base.attr("name"_n)));
            if (base_form.action == qiskit_form::add && base_form.exact) f = base_form, params_of = base;
        }
    }
    if (f.action == qiskit_form::skip && n_controls == 0) return;
    if (f.action != qiskit_form::add || qubits.size() != arity_of(f.k) + n_controls)
        pyglue::raise(PyExc_ValueError, "Qiskit instruction " + pyglue::repr(name) + " has no core-model form");
    adder.add(f.k, qubits.data(), qubits.size(), n_controls, f.rotation ? "angle"_n.ptr() : nullptr,
              f.rotation ? first_param(params_of.attr("params"_n)) : nb::object());
}

void add_qiskit_operation(nb::handle circuit, nb::handle instruction, nb::handle indices) {
    gate_adder adder(circuit);
    std::vector<int> qubits;
    for (nb::handle i : indices) qubits.push_back((int) pyglue::to_index(i.ptr()));
    add_qiskit_instruction(adder, instruction, qubits);
}

nb::object from_qiskit(nb::handle qiskit_circuit) {
    pyglue::require(optional_name("HAS_QISKIT"), qiskit_missing);
    if (!nb::isinstance(qiskit_circuit, optional_name("QuantumCircuit")))
        pyglue::raise_arg_type("qiskit_circuit", "qiskit.QuantumCircuit", qiskit_circuit);
    nb::object n_qubits = qiskit_circuit.attr("num_qubits"_n);
    nb::object circuit = this_module.attr("UnifiedCircuit"_n)(nb::arg("n_qubits") = n_qubits);
    gate_adder adder(circuit);
    // The same indices as find_bit(qubit).index, looked up once.
    nb::dict index;
    Py_ssize_t i = 0;
    for (nb::handle q : qiskit_circuit.attr("qubits"_n)) index[q] = nb::int_(i++);
    std::vector<int> qubits;
    for (nb::handle instruction : qiskit_circuit.attr("data"_n)) {
        qubit_indices(instruction, index, qubits);
        add_qiskit_instruction(adder, instruction, qubits);
    }
    return circuit;
}

void define_qiskit_converter(nb::module_& m) {
    pyglue::class_builder cls(m, "QiskitConverter");
    cls.doc("Conversions between UnifiedCircuit and Qiskit's QuantumCircuit (static operations).")
        .def_static("to_qiskit", {"circuit_model"}, to_qiskit,
                    "The QuantumCircuit of circuit_model: core qubit i is Qiskit qubit i, and symbolic\n"
                    "parameters become Qiskit Parameters.")
        .def_static("_convert_gate", {"qiskit_circuit", "gate", "qiskit_params"}, convert_qiskit_gate,
                    "Append the Qiskit operations of one gate to qiskit_circuit.")
        .def_static("from_qiskit", {"qiskit_circuit"}, from_qiskit,
                    "A new UnifiedCircuit holding the gates of qiskit_circuit; measurements, barriers and\n"
                    "delays are left out.")
        .def_static("_add_qiskit_instruction", {"circuit", "instruction", "qubits"}, add_qiskit_operation,
                    "Add the core-model gate of one Qiskit operation acting on the qubit indices given.")
        .finish();
}

// ================================================== UnifiedCircuit's converter methods

/// The converter method `op` of this module's class `cls` as the module holds it now.
nb::object converter(const char* cls, const char* op) { return this_module.attr(cls).attr(op); }

nb::object circuit_to_cirq(nb::handle self) { return converter("CirqConverter", "to_cirq")(self); }
nb::object circuit_to_qiskit(nb::handle self) { return converter("QiskitConverter", "to_qiskit")(self); }
nb::object circuit_to_ionq_native(nb::handle self, bool optimize) {
    return converter("IonQNativeConverter", "to_ionq_native")(self, nb::arg("optimize") = optimize);
}
nb::object circuit_from_cirq(nb::handle, nb::handle circuit) {
    return converter("CirqConverter", "from_cirq")(circuit);
}
nb::object circuit_from_qiskit(nb::handle, nb::handle circuit) {
    return converter("QiskitConverter", "from_qiskit")(circuit);
}

void add_converters_to_circuit_model() {
    nb::module_ m = nb::borrow<nb::module_>(this_module.module());
    nb::object uc = this_module.attr("UnifiedCircuit"_n);
    pyglue::attach(m, uc, "to_cirq", {"self"}, circuit_to_cirq, "The circuit as a cirq.Circuit.");
    pyglue::attach(m, uc, "to_qiskit", {"self"}, circuit_to_qiskit, "The circuit as a Qiskit QuantumCircuit.");
    pyglue::attach(
        m, uc, "to_ionq_native", {"self", {"optimize", nb::bool_(true)}}, circuit_to_ionq_native,
        "The circuit as an IonQ JSON circuit; optimize rewrites standard gates into GPI, GPI2 and MS first.");
    pyglue::attach_classmethod(m, uc, "from_cirq", {"cls", "circuit"}, circuit_from_cirq,
                               "A new UnifiedCircuit from a cirq.Circuit.");
    pyglue::attach_classmethod(m, uc, "from_qiskit", {"cls", "circuit"}, circuit_from_qiskit,
                               "A new UnifiedCircuit from a Qiskit QuantumCircuit.");
}

void define_add_converters(nb::module_& m) {
    pyglue::def(m, "add_converters_to_circuit_model", {}, add_converters_to_circuit_model,
                "Attach to_cirq, to_qiskit, to_ionq_native, from_cirq and from_qiskit to UnifiedCircuit.");
}

// ================================================ optional libraries, loaded on first use

void load_cirq() {
    nb::module_ m = nb::borrow<nb::module_>(this_module.module());
    pyglue::guarded_import(m, "cirq", "HAS_CIRQ");
}

void load_qiskit() {
    // One guard for both Qiskit names: if either is missing, both are None.
    nb::object quantum_circuit = pyglue::guarded_import_from("qiskit", "QuantumCircuit");
    nb::object parameter;
    if (quantum_circuit.is_valid()) parameter = pyglue::guarded_import_from("qiskit.circuit", "Parameter");
    const bool has_qiskit = quantum_circuit.is_valid() && parameter.is_valid();
    nb::handle m = this_module.module();
    m.attr("QuantumCircuit"_n) = has_qiskit ? quantum_circuit : nb::none();
    m.attr("QiskitParameter"_n) = has_qiskit ? parameter : nb::none();
    m.attr("HAS_QISKIT"_n) = has_qiskit;
}

/// The module's __getattr__: runs the guard that defines `name`, then returns it from the module dict.
nb::object optional_attr(nb::handle name) {
    const std::string n = pyglue::to_string(name, "name");
    if (n == "cirq" || n == "HAS_CIRQ")
        load_cirq();
    else if (n == "QuantumCircuit" || n == "QiskitParameter" || n == "HAS_QISKIT")
        load_qiskit();
    else
        pyglue::raise(PyExc_AttributeError, "module 'korvane.core.framework_bridges' has no attribute '" + n + "'");
    nb::object v = pyglue::find_item(PyModule_GetDict(this_module.module().ptr()), name);
    if (!v.is_valid()) pyglue::raise(PyExc_AttributeError, name);
    return v;
}

void define_optional_libraries(nb::module_& m) {
    // Cirq and Qiskit load on first use of one of their names, so importing the core model stays fast; the
    // flags and names then hold what the guarded imports found.
    pyglue::def(m, "__getattr__", {"name"}, optional_attr,
                "Loads cirq, HAS_CIRQ, QuantumCircuit, QiskitParameter and HAS_QISKIT on first use.");
}

}  // namespace

NB_MODULE(framework_bridges, m) {
    m.doc() = "Converters between the core circuit model and IonQ native-gate JSON, Cirq and Qiskit.";
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core.circuit_model",
                         {"UnifiedCircuit", "Gate", "GateType", {"Parameter", parameter_class}});
    define_optional_libraries(m);
    define_cirq_converter(m);
    define_qiskit_converter(m);
    define_ionq_converter(m);
    define_add_converters(m);
    m.attr("add_converters_to_circuit_model"_n)();
}
