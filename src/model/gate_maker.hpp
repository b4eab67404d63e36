// model/gate_maker.hpp: core-model Gate objects made natively, and appended to a circuit's gate list.
//
// Everything here runs with the GIL held.
#pragma once

#include "model/export.hpp"

#include "native/gates.hpp"

#include <nanobind/nanobind.h>

#include <array>

namespace nb = nanobind;

namespace model MODEL_EXPORT {

/// Makes core-model Gate objects without a Python call, as `Gate(gate_type, targets=..., parameters=...,
/// controls=..., name=...)` makes them: the given objects stored in the gate's slots, an empty parameters
/// dict, no controls (None) and the type's default name (its member value) when none is given. Bind it once to
/// korvane.core's Gate class; `usable()` tells whether the class's `__init__` is still the model's own (a patched one
/// is called instead).
class gate_maker {
public:
    void bind(nb::handle gate_class);
    bool usable() const;
    /// A new gate; `parameters`, `name` and `controls` may be null for the defaults.
    nb::object operator()(nb::handle gate_type, nb::handle targets, nb::handle parameters = {}, nb::handle name = {},
                          nb::handle controls = {}) const;

private:
    PyTypeObject* cls_ = nullptr;
    PyObject* init_ = nullptr;
    std::array<Py_ssize_t, 5> offsets_{};  // gate_type, targets, parameters, controls, name
    mutable std::array<PyObject*, native::gate_kind_count> default_names_{};  // member values, read once
};

/// Appends `gate` to a circuit's gate list: the list's own append (nb::list::append for an exact list).
void append_gate(nb::handle gates, nb::handle gate);

}  // namespace model
