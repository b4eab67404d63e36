// korvane.core.circuit_model: the core circuit model (GateType, Parameter, Gate, UnifiedCircuit).
//
// Invariants:
// - Every object here is an ordinary Python object: GateType is an enum.Enum built from the native gate table
//   (its aliases included), Parameter a dataclass, Gate and UnifiedCircuit plain classes whose state lives in
//   attributes that callers read and assign. UnifiedCircuit keeps an instance dict and is open to added
//   attributes.
// - Gate keeps its five fields in __slots__; C++ reads and writes the slots of a Gate at their offsets, and
//   goes through attribute lookup for subclasses (which may put properties over the fields) and foreign
//   gate-like objects.
// - Gate kinds are native::gate_kind, found with model::find_core_gate_kind; a gate's default name is its
//   kind's member value.
// - What runs once per gate (add_gate, copy, bind_parameters, depth, to_json, from_json) walks the gate list
//   once in C++, with the GIL held. add_gate checks the gate type, the targets against n_qubits and the
//   parameters before it appends; nothing else range-checks qubits.
// - A circuit's str() is its whole content as the engine reads it (every gate's type, targets, controls,
//   parameters as their reprs, a name other than the default): result caches key circuits on it. repr()
//   is the same text cut after 20 gates.
// - Qiskit is looked at only when already loaded (a foreign symbolic angle); nothing here imports Cirq or
//   Qiskit.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "native/gates.hpp"
#include "imports.hpp"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::core::imports;

namespace {

// ------------------------------------------------------------ module state

// The model's classes and the value of each kind's GateType member ("h", "cnot", ...), kept from import
// for the life of the process.
struct model_types {
    PyTypeObject *parameter = nullptr, *gate = nullptr, *circuit = nullptr;
    std::array<PyObject*, native::gate_kind_count> kind_value{};
} core_model;
pyglue::record_type parameter_record;

// Gate's fields in __slots__ order (the __slots__ tuple is built from this table), and their offsets inside
// a Gate instance, read from the slots' member descriptors.
enum gate_slot : uint8_t { slot_gate_type, slot_targets, slot_parameters, slot_controls, slot_name, gate_slot_count };
const std::array<const pyglue::name*, gate_slot_count> gate_slot_name = {&"gate_type"_n, &"targets"_n, &"parameters"_n,
                                                                         &"controls"_n, &"name"_n};
std::array<Py_ssize_t, gate_slot_count> gate_slot_offset{};

// --------------------------------------------------------------- helpers

// A new instance of `cls` without running __init__, as copy.copy makes one. The model's own classes are
// allocated directly (a Gate has no instance dict to set up); subclasses go through their __new__.
nb::object blank(nb::handle cls) {
    auto* tp = (PyTypeObject*) cls.ptr();
    PyObject* obj = nullptr;
    if (tp == core_model.gate) {
        obj = tp->tp_alloc(tp, 0);
    } else if (tp == core_model.parameter || tp == core_model.circuit) {
        nb::tuple no_args;
        obj = PyBaseObject_Type.tp_new(tp, no_args.ptr(), nullptr);
    } else {
        return cls.attr("__new__"_n)(cls);
    }
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
}

PyObject** slot(PyObject* gate, gate_slot s) { return (PyObject**) ((char*) gate + gate_slot_offset[s]); }

/// Sets a slot of a Gate (or subclass) instance directly.
void store(nb::handle gate, gate_slot s, nb::handle value) {
    PyObject** p = slot(gate.ptr(), s);
    PyObject* old = *p;
    *p = Py_NewRef(value.ptr());
    Py_XDECREF(old);
}

/// A gate's field: read from the slot of a Gate; through attribute lookup for anything else (a subclass may
/// redefine the attribute; foreign objects in a gate list just need the attribute).
nb::object field(nb::handle gate, gate_slot s) {
    if (Py_TYPE(gate.ptr()) == core_model.gate)
        if (PyObject* v = *slot(gate.ptr(), s)) return nb::borrow(v);
    return gate.attr(*gate_slot_name[s]);
}

/// The items of a list or tuple (other iterables are materialised once).
nb::object as_sequence(nb::handle value, const char* what) {
    return pyglue::checked(PySequence_Fast(value.ptr(), what));
}

// ------------------------------------------------------------------ GateType

bool is_gate_type(PyObject* value) { return model::find_core_gate_kind(value).has_value(); }

/// The name a gate gets when none is given: the value of its GateType member ("h", "cnot", ...).
nb::object default_name(nb::handle gate_type) {
    if (std::optional<native::gate_kind> k = model::find_core_gate_kind(gate_type))
        return nb::borrow(core_model.kind_value[size_t(*k)]);
    return nb::str(gate_type);
}

/// The kind whose GateType member has the value `value` ("h", "cnot", ...), as to_json writes it.
std::optional<native::gate_kind> kind_of_value(std::string_view value) {
    for (const native::gate_info& g : native::gate_table)
        if (g.value == value) return g.kind;
    return std::nullopt;
}

void define_gate_type(nb::module_& m) {
    // The native gate table in its order, then its aliases: the same members under the names other parts
    // of the system use.
    std::vector<std::pair<const char*, nb::object>> items;
    for (const native::gate_info& g : native::gate_table)
        items.emplace_back(g.name.data(), nb::str(g.value.data(), g.value.size()));
    for (const native::gate_alias& alias : native::gate_aliases) {
        const std::string_view value = native::info(alias.kind).value;
        items.emplace_back(alias.name.data(), nb::str(value.data(), value.size()));
    }
    nb::object cls = pyglue::enumeration(m, "GateType", items);
    cls.attr("__doc__"_n) =
        "The kinds of gate of the core circuit model.\n\n"
        "HADAMARD, PAULI_X, PAULI_Y and PAULI_Z are aliases of H, X, Y and Z, and CCX of TOFFOLI.";
    for (const native::gate_info& g : native::gate_table)
        core_model.kind_value[size_t(g.kind)] = nb::object(cls.attr(g.name.data()).attr("value"_n)).release().ptr();
}

// ----------------------------------------------------------------- Parameter

bool is_parameter(PyObject* value) { return pyglue::type_check(value, pyglue::builtin(core_model.parameter)); }

nb::object make_parameter(nb::handle name, nb::handle value, nb::handle is_symbolic) {
    return parameter_record.make({name, value, is_symbolic});
}

void define_parameter(nb::module_& m) {
    parameter_record =
        pyglue::record_builder(m, "Parameter")
            .doc("A named circuit parameter: its current value and whether it is still symbolic.")
            .fields({{"name", "str"}, {"value", "float", nb::float_(0.0)}, {"is_symbolic", "bool", nb::bool_(true)}})
            .finish();
    core_model.parameter = (PyTypeObject*) parameter_record.cls().ptr();
}

// ---------------------------------------------------------------------- Gate

/// A new Gate holding exactly the objects given; None parameters become a new dict, None name the default.
nb::object make_gate(nb::handle gate_type, nb::handle targets, nb::handle parameters, nb::handle controls,
                     nb::handle name) {
    nb::object g = blank((PyObject*) core_model.gate);
    store(g, slot_gate_type, gate_type);
    store(g, slot_targets, targets);
    store(g, slot_parameters, parameters.is_none() ? nb::object(nb::dict()) : nb::borrow(parameters));
    store(g, slot_controls, controls);
    store(g, slot_name, name.is_none() ? default_name(gate_type) : nb::borrow(name));
    return g;
}

/// A new gate of the same class with the same field objects and attributes (the caller replaces some).
nb::object clone_gate(nb::handle gate) {
    nb::object out = blank(nb::handle((PyObject*) Py_TYPE(gate.ptr())));
    for (int s = 0; s < gate_slot_count; ++s)
        if (PyObject* v = *slot(gate.ptr(), (gate_slot) s)) store(out, (gate_slot) s, v);
    if (Py_TYPE(gate.ptr())->tp_dictoffset) {  // a Python subclass's own attributes
        nb::dict d = pyglue::generic_dict(gate);
        for (auto [k, v] : d) pyglue::generic_setattr(out, k, v);
    }
    return out;
}

void gate_init(nb::handle self, nb::handle gate_type, nb::handle targets, nb::handle parameters, nb::handle controls,
               nb::handle name) {
    nb::object values[gate_slot_count] = {nb::borrow(gate_type), nb::borrow(targets),
                                          parameters.is_none() ? nb::object(nb::dict()) : nb::borrow(parameters),
                                          nb::borrow(controls),
                                          name.is_none() ? default_name(gate_type) : nb::borrow(name)};
    bool exact = Py_TYPE(self.ptr()) == core_model.gate;  // a subclass may put properties over the fields
    for (int s = 0; s < gate_slot_count; ++s) {
        if (exact)
            store(self, (gate_slot) s, values[s]);
        else
            self.attr(*gate_slot_name[s]) = values[s];
    }
}

nb::object gate_repr(nb::handle self) {
    nb::object gate_type = self.attr("gate_type"_n);
    std::string out = "Gate(";
    out += is_gate_type(gate_type.ptr()) ? pyglue::str(gate_type) : pyglue::repr(gate_type);
    out += ", targets=" + pyglue::repr(self.attr("targets"_n));
    nb::object parameters = self.attr("parameters"_n);
    if (pyglue::to_bool(parameters)) out += ", parameters=" + pyglue::repr(parameters);
    nb::object controls = self.attr("controls"_n);
    if (!controls.is_none()) out += ", controls=" + pyglue::repr(controls);
    nb::object name = self.attr("name"_n);
    if (!name.equal(default_name(gate_type))) out += ", name=" + pyglue::repr(name);
    out += ")";
    return nb::str(out.c_str(), out.size());
}

void define_gate(nb::module_& m) {
    pyglue::class_builder cls(m, "Gate");
    nb::list slots;
    for (const pyglue::name* n : gate_slot_name) slots.append(n->handle());
    slots.append("__weakref__");
    cls.attr("__slots__", nb::tuple(slots));
    cls.doc(
           "One gate of a circuit.\n\n"
           "targets lists the qubits, controls first (CNOT [control, target], TOFFOLI [c1, c2, target]);\n"
           "parameters maps \"angle\" (RX, RY, RZ, MS) or \"phi\" (GPI, GPI2) to radians or a Parameter;\n"
           "controls names extra control qubits. The objects given are kept as they are.")
        .def("__init__",
             {"self",
              "gate_type",
              "targets",
              {"parameters", nb::none()},
              {"controls", nb::none()},
              {"name", nb::none()}},
             gate_init)
        .def("__repr__", {"self"}, gate_repr);
    core_model.gate = (PyTypeObject*) cls.finish().release().ptr();
    for (int s = 0; s < gate_slot_count; ++s) {
        nb::object descr = nb::handle((PyObject*) core_model.gate).attr(*gate_slot_name[s]);  // the member descriptor
        if (Py_TYPE(descr.ptr()) != &PyMemberDescr_Type) throw std::runtime_error("Gate slots were not created");
        gate_slot_offset[s] = ((PyMemberDescrObject*) descr.ptr())->d_member->offset;
    }
}

// ------------------------------------------------------------ UnifiedCircuit

void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        nb::borrow<nb::list>(list).append(item);
    } else {
        list.attr("append"_n)(item);
    }
}

