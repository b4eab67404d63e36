// model/gate_maker.cpp: core-model gates made in their slots without a Python call.
#include "model/gate_maker.hpp"

#include "model/core_circuit.hpp"
#include "pyglue/support.hpp"

#include <structmember.h>

#include <optional>
#include <string>

using namespace pyglue::literals;

namespace model {

using namespace pyglue;

namespace {

// Makes Gate objects by allocating the class and writing its five slots at known offsets, without
// running __init__. bind must come first: it finds the offsets and remembers __init__, which
// usable later compares to notice a replaced one.
const name gate_type_name{"gate_type"}, targets_name{"targets"}, controls_name{"controls"},
    parameters_name{"parameters"};

}  // namespace

void gate_maker::bind(nb::handle gate_class) {
    cls_ = (PyTypeObject*) gate_class.ptr();
    Py_INCREF(cls_);  // kept for the life of the process, as the class is
    // Must keep the order of offsets_ and of `values` in operator().
    const name fields[] = {gate_type_name, targets_name, parameters_name, controls_name, name{"name"}};
    for (size_t i = 0; i < offsets_.size(); ++i) {
        nb::object descr = find_item(cls_->tp_dict, fields[i]);
        // Refusing anything but a slot descriptor matters because operator() writes raw pointers
        // at these offsets.
        if (!descr.is_valid() || Py_TYPE(descr.ptr()) != &PyMemberDescr_Type)
            raise(PyExc_TypeError, std::string(cls_->tp_name) + " keeps no '" + fields[i].c_str() + "' slot");
        offsets_[i] = ((PyMemberDescrObject*) descr.ptr())->d_member->offset;
    }
    nb::object init = find_item(cls_->tp_dict, name{"__init__"});
    if (!init.is_valid()) raise(PyExc_TypeError, std::string(cls_->tp_name) + " has no __init__ of its own");
    // The kept reference stops the address from being reused, so usable can compare by identity.
    init_ = init.release().ptr();
}

bool gate_maker::usable() const {
    if (!cls_) return false;
    static const name init_name{"__init__"};
    return find_item(cls_->tp_dict, init_name).ptr() == init_;
}

nb::object gate_maker::operator()(nb::handle gate_type, nb::handle targets, nb::handle parameters,
                                  nb::handle name_value, nb::handle controls) const {
    nb::object gate = checked(cls_->tp_alloc(cls_, 0));
    // A new dict per gate, so gates without parameters don't share one.
    nb::object params = parameters.is_valid() && !parameters.is_none() ? nb::borrow(parameters) : nb::dict();
    nb::object label;
    if (name_value.is_valid() && !name_value.is_none())
        label = nb::borrow(name_value);
    else if (std::optional<native::gate_kind> k = find_core_gate_kind(gate_type)) {
        PyObject*& cached = default_names_[size_t(*k)];
        if (!cached) cached = nb::object(gate_type.attr("value"_n)).release().ptr();  // members live forever
        label = nb::borrow(cached);
    } else
        label = nb::str(gate_type);
    PyObject* values[] = {gate_type.ptr(), targets.ptr(), params.ptr(), controls.is_valid() ? controls.ptr() : Py_None,
                          label.ptr()};
    // The allocation zeroed the slots, so there is no old value to release; each slot gets its own
    // reference.
    for (size_t i = 0; i < offsets_.size(); ++i)
        *(PyObject**) ((char*) gate.ptr() + offsets_[i]) = Py_NewRef(values[i]);
    return gate;
}

void append_gate(nb::handle gates, nb::handle gate) {
    // A list subclass may override append, so it is called through Python.
    if (PyList_CheckExact(gates.ptr())) {
        nb::borrow<nb::list>(gates).append(gate);
    } else {
        gates.attr("append"_n)(gate);
    }
}

}  // namespace model
