// model/run_checks.hpp: the size, count and shot checks made before work that allocates or loops.
//
// The same conditions raise the same exception with the same text on every backend and module, so a caller
// sees one error whichever runs, and no library's own failure (a crash, std::bad_alloc, a kill by the
// kernel, a loop that never ends) for a size that can be known in advance.
#pragma once

#include "model/export.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace nb = nanobind;

namespace model MODEL_EXPORT {

/// Bytes this process can still allocate: the smaller of the memory the system reports available and what
/// remains under the address-space limit (RLIMIT_AS), when one is set.
uint64_t available_memory();

/// MemoryError "<subject> <bytes> bytes<purpose>, more than the <available> bytes of memory available" when
/// `count` items of `bytes_per_item` bytes do not fit in available_memory(). `subject` names the request
/// and ends with its verb ("100000000 shots need"); `purpose` starts with a blank (" for their results").
void check_memory(uint64_t count, uint64_t bytes_per_item, const std::string& subject, const char* purpose = "");

/// 2 ** n as Python computes it, for an exponent from the caller (2**n features of n qubits): for an int n
/// past 64, MemoryError "2**<n> needs <bytes> bytes, ..." when the integer would not fit, before it is made.
nb::object power_of_two(nb::handle n);

/// ValueError "<name> must be at most <limit>, got <value>" when value > limit (a stated bound on work that
/// holds little memory but loops `value` times).
void check_at_most(const char* name, int64_t value, int64_t limit);

/// Memory one core gate takes as add_gate makes it (the Gate, its targets list and an int, its slot in the
/// circuit's gate list), for measuring a circuit before it is built.
inline constexpr uint64_t core_gate_bytes = 200;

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

}  // namespace model