nb::list int_list(std::initializer_list<int64_t> values) {
    nb::list out;
    for (int64_t v : values) out.append(nb::int_(v));
    return out;
}

/// A circuit's dict attribute (callers may assign it; anything but a dict is refused before it is walked).
nb::dict dict_attr(nb::handle obj, const pyglue::name& name) {
    nb::object v = obj.attr(name);
    if (!PyDict_Check(v.ptr()))
        pyglue::raise(PyExc_TypeError, std::string(name.c_str()) + " must be a dict, not " + pyglue::type_name(v));
    return nb::borrow<nb::dict>(v);
}

// ------------------------------------------------------------ deep copies

// Deep copy of the plain data a circuit holds (lists, dicts, tuples, numbers, strings, GateType members, Gate
// and Parameter instances) in C++, keeping shared objects shared. Anything else goes to copy.deepcopy with a
// memo that knows every copy made so far, so mixed structures stay consistent.
class deep_copier {
public:
    explicit deep_copier(nb::handle memo = nb::handle()) {
        if (memo.is_valid() && !memo.is_none()) py_memo_ = nb::borrow(memo);
    }

    nb::object copy(nb::handle v) {
        PyObject* p = v.ptr();
        if (is_atom(p)) return nb::borrow(v);
        if (shared(p))
            if (nb::object known = lookup(p); known.is_valid()) return known;
        PyTypeObject* tp = Py_TYPE(p);
        if (tp == &PyList_Type) {
            Py_ssize_t n = PyList_GET_SIZE(p);
            nb::object out = pyglue::checked(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {  // placeholders, so a cycle sees a valid list
                Py_INCREF(Py_None);
                PyList_SET_ITEM(out.ptr(), i, Py_None);
            }
            remember(p, out);
            for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(p); ++i) {
                nb::object item = copy(PyList_GET_ITEM(p, i));
                if (PyList_SetItem(out.ptr(), i, item.release().ptr()) < 0) throw nb::python_error();
            }
            return out;
        }
        if (tp == &PyDict_Type) {
            nb::dict out;
            remember(p, out);
            for (auto [k, val] : nb::borrow<nb::dict>(p)) {
                nb::object kc = copy(k);
                out[kc] = copy(val);
            }
            return out;
        }
        if (tp == &PyTuple_Type) {
            Py_ssize_t n = PyTuple_GET_SIZE(p);
            std::vector<nb::object> items;
            bool changed = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                items.push_back(copy(PyTuple_GET_ITEM(p, i)));
                changed |= items.back().ptr() != PyTuple_GET_ITEM(p, i);
            }
            if (!changed) return nb::borrow(v);
            nb::object out = pyglue::checked(PyTuple_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out.ptr(), i, items[(size_t) i].release().ptr());
            return remember(p, out);
        }
        if (pyglue::type_check(p, pyglue::builtin(core_model.gate))) return copy_gate(v);
        if (tp == core_model.parameter || tp == core_model.circuit) return copy_instance(v);
        return fallback(v);
    }

    /// A copy of a Gate or subclass instance: its slots, then any attributes of its own.
    nb::object copy_gate(nb::handle gate) {
        nb::object out = blank(nb::handle((PyObject*) Py_TYPE(gate.ptr())));
        remember(gate.ptr(), out);
        for (int s = 0; s < gate_slot_count; ++s)
            if (PyObject* v = *slot(gate.ptr(), (gate_slot) s)) store(out, (gate_slot) s, copy(v));
        if (Py_TYPE(gate.ptr())->tp_dictoffset) copy_attributes(gate, out);
        return out;
    }

    /// A copy of an instance: a blank object of the same class with each attribute copied.
    nb::object copy_instance(nb::handle obj) {
        nb::object out = blank(nb::handle((PyObject*) Py_TYPE(obj.ptr())));
        remember(obj.ptr(), out);
        copy_attributes(obj, out);
        return out;
    }

