// model/gate_views.cpp: the per-pass gate reader.
#include "model/gate_views.hpp"

#include "model/core_circuit.hpp"
#include "model/imports.hpp"
#include "pyglue/args.hpp"
#include "pyglue/function.hpp"
#include "pyglue/support.hpp"

#include <structmember.h>

#include <climits>
#include <optional>

using namespace pyglue::literals;

namespace model MODEL_EXPORT {

using namespace pyglue;

namespace {

// Gives a circuit pass cheap, repeated access to its gates. A pass_state fills `seq` with views,
// and loaded reads a gate's type, targets and controls once, with small int qubits copied into the
// view. The comparison helpers use those ints where they can and otherwise fall back on Python
// equality. References read along the way belong to the pass_state, so a view must not outlive it.
// pass_result is the other end: it writes the chosen gates into a new circuit.
const name gate_type_name{"gate_type"}, targets_name{"targets"}, controls_name{"controls"}, gates_name{"gates"},
    angle_name{"angle"}, get_name{"get"}, parameters_name{"parameters"};

bool truthy(PyObject* value) {
    if (value == Py_None) return false;
    if (PyList_CheckExact(value)) return PyList_GET_SIZE(value) != 0;
    return to_bool(value);
}

// On false, `out` may be partly written and `n` is untouched, so the caller has to reset its
// count.
bool read_ints(PyObject* list, int32_t* out, int capacity, uint8_t& n) {
    if (!PyList_CheckExact(list)) return false;
    Py_ssize_t size = PyList_GET_SIZE(list);
    if (size > capacity) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* v = PyList_GET_ITEM(list, i);
        // The exact test keeps out bool and int subclasses, whose own equality a native comparison
        // would bypass.
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        long x = PyLong_AsLongAndOverflow(v, &overflow);
        if (overflow || x < INT32_MIN || x > INT32_MAX) return false;
        out[i] = (int32_t) x;
    }
    // `capacity` must not exceed 255, or the count would not fit.
    n = (uint8_t) size;
    return true;
}

// A plain loop: the lists hold a handful of ints, where a call to memcmp costs more than the comparison.
bool equal_ints(const int32_t* a, size_t na, const int32_t* b, size_t nb) {
    if (na != nb) return false;
    for (size_t i = 0; i < na; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

PyObject* attribute(PyObject* obj, PyObject* attr) { return nb::getattr(obj, attr).release().ptr(); }

/// The slots of the core model's Gate class that passes read: for an exact Gate whose class still holds its
/// own member descriptors and attribute lookup, a read is a load at the slot's offset, as the descriptor
/// would do; anything else (a subclass, a patched class, an unset slot) goes through getattr.
class gate_slots {
public:
    enum field : size_t { gate_type, targets, controls };

    /// Whether exact Gate objects may be read by offset now (checked once per pass).
    bool usable() {
        if (!bound_) bind();
        // A changed attribute lookup or a replaced descriptor would make a load by offset differ
        // from a normal read, so either one turns the fast path off for the pass.
        if (!cls_ || cls_->tp_getattro != PyBaseObject_Type.tp_getattro) return false;
        for (size_t i = 0; i < 3; ++i)
            if (find_item(cls_->tp_dict, *names_[i]).ptr() != descr_[i]) return false;
        return true;
    }

    /// The value of `f` of `gate` (a new reference).
    PyObject* read(PyObject* gate, field f, bool fast) const {
        if (fast && Py_TYPE(gate) == cls_) {
            PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(gate) + offset_[f]);
            // An unset slot holds null; getattr then raises the usual AttributeError.
            if (v) return Py_NewRef(v);
        }
        return attribute(gate, names_[f]->ptr());
    }

private:
    void bind() {
        // Set before the attempt, so a failed binding is not tried again.
        bound_ = true;
        try {
            nb::handle cls = imports::circuit_model_gate.get();
            if (!PyType_Check(cls.ptr())) return;
            for (size_t i = 0; i < 3; ++i) {
                nb::object d = find_item(((PyTypeObject*) cls.ptr())->tp_dict, *names_[i]);
                if (!d.is_valid() || Py_TYPE(d.ptr()) != &PyMemberDescr_Type) return;
                descr_[i] = d.release().ptr();  // kept for the life of the process, as the class is
                offset_[i] = ((PyMemberDescrObject*) descr_[i])->d_member->offset;
            }
            // Set last: any early return leaves cls_ null, and usable then answers false.
            cls_ = (PyTypeObject*) cls.ptr();  // held by the import table
        } catch (nb::python_error&) {
            // unreadable: every read goes through getattr
        }
    }

    bool bound_ = false;
    PyTypeObject* cls_ = nullptr;
    const name* names_[3] = {&gate_type_name, &targets_name, &controls_name};
    PyObject* descr_[3] = {};
    Py_ssize_t offset_[3] = {};
};

gate_slots& slots() {
    static gate_slots table;
    return table;
}

gate_seq& spare_seq() {
    // Per thread, so passes on different threads never share a buffer.
    static thread_local gate_seq buffer;
    return buffer;
}
std::vector<PyObject*>& spare_refs() {
    static thread_local std::vector<PyObject*> buffer;
    return buffer;
}

}  // namespace

size_t list_position(int64_t i, size_t n) {
    // Python indexing: with n = 5, -1 becomes 4, while -6 becomes -1 and is refused.
    if (i < 0) i += (int64_t) n;
    if (i < 0 || i >= (int64_t) n) raise(PyExc_IndexError, "list index out of range");
    return (size_t) i;
}

native::gate_kind gate_kind_of(nb::handle gate_type) {
    std::optional<native::gate_kind> k = find_core_gate_kind(gate_type);
    return k ? *k : other_gate_kind;
}

bool same_targets(const gate_view& a, const gate_view& b) {
    // Order counts: targets [0, 1] and [1, 0] differ. If one side is not native, both are compared
    // as Python objects.
    if (a.targets_native && b.targets_native) return equal_ints(a.q.data(), a.nt, b.q.data(), b.nt);
    return nb::handle(a.targets).equal(nb::handle(b.targets));
}

bool same_controls(const gate_view& a, const gate_view& b) {
    // With controls missing on either side, the gates agree just when both have none; None and an
    // empty list therefore count as the same.
    if (!a.has_controls || !b.has_controls) return a.has_controls == b.has_controls;
    if (a.controls_native && b.controls_native) return equal_ints(a.native_controls(), a.nc, b.native_controls(), b.nc);
    return nb::handle(a.controls).equal(nb::handle(b.controls));
}

nb::object qubit_set(const gate_view& v) {
    nb::set s(nb::handle(v.targets));
    if (v.has_controls) s.attr("update"_n)(nb::handle(v.controls));
    return s;
}

Py_ssize_t target_count(const gate_view& v) {
    if (v.targets_native) return v.nt;
    return (Py_ssize_t) nb::len(nb::handle(v.targets));
}

nb::object first_target(const gate_view& v) { return item(v.targets, 0); }

bool touches(const gate_view& v, nb::handle qubit) {
    if (v.native()) {
        if (std::optional<int32_t> x = native_qubit(qubit)) {
            // Targets and controls lie one after the other in q, so one loop covers both. A qubit
            // that is not an exact 32-bit int, such as 1.0, takes the Python path below, where it
            // can still equal 1.
            for (int i = 0; i < v.nt + v.nc; ++i)
                if (v.q[i] == *x) return true;
            return false;
        }
    }
    if (contains(v.targets, qubit)) return true;
    return v.has_controls && contains(nb::handle(v.controls), qubit);
}

bool single_target_is(const gate_view& v, nb::handle qubit) {
    if (v.targets_native) {
        if (v.nt != 1) return false;
        if (std::optional<int32_t> x = native_qubit(qubit)) return v.q[0] == *x;
        return nb::int_(v.q[0]).equal(qubit);
    }
    if (target_count(v) != 1) return false;
    return first_target(v).equal(qubit);
}

std::optional<int32_t> native_qubit(nb::handle value) {
    // Accepts the same ints as read_ints, so a value turned away here needs Python equality and is
    // not simply absent.
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (overflow || x < INT32_MIN || x > INT32_MAX) return std::nullopt;
    return (int32_t) x;
}

nb::object angle_of(nb::handle parameters) {
    if (PyDict_CheckExact(parameters.ptr())) return find_item(parameters, angle_name);
    nb::object v = parameters.attr(get_name)(angle_name.handle());
    // A null object tells the caller there is no angle.
    return v.is_none() ? nb::object() : v;
}

pass_state::pass_state() : by_offset_(slots().usable()) { take_spares(); }

pass_state::pass_state(nb::handle circuit) : by_offset_(slots().usable()) {
    take_spares();
    snapshot_ = list_of(circuit.attr(gates_name));
    Py_ssize_t n = PyList_GET_SIZE(snapshot_.ptr());
    seq.resize((size_t) n);
    refs_.reserve((size_t) n);
    // These gate pointers are borrowed; snapshot_ keeps the gates alive for the pass.
    for (Py_ssize_t i = 0; i < n; ++i) seq[(size_t) i].gate = PyList_GET_ITEM(snapshot_.ptr(), i);
}

// Releases the held references, then hands the emptied buffers back to the thread if they are
// larger than its spares. Clearing before the swap keeps stale pointers out of the next pass.
pass_state::~pass_state() {
    for (PyObject* ref : refs_) Py_DECREF(ref);
    refs_.clear();
    seq.clear();
    if (refs_.capacity() > spare_refs().capacity()) refs_.swap(spare_refs());
    if (seq.capacity() > spare_seq().capacity()) seq.swap(spare_seq());
}

// Swapping leaves the thread's spares empty, so a pass started while this one lives gets storage
// of its own.
void pass_state::take_spares() {
    seq.swap(spare_seq());
    refs_.swap(spare_refs());
}

// Takes over the reference even on failure: if the vector cannot grow, it is released before the
// exception goes on.
PyObject* pass_state::hold(PyObject* ref) {
    try {
        refs_.push_back(ref);
    } catch (...) {
        Py_DECREF(ref);
        throw;
    }
    return ref;
}

gate_view pass_state::view(nb::object gate) {
    gate_view v;
    v.gate = hold(gate.release().ptr());
    return v;
}

native::gate_kind pass_state::kind_of(gate_view& v) {
    if (!v.type_read) {
        PyObject* type = slots().read(v.gate, gate_slots::gate_type, by_offset_);
        v.k = gate_kind_of(type);
        // The core kind table keeps the members alive; only other types need holding here.
        v.type = v.k == other_gate_kind ? hold(type) : (Py_DECREF(type), type);
        v.type_read = true;
    }
    return v.k;
}

// Fills the view on the first call and returns it unchanged afterwards. `read` is set last, so a
// read that throws leaves the view marked as not loaded.
gate_view& pass_state::loaded(gate_view& v) {
    if (v.read) return v;
    kind_of(v);
    v.targets = hold(slots().read(v.gate, gate_slots::targets, by_offset_));
    PyObject* controls = slots().read(v.gate, gate_slots::controls, by_offset_);
    v.controls = controls == Py_None ? (Py_DECREF(controls), controls) : hold(controls);  // None outlives us
    v.has_controls = truthy(v.controls);
    v.targets_native = read_ints(v.targets, v.q.data(), view_inline_qubits, v.nt);
    // Drops a partial read, so the controls below start at q[0].
    if (!v.targets_native) v.nt = 0;
    // Controls follow the targets in q and get the room left over: targets [3, 5] and controls [7]
    // give q = 3, 5, 7. Having no controls counts as native.
    v.controls_native = !v.has_controls || read_ints(v.controls, v.q.data() + v.nt, view_inline_qubits - v.nt, v.nc);
    if (!v.controls_native) v.nc = 0;
    if (v.targets_native && v.controls_native) {
        v.in_mask = true;
        for (int i = 0; i < v.nt + v.nc && v.in_mask; ++i) {
            v.in_mask = v.q[i] >= 0 && v.q[i] < 64;
            // For qubits 3, 5 and 7 the mask is 8 + 32 + 128 = 168. The & 63 keeps the shift in
            // range for a qubit outside 0 to 63, but the mask is then meaningless, so in_mask must
            // be tested first.
            v.mask |= uint64_t(1) << (v.q[i] & 63);
        }
    }
    v.read = true;
    return v;
}

bool pass_state::has_controls(const gate_view& v) {
    if (v.read) return v.has_controls;
    // Reads just the controls and lets them go again, without loading the whole view.
    nb::object controls = nb::steal(slots().read(v.gate, gate_slots::controls, by_offset_));
    return controls.ptr() != Py_None && truthy(controls.ptr());
}

pass_result::pass_result(nb::handle circuit_class, nb::handle n_qubits)
    : circuit_(new_circuit(circuit_class, n_qubits)), writer_(circuit_) {}

void pass_result::add(nb::handle gate_type, nb::handle targets, nb::handle parameters, nb::handle controls) {
    writer_.add(gate_type, targets, parameters, controls);
}

void pass_result::add_copy_of(nb::handle gate) {
    nb::object type = gate.attr(gate_type_name), targets = gate.attr(targets_name),
               parameters = gate.attr(parameters_name), controls = gate.attr(controls_name);
    // Empty controls are passed as a null handle, so add_gate is called without a controls
    // argument.
    add(type, targets, parameters, truthy(controls.ptr()) ? nb::handle(controls) : nb::handle());
}

void pass_result::add_copy_of(const gate_view& v) {
    // Parameters are not part of a view and are read from the gate here. The view must have been
    // through loaded, which fills in the type, targets and controls.
    nb::object parameters = nb::handle(v.gate).attr(parameters_name);
    add(v.type, v.targets, parameters, v.has_controls ? nb::handle(v.controls) : nb::handle());
}

}  // namespace model
