// The blocking __call__ of the quantum core layers, compiled into each layer module that has one.
#pragma once

#include "pyglue/pyglue.hpp"

namespace korvane::quantum_core {

/// Runs `self.call_async(inputs, training)` to completion on the calling thread's event loop and returns
/// its result. Inside a running loop it raises RuntimeError and creates nothing; a thread without a loop
/// (or whose loop is closed) gets a new one, installed as its current loop and never closed.
nb::object run_call_async(nb::handle self, nb::handle inputs, bool training);

}  // namespace korvane::quantum_core