private:
    void copy_attributes(nb::handle from, nb::handle to) {
        nb::dict d = pyglue::generic_dict(from);
        for (auto [k, val] : d) {
            nb::object vc = copy(val);
            pyglue::generic_setattr(to, k, vc);
        }
    }

    static bool is_atom(PyObject* p) {
        PyTypeObject* tp = Py_TYPE(p);
        return p == Py_None || tp == &PyBool_Type || tp == &PyLong_Type || tp == &PyUnicode_Type || PyFloat_Check(p) ||
               is_gate_type(p);
    }

    nb::object lookup(PyObject* p) {
        if (auto it = done_.find(p); it != done_.end()) return it->second;
        if (py_memo_.is_valid()) {
            if (nb::object hit = pyglue::find_item(py_memo_, nb::steal(PyLong_FromVoidPtr(p))); hit.is_valid())
                return hit;
        }
        return nb::object();
    }

    // An object held by one reference only (its container's) is met once in the walk, so it needs no memo
    // entry; that keeps the map down to the objects that really are shared, such as Parameters.
    static bool shared(PyObject* p) { return Py_REFCNT(p) > 1; }

    nb::object remember(PyObject* original, nb::object copied) {
        if (!shared(original)) return copied;
        done_.emplace(original, copied);
        if (py_memo_.is_valid()) py_memo_[nb::steal(PyLong_FromVoidPtr(original))] = copied;
        return copied;
    }

    nb::object fallback(nb::handle v) {
        if (!py_memo_.is_valid()) {
            py_memo_ = nb::dict();
            for (const auto& [original, copied] : done_) py_memo_[nb::steal(PyLong_FromVoidPtr(original))] = copied;
        }
        nb::object out = imports::copy_deepcopy(v, py_memo_);
        done_.emplace(v.ptr(), out);
        return out;
    }

    std::unordered_map<PyObject*, nb::object> done_;
    nb::object py_memo_;
};

// ---------------------------------------------------------- circuit walks

// Latest ASAP layer per qubit. Small non-negative indices use a flat table; any other index a gate names (the
// model does not range-check targets) goes to a map, so nothing is sized from a caller's number.
class qubit_levels {
public:
    int64_t& operator[](int64_t q) {
        constexpr int64_t dense_limit = 1 << 16;
        if (q >= 0 && q < dense_limit) {
            if ((size_t) q >= dense_.size()) dense_.resize((size_t) q + 1, 0);
            return dense_[(size_t) q];
        }
        return sparse_[q];
    }

private:
    std::vector<int64_t> dense_;
    std::unordered_map<int64_t, int64_t> sparse_;
};

void collect_qubits(nb::handle qubits, std::vector<int64_t>& out) {
    nb::object seq = as_sequence(qubits, "gate qubits must be a sequence of integers");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(pyglue::to_index(items[i]));
}

nb::object circuit_depth(nb::handle self) {
    nb::object gates = as_sequence(self.attr("gates"_n), "gates must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(gates.ptr());
    PyObject** items = PySequence_Fast_ITEMS(gates.ptr());
    qubit_levels level;
    std::vector<int64_t> qubits;
    int64_t depth = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle gate = items[i];
        qubits.clear();
        collect_qubits(field(gate, slot_targets), qubits);
        nb::object controls = field(gate, slot_controls);
        if (pyglue::to_bool(controls)) collect_qubits(controls, qubits);
        if (qubits.empty()) continue;
        int64_t layer = 0;
        for (int64_t q : qubits) layer = std::max(layer, level[q]);
        ++layer;
        for (int64_t q : qubits) level[q] = layer;
        depth = std::max(depth, layer);
    }
    return nb::int_(depth);
}

nb::object circuit_n_parameters(nb::handle self) {
    nb::object gates = as_sequence(self.attr("gates"_n), "gates must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(gates.ptr());
    PyObject** items = PySequence_Fast_ITEMS(gates.ptr());
    int64_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object params = field(items[i], slot_parameters);
        if (params.is_none()) continue;
        count += pyglue::contains(params, "angle"_n);
    }
    return nb::int_(count);
}

// ------------------------------------------------------------------ JSON

// Where a value stands in a circuit ("gate 3 parameter 'angle' value"), spelled out only for an error message.
struct place {
    Py_ssize_t gate = -1;           // index in gates; -1 outside them
    PyObject* parameter = nullptr;  // key in a parameters dict
    const char* part = nullptr;     // "targets", "name", ...

    place at(const char* p) const {
        place q = *this;
        q.part = p;
        return q;
    }
    place param(PyObject* k) const {
        place q = *this;
        q.parameter = k;
        q.part = nullptr;
        return q;
    }
    std::string text() const {
        std::string s;
        if (gate >= 0) s = "gate " + std::to_string(gate);
        if (parameter) s += (s.empty() ? "circuit parameter " : " parameter ") + pyglue::repr(parameter);
        if (part) s += (s.empty() ? "" : " ") + std::string(part);
        return s.empty() ? "the document" : s;
    }
};

