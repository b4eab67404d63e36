// korvane/embeddings/circuit_writer: appending gates to a core-model circuit through its own add_gate.
//
// The circuit's add_gate is looked up once per writer, so a circuit class that overrides it sees every gate.
// Each gate is one call `add_gate(GateType.<K>, targets=[...])`, rotations with `parameters={"angle": a}`,
// the angle object passed exactly as the caller made it.
#pragma once

#include "native/gates.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace korvane::embeddings {

class circuit_writer {
public:
    explicit circuit_writer(nb::handle circuit);

    void one(native::gate_kind k, nb::handle q);                      ///< H, X, ... on [q]
    void pair(native::gate_kind k, nb::handle a, nb::handle b);       ///< CNOT on [a, b]
    void rotation(native::gate_kind k, nb::handle q, nb::handle angle);
    void rotation(native::gate_kind k, nb::handle q, double angle);

private:
    void call(native::gate_kind k, nb::handle targets, nb::handle angle);
    nb::object add_;
};

/// `circuit_class(n_qubits=n)`.
nb::object new_circuit(nb::handle circuit_class, nb::handle n);

/// int(value) as a loop bound: the value's __index__, OverflowError past 64 bits.
int64_t loop_count(nb::handle value);

}  // namespace korvane::embeddings
