// pyglue/circuit_writer.hpp: appending gates to a core-model circuit through its own add_gate.
//
// The circuit's add_gate is looked up once per writer, so a circuit class that overrides it sees every gate.
// Each gate is one call `add_gate(GateType.<K>, targets=[...])`, with `parameters={...}` where a gate has
// them: a new list and a new dict per gate unless the caller hands over its own, the angle object passed
// exactly as the caller made it. The result of add_gate is dropped; its errors propagate.
#pragma once

#include "pyglue/export.hpp"

#include "native/gates.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

class circuit_writer {
public:
    explicit circuit_writer(nb::handle circuit);

    void one(native::gate_kind k, nb::handle q);                 ///< H, X, ... on [q]
    void pair(native::gate_kind k, nb::handle a, nb::handle b);  ///< CNOT on [a, b]
    void triple(native::gate_kind k, nb::handle a, nb::handle b, nb::handle c);  ///< CCX on [a, b, c]
    void rotation(native::gate_kind k, nb::handle q, nb::handle angle);      ///< parameters={"angle": angle}
    void rotation(native::gate_kind k, nb::handle q, double angle);
    /// add_gate(gate_type, targets=targets) or, when `parameters` is valid, with parameters=parameters: the
    /// objects themselves, not copies.
    void add(nb::handle gate_type, nb::handle targets, nb::handle parameters = nb::handle());

private:
    nb::object add_;
};

/// `circuit_class(n_qubits=n)`.
nb::object new_circuit(nb::handle circuit_class, nb::handle n);

}  // namespace pyglue