// The JSON text of a circuit, written in one pass:
//   {"n_qubits": 2, "parameters": {"theta_0": {"name": "theta_0", "value": 0.0, "is_symbolic": true}},
//    "gates": [{"gate_type": "rx", "targets": [0], "parameters": {"angle": {...}}}, {"gate_type": "cnot", ...}]}
// Keys stand in a fixed order (gate parameter keys sorted), floats are written with repr precision, ints as
// integers, numpy scalars as the number they hold; a gate's "parameters", "controls" and "name" are left out
// when empty, None and the default. Nothing depends on the hash seed.
class json_writer {
public:
    std::string out;

    void text(std::string_view s) { out.append(s); }

    void string(PyObject* s) {
        std::string_view data = pyglue::utf8(s);
        out += '"';
        size_t start = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            unsigned char c = (unsigned char) data[i];
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(data.substr(start, i - start));
            start = i + 1;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                }
            }
        }
        out.append(data.substr(start));
        out += '"';
    }

    void integer(int64_t v) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }

    /// An int of any size.
    void integer(PyObject* v) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) return integer((int64_t) x);
        nb::object digits = pyglue::checked(PyLong_Type.tp_repr(v));
        out.append(pyglue::utf8(digits.ptr()));
    }

    void real(double v, const place& at) {
        if (!std::isfinite(v))
            pyglue::raise(PyExc_ValueError, "Cannot write " + at.text() + " as JSON: " + pyglue::float_repr(v) +
                                                " is not a finite number");
        pyglue::append_float_repr(out, v);
    }

    /// A real number: int and float as themselves, numpy and other numbers.Real scalars converted.
    void number(PyObject* v, const place& at) {
        if (PyLong_CheckExact(v)) return integer(v);
        if (PyFloat_Check(v)) return real(PyFloat_AS_DOUBLE(v), at);
        if (!PyBool_Check(v) && pyglue::is_real_number(v)) {
            if (PyIndex_Check(v)) return integer(pyglue::to_index(v));
            return real(pyglue::to_float(v), at);
        }
        unsupported(at, v);
    }

    void parameter(PyObject* p, const place& at) {
        nb::object name = nb::handle(p).attr("name"_n), value = nb::handle(p).attr("value"_n);
        if (!PyUnicode_Check(name.ptr())) unsupported(at.at("name"), name.ptr());
        text("{\"name\": ");
        string(name.ptr());
        text(", \"value\": ");
        if (value.is_none())
            text("null");
        else
            number(value.ptr(), at.at("value"));
        const bool symbolic = pyglue::to_bool(nb::handle(p).attr("is_symbolic"_n));
        text(symbolic ? ", \"is_symbolic\": true}" : ", \"is_symbolic\": false}");
    }

    void qubit_list(nb::handle qubits, const place& at) {
        if (!PyList_Check(qubits.ptr()) && !PyTuple_Check(qubits.ptr())) unsupported(at, qubits.ptr());
        nb::object seq = as_sequence(qubits, "");
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        out += '[';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) text(", ");
            if (!PyIndex_Check(items[i])) unsupported(at, items[i]);
            integer(pyglue::to_index(items[i]));
        }
        out += ']';
    }

    void gate(nb::handle g, Py_ssize_t index) {
        place at{index};
        nb::object gate_type = field(g, slot_gate_type);
        std::optional<native::gate_kind> kind = model::find_core_gate_kind(gate_type);
        if (!kind)
            pyglue::raise(PyExc_TypeError, "Cannot write " + at.text() + " as JSON: its gate_type " +
                                               pyglue::repr(gate_type) + " is not a GateType member");
        PyObject* type_value = core_model.kind_value[size_t(*kind)];
        text("{\"gate_type\": ");
        string(type_value);
        text(", \"targets\": ");
        qubit_list(field(g, slot_targets), at.at("targets"));

        nb::object params = field(g, slot_parameters);
        if (!params.is_none()) {
            if (!PyDict_Check(params.ptr())) unsupported(at.at("parameters"), params.ptr());
            if (PyDict_GET_SIZE(params.ptr()) > 0) gate_parameters(params.ptr(), at);
        }
        nb::object controls = field(g, slot_controls);
        if (!controls.is_none()) {
            text(", \"controls\": ");
            qubit_list(controls, at.at("controls"));
        }
        nb::object name = field(g, slot_name);
        if (!PyUnicode_Check(name.ptr())) unsupported(at.at("name"), name.ptr());
        if (name.not_equal(nb::handle(type_value))) {
            text(", \"name\": ");
            string(name.ptr());
        }
        out += '}';
    }

    void circuit_parameters(nb::handle params) {
        if (!PyDict_Check(params.ptr())) unsupported(place{}.at("parameters"), params.ptr());
        out += '{';
        bool first = true;
        for (auto [key, value] : nb::borrow<nb::dict>(params)) {
            PyObject *k = key.ptr(), *v = value.ptr();
            if (!first) text(", ");
            first = false;
            place at = place{}.param(k);
            if (!PyUnicode_Check(k)) unsupported(place{}.at("parameter name"), k);
            if (!is_parameter(v)) unsupported(at, v);
            string(k);
            text(": ");
            parameter(v, at);
        }
        out += '}';
    }

private:
    void gate_parameters(PyObject* params, const place& at) {
        struct entry {
            std::string_view text;
            PyObject *key, *value;
        };
        std::vector<entry> entries;
        entries.reserve((size_t) PyDict_GET_SIZE(params));
        for (auto [k, v] : nb::borrow<nb::dict>(params)) {
            if (!PyUnicode_Check(k.ptr())) unsupported(at.at("parameter name"), k.ptr());
            entries.push_back({pyglue::utf8(k), k.ptr(), v.ptr()});
        }
        // UTF-8 byte order is code point order, the order Python sorts str keys in.
        std::sort(entries.begin(), entries.end(), [](const entry& x, const entry& y) { return x.text < y.text; });
        text(", \"parameters\": {");
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) text(", ");
            string(entries[i].key);
            text(": ");
            if (is_parameter(entries[i].value))
                parameter(entries[i].value, at.param(entries[i].key));
            else
                number(entries[i].value, at.param(entries[i].key));
        }
        out += '}';
    }

    [[noreturn]] static void unsupported(const place& at, PyObject* value) {
        pyglue::raise(PyExc_TypeError,
                      "Cannot write " + at.text() + " as JSON: unsupported type '" + pyglue::type_name(value) + "'");
    }
};

nb::object circuit_to_json(nb::handle self) {
    nb::object gates = as_sequence(self.attr("gates"_n), "gates must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(gates.ptr());
    PyObject** items = PySequence_Fast_ITEMS(gates.ptr());
    json_writer w;
    w.out.reserve(64 + 64 * (size_t) n);
    w.text("{\"n_qubits\": ");
    w.integer(pyglue::to_index(self.attr("n_qubits"_n).ptr()));
    w.text(", \"parameters\": ");
    w.circuit_parameters(self.attr("parameters"_n));
    w.text(", \"gates\": [");
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) w.text(", ");
        w.gate(items[i], i);
    }
    w.text("]}");
    return nb::steal(PyUnicode_FromStringAndSize(w.out.data(), (Py_ssize_t) w.out.size()));
}

