// korvane/backends/sync_simulator.hpp: what the synchronous simulator backends (qsim, Lightning) share.
//
// Run checks, the counting of per-shot samples into bitstring counts and probabilities, the error guard
// around a run, execute_batch, and the operations of the asynchronous backend contract that the simulators
// meet on top of their synchronous shape. Compiled into each simulator module.
#pragma once

#include "pyglue/pyglue.hpp"
#include "native/interrupt.hpp"

#include <cstdint>
#include <optional>

namespace nb = nanobind;

namespace korvane::backends {

/// `circuit.bind_parameters(parameters)` when `parameters` is given and non-empty, else `circuit` itself.
nb::object with_parameters(nb::handle circuit, const std::optional<nb::dict>& parameters);

/// The checks both simulators make before their library sees a circuit, in this order: the qubit count
/// against `get_capabilities().max_qubits` (ValueError) and against memory for a state of
/// `bytes_per_amplitude` bytes per amplitude (MemoryError), the samples of `shots` rows, which a run holds at
/// its peak with `bytes_per_sample` bytes per shot and qubit (MemoryError; a negative `shots` skips it), then
/// every gate (model::check_core_gates). Returns the qubit count.
int64_t check_run(nb::handle self, nb::handle circuit, int64_t shots, uint64_t bytes_per_amplitude,
                  uint64_t bytes_per_sample);

/// An int64 array of `shots` rows and `n` columns of zeros: the samples of a run with nothing to sample.
nb::object no_samples(nb::handle shots, int64_t n);

/// True for a string equal to "Z", the observable both simulators read as Pauli Z on qubit 0.
bool is_z(nb::handle observable);

/// Bitstring counts and probabilities of the rows of a two-dimensional integer array of samples: only rows
/// that occur, in ascending row order, each count divided by `shots` for its probability. A row of 0/1
/// entries is the bitstring of its digits, column 0 leftmost; other entries are written as decimal text.
/// Ctrl-C is polled throughout the counting of 0/1 rows and while the dictionaries are filled. 0/1 rows of
/// up to 20 columns are counted in one bin per bitstring, wider ones a block of rows at a time, so counting
/// holds memory of the outcomes, not of the shots.
struct tally {
    nb::dict counts, probabilities;
};
tally count_rows(nb::handle samples, int64_t shots);

/// The capability record both simulators give: the module's BackendCapabilities of a SIMULATOR with
/// batching, shots and state vectors, no density matrices, every backend-interface gate type (all of which
/// execute_circuit runs), and twelve native core GateType members.
nb::object capabilities(nb::handle module, int max_qubits);

/// The ExecutionResult of a run: samples, counts, probabilities, total_shots and metadata.
nb::object make_result(nb::handle result_type, nb::handle samples, int64_t shots, nb::dict metadata);

/// Runs `body`; when it raises an ordinary exception (Exception and its subclasses), logs
/// "<prefix><error text>" at error level and raises the same exception again. Interrupts and exits pass
/// through unlogged.
template <typename Body>
nb::object guarded(const pyglue::logger& log, const char* prefix, Body&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) log.error(prefix + pyglue::str(e.value()));
        throw;
    } catch (const native::interrupted&) {
        throw;  // Ctrl-C: KeyboardInterrupt is already set
    } catch (...) {
        // A native error becomes its Python exception first, so the log shows the text the caller sees.
        pyglue::set_error_from_current_exception();
        nb::python_error e;
        log.error(prefix + pyglue::str(e.value()));
        throw e;
    }
}

/// Adds `execute_batch(self, circuits, shots=1000, parameters=None)`: self.execute once per (circuit,
/// parameters) pair, in order, stopping at the shorter list; None parameters give None for every circuit.
/// Then the asynchronous contract of QuantumBackend: `initialize` (nothing to do), `execute_circuit`
/// (awaits nothing; runs `execute`), `is_available` (open or closed) and a `close` that runs
/// `close_now(self)` at once and returns an awaitable with nothing left to do, so it works awaited or not.
/// `get_backend_info` stays with each backend.
void add_contract(pyglue::class_builder& cls, void (*close_now)(nb::handle self));

}  // namespace korvane::backends
