// model/circuit_writer.hpp: appending gates to a core-model circuit through its own add_gate.
//
// The circuit's add_gate is looked up once per writer, so a circuit class that overrides it sees every gate.
// Each gate is one call `add_gate(GateType.<K>, targets=[...])`, with `parameters={...}` where a gate has
// them and `controls=...` where the caller gives controls: a new list and a new dict per gate unless the
// caller hands over its own, the angle object passed exactly as the caller made it. The result of add_gate
// is dropped; its errors propagate.
//
// Direct path: while the circuit is an exact UnifiedCircuit and the add_gate found is the model's own
// function bound to it, a gate that add_gate would plainly accept (a core GateType member, an exact list of
// exact ints within `circuit.n_qubits`, parameters None or an exact dict whose "angle" and "phi" are real
// numbers or None, controls absent or an exact list of exact ints within `circuit.n_qubits`, `circuit.gates`
// an exact list) is made natively (model::gate_maker) and appended to
// `circuit.gates` without a Python call: the same Gate, with the same objects in its slots, that add_gate
// would append. `n_qubits` and `gates` are read at every gate, as add_gate reads them; anything else goes
// through add_gate itself, with its checks, registrations and errors.
//
// A writer is how native code fills a circuit with many gates, so the cyclic garbage collector is paused
// while one lives (pyglue::gc_pause): the gates form no cycles, and each collection would walk every gate
// made so far. Gates a producer makes itself go in through `append`.
#pragma once

#include "model/export.hpp"
#include "pyglue/support.hpp"

#include "native/gates.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace nb = nanobind;

namespace model MODEL_EXPORT {

class circuit_writer {
public:
    explicit circuit_writer(nb::handle circuit);

    /// Whether gates go the direct path (the circuit and its add_gate are the model's own).
    bool direct() const { return direct_; }

    void one(native::gate_kind k, nb::handle q);                                 ///< H, X, ... on [q]
    void pair(native::gate_kind k, nb::handle a, nb::handle b);                  ///< CNOT on [a, b]
    void triple(native::gate_kind k, nb::handle a, nb::handle b, nb::handle c);  ///< CCX on [a, b, c]
    void rotation(native::gate_kind k, nb::handle q, nb::handle angle);          ///< parameters={"angle": angle}
    void rotation(native::gate_kind k, nb::handle q, double angle);
    /// add_gate(gate_type, targets=targets) or, when `parameters` is valid, with parameters=parameters, and
    /// when `controls` is valid and not None, with controls=controls: the objects themselves, not copies.
    void add(nb::handle gate_type, nb::handle targets, nb::handle parameters = nb::handle(),
             nb::handle controls = nb::handle());
    /// Appends a gate as it is to `circuit.gates` (read at the first append) with the list's own append.
    void append(nb::handle gate);

private:
    bool append_directly(nb::handle gate_type, nb::handle targets, nb::handle parameters, bool plain_parameters,
                         nb::handle controls = nb::handle());
    /// Whether every entry of the exact list `qubits` is an exact int in [0, width).
    static bool qubits_within(nb::handle qubits, long long width);
    void call(nb::handle gate_type, nb::handle targets, nb::handle parameters, nb::handle controls = nb::handle());
    /// The circuit's attribute, or a null object when it cannot be read.
    nb::object attribute(const pyglue::name& attribute);
    bool class_unchanged();

    pyglue::gc_pause bulk_;  // first: the pause covers everything the writer holds
    nb::object circuit_, add_, gates_;
    bool direct_ = false;
    bool plain_ = false;                // the instance dict alone holds the circuit's attributes
    unsigned int version_ = 0;          // the class's version tag when they were found so
    PyObject* width_object_ = nullptr;  // the n_qubits object last converted (held by width_holder_)
    nb::object width_holder_;
    long long width_ = 0;
};

/// `circuit_class(n_qubits=n)`.
nb::object new_circuit(nb::handle circuit_class, nb::handle n);

}  // namespace model