// Reads what circuit_to_json writes, from a document parsed by the json module. Every value is checked for the
// exact JSON type expected (true and false are not integers); anything else raises ValueError. Nothing is
// sized from a number in the text.
class json_reader {
public:
    nb::dict parameters;  // the circuit's parameters, read first so that gates can share their objects
    nb::list gates;
    int64_t n_qubits = 0;

    void document(PyObject* doc) {
        const place top{};
        PyObject* obj = object(doc, top, {"n_qubits", "parameters", "gates"});
        PyObject* n = required(obj, "n_qubits", top);
        int overflow = 0;
        long long value = PyLong_CheckExact(n) ? PyLong_AsLongLongAndOverflow(n, &overflow) : -1;
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow || value < 0) invalid(top.at("n_qubits"), "must be a non-negative integer");
        n_qubits = value;

        if (nb::object params = pyglue::find_item(obj, "parameters"_n); params.is_valid()) {
            if (!PyDict_CheckExact(params.ptr())) invalid(top.at("parameters"), "must be an object");
            for (auto [k, v] : nb::borrow<nb::dict>(params)) parameters[k] = parameter(v.ptr(), top.param(k.ptr()));
        }
        PyObject* list = required(obj, "gates", top);
        if (!PyList_CheckExact(list)) invalid(top.at("gates"), "must be an array");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) gates.append(gate(PyList_GET_ITEM(list, i), i));
    }

private:
    [[noreturn]] static void invalid(const place& at, const std::string& problem) {
        pyglue::raise(PyExc_ValueError, "Invalid circuit JSON: " + at.text() + " " + problem);
    }

    static PyObject* required(PyObject* obj, const char* name, const place& at) {
        nb::object v = pyglue::find_item(obj, nb::str(name));
        if (!v.is_valid()) invalid(at, "has no \"" + std::string(name) + "\"");
        return v.ptr();  // held by obj
    }

    /// `value` as a JSON object whose keys are all among `allowed`.
    static PyObject* object(PyObject* value, const place& at, std::initializer_list<const char*> allowed) {
        if (!PyDict_CheckExact(value)) invalid(at, "must be an object");
        for (auto [k, v] : nb::borrow<nb::dict>(value)) {
            std::string_view name = pyglue::utf8(k);
            bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; });
            if (!known) invalid(at, "has an unknown key " + pyglue::repr(k));
        }
        return value;
    }

    /// An int, or a finite float, exactly as parsed.
    static nb::object number(PyObject* v, const place& at) {
        if (PyLong_CheckExact(v)) return nb::borrow(v);
        if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) return nb::borrow(v);
        invalid(at, "must be a finite number");
    }

    static nb::object parameter(PyObject* v, const place& at) {
        PyObject* obj = object(v, at, {"name", "value", "is_symbolic"});
        PyObject* name = required(obj, "name", at);
        PyObject* value = required(obj, "value", at);
        PyObject* symbolic = required(obj, "is_symbolic", at);
        if (!PyUnicode_CheckExact(name)) invalid(at.at("name"), "must be a string");
        if (!PyBool_Check(symbolic)) invalid(at.at("is_symbolic"), "must be true or false");
        nb::object number_value = value == Py_None ? nb::none() : number(value, at.at("value"));
        return make_parameter(name, number_value, symbolic);
    }

    static bool same_value(PyObject* x, PyObject* y) {
        if (x == Py_None || y == Py_None) return x == y;
        if (Py_TYPE(x) != Py_TYPE(y)) return false;
        if (PyFloat_CheckExact(x)) {  // bitwise, so 0.0 and -0.0 stay apart
            double a = PyFloat_AS_DOUBLE(x), b = PyFloat_AS_DOUBLE(y);
            return std::memcmp(&a, &b, sizeof a) == 0;
        }
        return nb::handle(x).equal(nb::handle(y));
    }

    /// A gate's parameter: the circuit's own Parameter object when it is the same parameter, else a new one.
    nb::object gate_parameter(PyObject* v, const place& at) {
        nb::object p = parameter(v, at);
        nb::object name = nb::handle(p).attr("name"_n);
        nb::object known = pyglue::find_item(parameters, name);
        if (!known.is_valid()) return p;
        bool same = known.attr("name"_n).equal(name) &&
                    known.attr("is_symbolic"_n).ptr() == nb::handle(p).attr("is_symbolic"_n).ptr() &&
                    same_value(known.attr("value"_n).ptr(), nb::handle(p).attr("value"_n).ptr());
        return same ? known : p;
    }

    /// Integer qubit indices, each within [0, n_qubits).
    nb::list qubits(PyObject* v, const place& at) const {
        if (!PyList_CheckExact(v)) invalid(at, "must be an array of integers");
        Py_ssize_t n = PyList_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* q = PyList_GET_ITEM(v, i);
            int overflow = 0;
            if (!PyLong_CheckExact(q)) invalid(at, "must be an array of integers");
            const long long index = PyLong_AsLongLongAndOverflow(q, &overflow);
            if (index == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow) invalid(at, "holds an integer out of range");
            if (index < 0 || index >= n_qubits)
                invalid(at, "holds qubit " + std::to_string(index) + " of a " + std::to_string(n_qubits) +
                                "-qubit circuit");
        }
        return pyglue::list_of(nb::handle(v));
    }

    nb::object gate(PyObject* v, Py_ssize_t index) {
        const place at{index};
        PyObject* obj = object(v, at, {"gate_type", "targets", "parameters", "controls", "name"});
        PyObject* type_name = required(obj, "gate_type", at);
        std::optional<native::gate_kind> kind;
        if (PyUnicode_CheckExact(type_name)) kind = kind_of_value(pyglue::utf8(type_name));
        if (!kind) invalid(at, "has an unknown gate_type " + pyglue::repr(type_name));
        nb::handle gate_type = model::core_gate_type(*kind);

        nb::list targets = qubits(required(obj, "targets", at), at.at("targets"));
        nb::dict params;
        if (nb::object p = pyglue::find_item(obj, "parameters"_n); p.is_valid()) {
            if (!PyDict_CheckExact(p.ptr())) invalid(at.at("parameters"), "must be an object");
            for (auto [k, val] : nb::borrow<nb::dict>(p))
                params[k] = PyDict_CheckExact(val.ptr()) ? gate_parameter(val.ptr(), at.param(k.ptr()))
                                                         : number(val.ptr(), at.param(k.ptr()));
        }
        nb::object controls = nb::none();
        if (nb::object c = pyglue::find_item(obj, "controls"_n); c.is_valid())
            controls = qubits(c.ptr(), at.at("controls"));
        nb::object name = pyglue::find_item(obj, "name"_n);
        if (!name.is_valid())
            name = nb::none();
        else if (!PyUnicode_CheckExact(name.ptr()))
            invalid(at.at("name"), "must be a string");
        return make_gate(gate_type, targets, params, controls, name);
    }
};

