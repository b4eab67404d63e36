// korvane/runtime/job_table.cpp: the jobs a runtime client has accepted.
#include "korvane/runtime/job_table.hpp"

#include "pyglue/pyglue.hpp"
#include "imports.hpp"

#include <string>

using namespace pyglue::literals;

namespace imports = korvane::runtime::imports;

namespace korvane::runtime {

namespace {

/// The [payload, ended] entry of `job_id`.
nb::list entry_of(nb::handle client, nb::handle job_id) {
    nb::object jobs = client.attr("_jobs"_n);
    // A `_jobs` that is not a dict, a missing id and a malformed entry all end in the same
    // ValueError.
    nb::object entry = PyDict_Check(jobs.ptr()) ? pyglue::find_item(jobs, job_id) : nb::object();
    if (!entry.is_valid() || !PyList_CheckExact(entry.ptr()) || nb::len(entry) != 2)
        pyglue::raise(PyExc_ValueError, "Unknown job id: " + pyglue::repr(job_id));
    // This is the stored list itself, not a copy, so job_ended's write to slot 1 shows in `_jobs`.
    return nb::borrow<nb::list>(entry);
}

}  // namespace

void init_jobs(nb::handle client) {
    client.attr("_jobs"_n) = nb::dict();
    client.attr("_ended"_n) = imports::collections_deque();
    client.attr("_next_job"_n) = nb::int_(0);
}

nb::str add_job(nb::handle client, const char* prefix, nb::handle payload) {
    nb::object n = client.attr("_next_job"_n);
    // Advanced before the entry is stored, so a failure further down skips a number instead of
    // reusing it. All prefixes share the counter: "a-0" is followed by "b-1".
    client.attr("_next_job"_n) = n + nb::int_(1);
    nb::str job_id((std::string(prefix) + "-" + pyglue::str(n)).c_str());
    nb::list entry;
    entry.append(payload);
    entry.append(nb::bool_(false));
    client.attr("_jobs"_n)[job_id] = entry;
    return job_id;
}

nb::object job_payload(nb::handle client, nb::handle job_id) { return entry_of(client, job_id)[0]; }

void job_ended(nb::handle client, nb::handle job_id) {
    nb::list entry = entry_of(client, job_id);
    // A repeated report stops here, so an id enters `_ended` once and cannot push out other jobs
    // early.
    if (pyglue::to_bool(entry[1])) return;
    entry[1] = nb::bool_(true);
    nb::object ended = client.attr("_ended"_n);
    ended.attr("append"_n)(job_id);
    // Each call appends one id, so removing one is enough: the 1025th end forgets the first and
    // leaves 1024.
    if (nb::len(ended) > kept_after_end) {
        nb::object oldest = ended.attr("popleft"_n)();
        // The None default tolerates an id already gone from `_jobs`.
        client.attr("_jobs"_n).attr("pop"_n)(oldest, nb::none());
    }
}

}  // namespace korvane::runtime
