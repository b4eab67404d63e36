// korvane/mitigation/imports.hpp: the Python callables and classes the mitigation modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::mitigation::imports {

inline const pyglue::lazy_import korvane_core_circuit_model_Gate{"korvane.core.circuit_model", "Gate"};

}  // namespace korvane::mitigation::imports