nb::object circuit_from_json(nb::handle cls, nb::str text) {
    nb::object parsed;
    try {
        parsed = imports::json_loads(text);
    } catch (nb::python_error& decode) {
        // Undecodable text is a structural fault like any other, with the parser's error as its cause.
        // The parser recurses per nesting level; a deeply nested text is malformed input, not a crash.
        if (decode.matches(PyExc_RecursionError))
            nb::raise_from(decode, PyExc_ValueError, "Invalid circuit JSON: nested too deeply");
        if (decode.matches(PyExc_ValueError))
            nb::raise_from(decode, PyExc_ValueError, "Invalid circuit JSON: %U", nb::str(decode.value()).ptr());
        throw;
    }
    json_reader r;
    r.document(parsed.ptr());
    nb::object circuit = cls(nb::int_(r.n_qubits));
    circuit.attr("parameters"_n) = r.parameters;
    circuit.attr("gates"_n) = r.gates;
    return circuit;
}

// ------------------------------------------------------------ UnifiedCircuit: init, repr

void circuit_init(nb::handle self, int64_t n) {
    if (n < 0) pyglue::raise(PyExc_ValueError, "n_qubits must be non-negative, got " + std::to_string(n));
    self.attr("n_qubits"_n) = nb::int_(n);
    self.attr("gates"_n) = nb::list();
    self.attr("parameters"_n) = nb::dict();
    self.attr("_metadata"_n) = nb::dict();
}

/// repr(v), written natively for an exact int or float.
void append_repr(std::string& out, nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return pyglue::append_float_repr(out, PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow) {
            char buf[24];
            out.append(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
            return;
        }
    }
    out += pyglue::repr(v);
}

/// A list or tuple of qubits as its items joined by ", "; anything else as its repr.
void append_qubits(std::string& out, nb::handle qubits) {
    if (!PyList_Check(qubits.ptr()) && !PyTuple_Check(qubits.ptr())) {
        out += pyglue::repr(qubits);
        return;
    }
    bool first = true;
    for (nb::handle q : pyglue::tuple_of(qubits)) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, q);
    }
}

bool is_empty_sequence(nb::handle v) { return (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && nb::len(v) == 0; }

/// One gate as the circuit's text writes it: `RY(1, angle=0.3)`, `X(2, controls=[0, 1])`: the type's member
/// name, the targets, then the controls, each parameter (its key, "=", its value's repr) and a name other than
/// the default. Anything that is not a Gate is written as its repr.
void append_gate_text(std::string& out, nb::handle gate) {
    if (!pyglue::type_check(gate, nb::handle((PyObject*) core_model.gate))) {
        out += pyglue::repr(gate);
        return;
    }
    nb::object gate_type = gate.attr("gate_type"_n);
    if (std::optional<native::gate_kind> k = model::find_core_gate_kind(gate_type))
        out += native::info(*k).name;  // the member's name; an alias names its canonical member
    else
        out += pyglue::repr(gate_type);
    out += '(';
    const size_t start = out.size();
    append_qubits(out, gate.attr("targets"_n));
    auto field = [&](const std::string& label) {
        if (out.size() > start) out += ", ";
        out += label;
        out += '=';
    };
    nb::object controls = gate.attr("controls"_n);
    if (!controls.is_none() && !is_empty_sequence(controls)) field("controls"), out += pyglue::repr(controls);
    nb::object parameters = gate.attr("parameters"_n);
    if (PyDict_Check(parameters.ptr())) {
        if (nb::len(parameters))  // a copy: a value's repr may run code that changes the dict
            for (auto [key, value] : nb::borrow<nb::dict>(pyglue::dict_copy(parameters))) {
                field(PyUnicode_Check(key.ptr()) ? pyglue::str(key) : pyglue::repr(key));
                append_repr(out, value);
            }
    } else if (!parameters.is_none()) {
        field("parameters"), out += pyglue::repr(parameters);
    }
    nb::object name = gate.attr("name"_n);
    if (!name.equal(default_name(gate_type))) field("name"), out += pyglue::repr(name);
    out += ')';
}

/// `UnifiedCircuit(n_qubits=2, gates=[H(0), CNOT(0, 1)])`, the gates in order; past `shown` gates the rest
/// are counted ("... 12 more") instead.
nb::object circuit_text(nb::handle self, size_t shown) {
    std::string out = pyglue::type_name(self) + "(n_qubits=" + pyglue::repr(self.attr("n_qubits"_n)) + ", gates=[";
    nb::tuple gates = pyglue::tuple_of(self.attr("gates"_n));  // written gate by gate, Python code in between
    const size_t n = nb::len(gates);
    for (size_t i = 0; i < n && i < shown; ++i) {
        if (i) out += ", ";
        append_gate_text(out, gates[i]);
    }
    if (n > shown) out += ", ... " + std::to_string(n - shown) + " more";
    out += "])";
    return nb::str(out.c_str(), out.size());
}

// repr shows this many gates; str shows them all.
constexpr size_t gates_in_repr = 20;

nb::object circuit_str(nb::handle self) { return circuit_text(self, SIZE_MAX); }

nb::object circuit_repr(nb::handle self) { return circuit_text(self, gates_in_repr); }

// ------------------------------------------------------------ add_gate checks

/// A member of this module's GateType; TypeError otherwise. A member of the backend interface's own
/// GateType (HADAMARD, PAULI_X, ... of korvane.backends) is named as such, since the two never mix.
void check_gate_type(nb::handle gate_type) {
    if (is_gate_type(gate_type.ptr())) return;
    nb::handle cls((PyObject*) Py_TYPE(gate_type.ptr()));
    nb::object mod;
    try {
        mod = cls.attr("__module__"_n);
    } catch (nb::python_error&) {
    }
    if (mod.is_valid() && PyUnicode_Check(mod.ptr()) && pyglue::utf8(mod.ptr()).starts_with("korvane.backends"))
        pyglue::raise(PyExc_TypeError, "gate_type must be a member of korvane.core GateType, got " +
                                           pyglue::str(gate_type) + " of " + pyglue::str(mod) + "." +
                                           pyglue::type_name(gate_type) +
                                           ", the backend interface's separate enumeration");
    pyglue::raise(PyExc_TypeError, "gate_type must be a member of korvane.core GateType, got " +
                                       pyglue::type_name(gate_type) + " " + pyglue::repr(gate_type));
}

/// `qubits` (targets or controls) as a sequence of integer indices, each within [0, n_qubits).
void check_qubits(nb::handle qubits, const char* what, int64_t n_qubits) {
    PyObject* v = qubits.ptr();
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || !PySequence_Check(v))
        pyglue::raise(PyExc_TypeError, std::string(what) + " must be a sequence of qubit indices, got " +
                                           pyglue::type_name(qubits) + " " + pyglue::repr(qubits));
    nb::object seq = as_sequence(qubits, "qubits must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle q = items[i];
        if (PyBool_Check(q.ptr()) || !PyIndex_Check(q.ptr()))
            pyglue::raise(PyExc_TypeError, std::string(what) + " must be a sequence of qubit indices, got " +
                                               pyglue::type_name(q) + " " + pyglue::repr(q) + " in " +
                                               pyglue::repr(qubits));
        int64_t index = pyglue::to_saturated_int(q, what);
        if (index < 0)
            pyglue::raise(PyExc_ValueError, "Gate acts on qubit " + pyglue::repr(q) + ", but qubit indices start at 0");
        if (index >= n_qubits)
            pyglue::raise(PyExc_ValueError, "Gate acts on qubit " + pyglue::repr(q) + " but circuit has only " +
                                                std::to_string(n_qubits) + " qubits");
    }
}

