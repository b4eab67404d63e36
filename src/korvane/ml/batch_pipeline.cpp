// korvane.ml.batch_pipeline: the plain circuit batch manager the batch SPSA estimators submit through.
//
// Invariants:
// - `execute_batch` takes exactly a list; [] is answered with a new [] without touching the backend.
// - Otherwise every circuit runs as `await backend.execute_circuit(circuit, shots=shots)`, all gathered on
//   the caller's loop, results in submission order; with `max_concurrency` set, a semaphore made per call
//   bounds how many are in flight.
// - `backend` and `max_concurrency` are read at each call; the `asyncio` names are resolved once.
#include "korvane/ml/imports.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

std::optional<int64_t> checked_limit(std::optional<int64_t> limit) {
    if (limit && *limit < 1)
        pyglue::raise(PyExc_ValueError, "max_concurrency must be a positive integer, got " + std::to_string(*limit));
    return limit;
}

void manager_init(nb::handle self, nb::handle backend, std::optional<int64_t> max_concurrency) {
    self.attr("backend"_n) = backend;
    self.attr("max_concurrency"_n) =
        max_concurrency ? nb::object(nb::int_(*checked_limit(max_concurrency))) : nb::none();
}

pyglue::task bounded_run(nb::object gate, nb::object execute, nb::object circuit, nb::object shots) {
    co_await pyglue::await(gate.attr("acquire"_n)());
    nb::object result;
    try {
        result = co_await pyglue::await(execute(circuit, nb::arg("shots") = shots));
    } catch (...) {
        gate.attr("release"_n)();
        throw;
    }
    gate.attr("release"_n)();
    co_return result;
}

pyglue::task execute_batch(nb::object self, nb::list circuits, nb::int_ shots, bool wait_for_results) {
    if (nb::len(circuits) == 0) co_return nb::list();
    nb::object execute = self.attr("backend"_n).attr("execute_circuit"_n);
    nb::object limit = self.attr("max_concurrency"_n);
    nb::object gate =
        limit.is_none()
            ? nb::object()
            : imports::asyncio_semaphore(nb::int_(*checked_limit(pyglue::to_int(limit, "max_concurrency"))));
    nb::list runs;
    for (nb::handle circuit : circuits) {
        nb::object c = nb::borrow(circuit);
        runs.append(gate.is_valid() ? nb::object(bounded_run(gate, execute, c, shots))
                                    : execute(c, nb::arg("shots") = shots));
    }
    if (!wait_for_results) {
        nb::list tasks;
        for (nb::handle r : runs) tasks.append(imports::asyncio_ensure_future(r));
        co_return tasks;
    }
    co_return co_await pyglue::await(imports::asyncio_gather(*nb::tuple(runs)));
}

void define_manager(nb::module_& m) {
    pyglue::class_builder cls(m, "CircuitBatchManager");
    cls.doc(
           "Runs a list of circuits on one backend, gathered on the caller's event loop.\n\n"
           "max_concurrency bounds the executions in flight (None: no bound).")
        .def("__init__", {"self", "backend", {"max_concurrency", nb::none()}}, manager_init)
        .def("execute_batch", {"self", "circuits", {"shots", nb::int_(1000)}, {"wait_for_results", nb::bool_(true)}},
             execute_batch,
             "One result per circuit, in order; with wait_for_results false, the list of scheduled tasks.");
    cls.finish();
}

}  // namespace

NB_MODULE(batch_pipeline, m) {
    m.doc() = "The plain circuit batch manager: CircuitBatchManager.";
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
    define_manager(m);
}
