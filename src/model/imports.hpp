// model/imports.hpp: the Python classes and callables the model units import, each resolved on first use and
// kept for the life of the process (one table for the library; included by its units, never by a module).
#pragma once

#include "pyglue/support.hpp"

namespace model::imports {

inline const pyglue::lazy_import backend_protocol_gate_type{"korvane.backends.backend_protocol", "GateType"};
inline const pyglue::lazy_import backend_protocol_quantum_circuit{"korvane.backends.backend_protocol",
                                                                  "QuantumCircuit"};
inline const pyglue::lazy_import circuit_model_gate{"korvane.core.circuit_model", "Gate"};
inline const pyglue::lazy_import circuit_model_gate_type{"korvane.core.circuit_model", "GateType"};
inline const pyglue::lazy_import circuit_model_unified_circuit{"korvane.core.circuit_model", "UnifiedCircuit"};
inline const pyglue::lazy_import np_abs{"numpy", "abs"};
inline const pyglue::lazy_import np_mean{"numpy", "mean"};
inline const pyglue::lazy_import np_stack{"numpy", "stack"};
inline const pyglue::lazy_import np_std{"numpy", "std"};

}  // namespace model::imports