/// A symbolic value of another library that a converter stored as an angle (a Qiskit parameter or
/// parameter expression from from_qiskit). Qiskit is only looked at when already loaded.
bool is_foreign_symbol(PyObject* value) {
    nb::object circuit = pyglue::find_item(PyImport_GetModuleDict(), "qiskit.circuit"_n);
    if (!circuit.is_valid() || circuit.is_none()) return false;
    nb::object cls;
    try {
        cls = circuit.attr("ParameterExpression"_n);
    } catch (nb::python_error&) {
        return false;
    }
    return nb::isinstance(value, cls);
}

/// `parameters` as None or a dict whose "angle" and "phi" are real numbers, Parameters or None. Returns the
/// Parameters found, for the circuit to register.
std::vector<nb::handle> check_parameters(nb::handle parameters) {
    std::vector<nb::handle> found;
    if (parameters.is_none()) return found;
    if (!PyDict_Check(parameters.ptr()))
        pyglue::raise(PyExc_TypeError, "parameters must be a dict or None, got " + pyglue::type_name(parameters) + " " +
                                           pyglue::repr(parameters));
    for (PyObject* k : {"angle"_n.ptr(), "phi"_n.ptr()}) {
        nb::object held = pyglue::find_item(parameters, k);
        if (!held.is_valid()) continue;
        PyObject* v = held.ptr();  // held by parameters
        if (v == Py_None || pyglue::is_real_number(v)) continue;
        if (is_parameter(v)) {
            found.push_back(v);
            continue;
        }
        if (is_foreign_symbol(v)) continue;
        pyglue::raise(PyExc_TypeError, "Gate parameter '" + pyglue::str(k) +
                                           "' must be a real number or a Parameter, got " + pyglue::type_name(v) + " " +
                                           pyglue::repr(v));
    }
    return found;
}

/// Registers a Parameter used as an angle under its name, unless the circuit already has that name.
void register_parameter(nb::handle circuit, nb::handle p) {
    nb::object params = circuit.attr("parameters"_n);
    if (!PyDict_Check(params.ptr())) return;
    nb::object name = nb::handle(p).attr("name"_n);
    if (!pyglue::contains(params, name)) nb::borrow<nb::dict>(params)[name] = p;
}

void circuit_add_gate(nb::handle self, nb::handle gate_type, nb::handle targets, nb::handle parameters,
                      nb::handle controls, nb::handle name) {
    check_gate_type(gate_type);
    const int64_t n = model::circuit_width(self);
    check_qubits(targets, "targets", n);
    std::vector<nb::handle> symbols = check_parameters(parameters);
    append(self.attr("gates"_n), make_gate(gate_type, targets, parameters, controls, name));
    for (nb::handle p : symbols) register_parameter(self, p);
}

// prefix is taken as given and checked after gate_type, so a wrong gate type is named first.
void circuit_add_parameterized_layer(nb::handle self, nb::handle gate_type, nb::handle prefix_arg) {
    check_gate_type(gate_type);
    nb::str prefix = pyglue::expect_str(prefix_arg, "prefix");
    int64_t n = model::circuit_width(self);
    nb::object params = self.attr("parameters"_n);
    std::vector<nb::str> layer_names;
    for (int64_t q = 0; q < n; ++q) {
        nb::str name = nb::str("{}_{}").format(prefix, q);
        if (pyglue::contains(params, name))
            pyglue::raise(PyExc_ValueError, "Parameter " + pyglue::repr(name) + " already exists");
        layer_names.push_back(std::move(name));
    }
    nb::object gates = self.attr("gates"_n);
    nb::float_ zero(0.0);
    for (int64_t q = 0; q < n; ++q) {
        nb::object p = make_parameter(layer_names[(size_t) q], zero, nb::bool_(true));
        params[layer_names[(size_t) q]] = p;
        nb::dict angle;
        angle["angle"_n] = p;
        append(gates, make_gate(gate_type, int_list({q}), angle, nb::none(), nb::none()));
    }
}

void circuit_add_entangling_layer(nb::handle self, nb::handle gate_type, nb::handle pattern) {
    check_gate_type(gate_type);
    if (native::info(*model::find_core_gate_kind(gate_type)).arity != 2) {
        std::string accepted;
        for (const native::gate_info& g : native::gate_table)
            if (g.arity == 2) accepted += (accepted.empty() ? "" : ", ") + std::string(g.name);
        pyglue::raise(PyExc_ValueError, "add_entangling_layer needs a two-qubit gate type (" + accepted + "), got " +
                                            pyglue::str(gate_type));
    }
    std::string_view p = PyUnicode_Check(pattern.ptr()) ? pyglue::utf8(pattern.ptr()) : "";
    if (p != "linear" && p != "circular" && p != "full")
        pyglue::raise(PyExc_ValueError, "Unknown entanglement pattern: " + pyglue::str(pattern));
    int64_t n = model::circuit_width(self);
    nb::object gates = self.attr("gates"_n);
    auto pair = [&](int64_t i, int64_t j) {
        append(gates, make_gate(gate_type, int_list({i, j}), nb::none(), nb::none(), nb::none()));
    };
    if (p == "full") {
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j) pair(i, j);
    } else {
        for (int64_t i = 0; i + 1 < n; ++i) pair(i, i + 1);
        if (p == "circular" && n > 2) pair(n - 1, 0);
    }
}

