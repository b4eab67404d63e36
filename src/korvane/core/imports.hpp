// korvane/core/imports.hpp: the Python callables and classes the core modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::core::imports {

inline const pyglue::lazy_import copy_copy{"copy", "copy"};
inline const pyglue::lazy_import copy_deepcopy{"copy", "deepcopy"};
inline const pyglue::lazy_import json_loads{"json", "loads"};
inline const pyglue::lazy_import qiskit_circuit_AnnotatedOperation{"qiskit.circuit", "AnnotatedOperation"};
inline const pyglue::lazy_import qiskit_circuit_ControlModifier{"qiskit.circuit", "ControlModifier"};
inline const pyglue::lazy_import qiskit_circuit_ControlledGate{"qiskit.circuit", "ControlledGate"};
inline const pyglue::lazy_import sympy_Symbol{"sympy", "Symbol"};

}  // namespace korvane::core::imports
