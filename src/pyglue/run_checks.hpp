// pyglue/run_checks.hpp: the size and shot checks every backend makes before its library allocates.
//
// The same conditions raise the same exception with the same text on every backend, so a caller sees one
// error whichever backend it runs on, and no library's own failure (a crash, std::bad_alloc, a kill by the
// kernel) for a size that can be known in advance.
#pragma once

#include "pyglue/export.hpp"

#include <cstdint>

namespace pyglue PYGLUE_EXPORT {

/// Bytes this process can still allocate: the smaller of the memory the system reports available and what
/// remains under the address-space limit (RLIMIT_AS), when one is set.
uint64_t available_memory();

/// ValueError "Circuit has <n> qubits, more than the <max_qubits> this backend supports" when n > max_qubits.
void check_qubit_limit(int64_t n_qubits, int64_t max_qubits);

/// MemoryError "A state of <n> qubits needs <bytes> bytes, more than the <available> bytes of memory
/// available" when 2**n_qubits amplitudes of `bytes_per_amplitude` bytes do not fit.
void check_state_memory(int64_t n_qubits, uint64_t bytes_per_amplitude);

/// ValueError "shots must be non-negative, got <shots>" for a negative count.
void check_shots(int64_t shots);

/// MemoryError "<shots> shots need <bytes> bytes for their results, more than the <available> bytes of memory
/// available" when `rows` result rows of `bytes_per_row` bytes each do not fit.
void check_result_memory(int64_t shots, uint64_t rows, uint64_t bytes_per_row);

/// The engine's interrupt check, installed when the runtime loads: takes the GIL and runs the interpreter's
/// pending signal handlers; true when one raised. A KeyboardInterrupt they raise stays set, and the loop
/// throws native::interrupted, which set_error_from_current_exception leaves as it is.
bool python_signal_raised();

}  // namespace pyglue