nb::list circuit_get_parameter_names(nb::handle self) {
    nb::list out;
    for (auto [name, p] : dict_attr(self, "parameters"_n))
        if (pyglue::to_bool(nb::handle(p).attr("is_symbolic"_n))) out.append(name);
    return out;
}

// values takes dict subclasses too, so it is checked here rather than as an exact nb::dict.
nb::object circuit_bind_parameters(nb::handle self, nb::handle values) {
    if (!PyDict_Check(values.ptr())) pyglue::raise_arg_type("values", "dict", values);
    // Every value becomes a plain float up front, so a bad value fails before anything is built.
    nb::dict floats;
    for (auto [k, v] : nb::borrow<nb::dict>(values)) floats[k] = nb::float_(pyglue::to_float(v));

    // The bound value of `value` if it is a Parameter named in `values`, else null.
    auto bound = [&](PyObject* value) -> nb::object {
        if (!is_parameter(value)) return nb::object();
        nb::object name = nb::handle(value).attr("name"_n);
        return pyglue::find_item(floats, name);
    };

    nb::object result = blank(nb::handle((PyObject*) Py_TYPE(self.ptr())));
    nb::dict state = pyglue::generic_dict(self);
    for (auto [k, v] : state) pyglue::generic_setattr(result, k, v);

    nb::dict new_params;
    for (auto [name, p] : dict_attr(self, "parameters"_n)) {
        nb::object b = bound(p.ptr());
        new_params[name] =
            b.is_valid() ? make_parameter(nb::handle(p).attr("name"_n), b, nb::bool_(false)) : nb::borrow(p);
    }

    // Gates without a bound parameter are shared with the receiver; the others are rebuilt with a new
    // parameters dict (same class, same other fields). A gate listed twice maps to one new gate.
    nb::object gates = as_sequence(self.attr("gates"_n), "gates must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(gates.ptr());
    PyObject** items = PySequence_Fast_ITEMS(gates.ptr());
    nb::list new_gates = nb::steal<nb::list>(PyList_New(n));
    std::unordered_map<PyObject*, nb::object> rebuilt;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle gate = items[i];
        nb::object out = nb::borrow(gate);
        if (auto it = rebuilt.find(gate.ptr()); it != rebuilt.end()) {
            out = it->second;
        } else if (nb::object params = field(gate, slot_parameters); PyDict_Check(params.ptr())) {
            nb::object changed;  // copied on the first bound entry
            for (auto [pk, pv] : nb::borrow<nb::dict>(params)) {
                nb::object b = bound(pv.ptr());
                if (!b.is_valid()) continue;
                if (!changed.is_valid()) changed = pyglue::dict_copy(params);
                nb::borrow<nb::dict>(changed)[pk] = b;
            }
            if (changed.is_valid()) {
                if (pyglue::type_check(gate, pyglue::builtin(core_model.gate))) {
                    out = clone_gate(gate);
                    store(out, slot_parameters, changed);
                } else {  // a gate-like object of another class: a shallow copy holding the new dict
                    out = imports::copy_copy(gate);
                    out.attr("parameters"_n) = changed;
                }
                if (Py_REFCNT(gate.ptr()) > 1) rebuilt.emplace(gate.ptr(), out);
            }
        }
        PyList_SET_ITEM(new_gates.ptr(), i, out.release().ptr());
    }
    result.attr("gates"_n) = new_gates;
    result.attr("parameters"_n) = new_params;
    nb::object metadata = pyglue::find_item(state, "_metadata"_n);
    if (metadata.is_valid() && PyDict_Check(metadata.ptr())) result.attr("_metadata"_n) = pyglue::dict_copy(metadata);
    return result;
}

nb::object circuit_copy(nb::handle self) { return deep_copier().copy_instance(self); }

nb::object circuit_deepcopy(nb::handle self, nb::handle memo) { return deep_copier(memo).copy_instance(self); }

void define_circuit(nb::module_& m) {
    pyglue::class_builder cls(m, "UnifiedCircuit");
    cls.doc(
           "A quantum circuit: n_qubits, the live list gates, the parameters dict (name -> Parameter)\n"
           "and a _metadata dict for callers.\n\n"
           "str() writes every gate in order with its type, targets, controls and parameters (each value as\n"
           "its repr), so two circuits that run differently print differently; repr() shows the first 20\n"
           "gates and counts the rest.")
        .def("__init__", {"self", "n_qubits"}, circuit_init)
        .def("__repr__", {"self"}, circuit_repr)
        .def("__str__", {"self"}, circuit_str)
        .def("add_gate",
             {"self",
              "gate_type",
              "targets",
              {"parameters", nb::none()},
              {"controls", nb::none()},
              {"name", nb::none()}},
             circuit_add_gate, "Append one gate of type gate_type on targets.")
        .def("add_parameterized_layer", {"self", "gate_type", "prefix"}, circuit_add_parameterized_layer,
             "Append gate_type on every qubit q, its \"angle\" a new symbolic parameter named prefix_q.")
        .def("add_entangling_layer", {"self", "gate_type", {"pattern", nb::str("linear")}},
             circuit_add_entangling_layer,
             "Append two-qubit gates of gate_type: \"linear\" on (i, i+1), \"circular\" also on (n-1, 0)\n"
             "when n > 2, \"full\" on every pair i < j. gate_type must act on two qubits (CNOT, CZ, SWAP, MS).")
        .def("get_parameter_names", {"self"}, circuit_get_parameter_names,
             "The names of the symbolic parameters, in creation order.")
        .def("bind_parameters", {"self", "values"}, circuit_bind_parameters,
             "A new circuit in which the parameters named in values (name -> number) hold those values as\n"
             "plain floats. Names the circuit does not use are ignored; the receiver is unchanged.")
        .def("copy", {"self"}, circuit_copy, "An independent deep copy of the circuit.")
        .def("__deepcopy__", {"self", "memo"}, circuit_deepcopy)
        .def_property("depth", circuit_depth,
                      "The number of ASAP layers over the gates' targets and controls (0 without gates).")
        .def_property("n_parameters", circuit_n_parameters, "The number of gates whose parameters hold an \"angle\".")
        .def("to_json", {"self"}, circuit_to_json,
             "The circuit as JSON text: equal circuits give equal text in every process.")
        .def_class("from_json", {"cls", "text"}, circuit_from_json,
                   "The circuit that to_json wrote as text; ValueError for anything else.");
    core_model.circuit = (PyTypeObject*) cls.finish().release().ptr();
}

}  // namespace

NB_MODULE(circuit_model, m) {
    m.doc() = "The core circuit model: GateType, Parameter, Gate and UnifiedCircuit.";
    define_gate_type(m);
    define_parameter(m);
    define_gate(m);
    define_circuit(m);
    m.attr("CircuitKindError"_n) = model::circuit_kind_error();
}
