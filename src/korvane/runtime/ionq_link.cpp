// korvane.runtime.ionq_link: IonQServiceClientAdapter, the async executor's client over an IonQ hardware
// backend object.
//
// Invariants:
// - A job is one asyncio task (made with asyncio.create_task, read from the module at each use) that awaits
//   the backend's execute_circuit for each circuit of the batch, in order and one at a time; the method is
//   looked up on the backend for every circuit.
// - A job is "running" until its task ends, then "completed" with the list of results, or "failed" when a
//   circuit raised or the job was cancelled. Reporting a failure retrieves the task's exception, so asyncio
//   never warns that it went unseen.
#include "korvane/runtime/job_table.hpp"

#include "pyglue/pyglue.hpp"

#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace runtime = korvane::runtime;

namespace {

pyglue::kept<> asyncio, service_client;  // set at import

pyglue::task run_job(nb::object backend, nb::list circuits) {
    nb::list results;
    for (nb::handle circuit : circuits)
        results.append(co_await pyglue::await(backend.attr("execute_circuit"_n)(circuit)));
    co_return results;
}

void adapter_init(nb::handle self, nb::object backend) {
    self.attr("backend"_n) = backend;
    runtime::init_jobs(self);
}

pyglue::task submit_batch(nb::object self, nb::object circuits) {
    nb::object run = run_job(self.attr("backend"_n), nb::list(circuits));
    nb::object job = asyncio.handle().attr("create_task"_n)(run);
    co_return runtime::add_job(self, "ionq-hardware", job);
}

enum class job_state : uint8_t { running, completed, failed };

/// The state of a job's task; a finished job's end is recorded.
job_state state_of(nb::handle self, nb::handle job_id, nb::handle task) {
    if (!pyglue::to_bool(task.attr("done"_n)())) return job_state::running;
    runtime::job_ended(self, job_id);
    if (pyglue::to_bool(task.attr("cancelled"_n)())) return job_state::failed;
    return task.attr("exception"_n)().is_none() ? job_state::completed : job_state::failed;
}

pyglue::task get_status(nb::object self, nb::object job_id) {
    constexpr const char* text[] = {"running", "completed", "failed"};
    co_return nb::str(text[size_t(state_of(self, job_id, runtime::job_payload(self, job_id)))]);
}

pyglue::task get_results(nb::object self, nb::object job_id) {
    nb::object task = runtime::job_payload(self, job_id);
    if (state_of(self, job_id, task) == job_state::running)
        pyglue::raise(PyExc_RuntimeError, "Job " + pyglue::str(job_id) + " is still running");
    if (pyglue::to_bool(task.attr("cancelled"_n)()))
        pyglue::raise(PyExc_RuntimeError, "Job " + pyglue::str(job_id) + " was cancelled");
    co_return nb::list(task.attr("result"_n)());  // raises what a circuit raised
}

pyglue::task cancel_job(nb::object self, nb::object job_id) {
    runtime::job_payload(self, job_id).attr("cancel"_n)();
    runtime::job_ended(self, job_id);
    co_return nb::none();
}

void define_adapter(nb::module_& m) {
    pyglue::class_builder(m, "IonQServiceClientAdapter")
        .doc(
            "Async executor client over an IonQ hardware backend\n\n"
            "A job is one asyncio task awaiting the backend's execute_circuit for each circuit in order; it is\n"
            "\"running\" until the task ends, then \"completed\" or \"failed\". cancel_job cancels the task.")
        .def("__init__", {"self", "backend"}, adapter_init)
        .def("submit_batch", {"self", "circuits"}, submit_batch,
             "Start a job running the circuits one after another on the backend; returns its job id")
        .def("get_status", {"self", "job_id"}, get_status, "\"running\", \"completed\" or \"failed\"")
        .def("get_results", {"self", "job_id"}, get_results,
             "The backend's results, one per circuit in order; raises the error of a failed job")
        .def("cancel_job", {"self", "job_id"}, cancel_job, "Cancel the job's task")
        .finish({service_client.handle()});
}

}  // namespace

NB_MODULE(ionq_link, m) {
    m.doc() = "Async executor client over an IonQ hardware backend";
    asyncio = pyglue::import("asyncio");
    service_client = pyglue::import("korvane.runtime.service_client").attr("ServiceClient"_n);
    define_adapter(m);
}
