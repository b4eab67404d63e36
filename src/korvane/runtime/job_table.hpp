// korvane/runtime/job_table: the jobs a runtime client has accepted, shared by the service clients and the
// IonQ link.
//
// A client keeps its jobs in its `_jobs` dict, job id -> [payload, ended]: the payload is the job's results
// (or its task), `ended` whether the caller has been told that the job finished. A job that is known to have
// ended stays answerable (results may be asked for again) until `kept_after_end` later jobs have ended too;
// then it is forgotten, so a long-lived client does not keep every result it ever made. A job whose end
// nobody has seen is never forgotten.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace nb = nanobind;

namespace korvane::runtime {

inline constexpr size_t kept_after_end = 1024;

/// Sets up the job table of `client`: `_jobs`, `_ended` (ids in the order their ends were reported) and
/// `_next_job`.
void init_jobs(nb::handle client);

/// Registers `payload` under the next job id "<prefix>-<n>" and returns the id.
nb::str add_job(nb::handle client, const char* prefix, nb::handle payload);

/// The payload of `job_id`; ValueError "Unknown job id: <repr>" for an id the client does not hold.
nb::object job_payload(nb::handle client, nb::handle job_id);

/// Records, once per job, that the end of `job_id` was reported; forgets the oldest such job beyond
/// `kept_after_end`.
void job_ended(nb::handle client, nb::handle job_id);

}  // namespace korvane::runtime
