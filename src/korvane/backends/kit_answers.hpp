// korvane/backends/kit_answers.hpp: the job answers an IonQ vendor kit's client receives (cirq_ionq_bridge,
// qiskit_ionq_bridge, ionq_device), kept while one operation's calls run, so an answer that lacks a field the
// kit reads, or a histogram that does not fit the job, fails naming the job and the field instead of as the
// kit's KeyError or as outcomes the kit folds into the job's width.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace nb = nanobind;

namespace korvane::backends {

/// Makes a kit's REST client (cirq-ionq's `_IonQClient`, qiskit-ionq's `IonQClient`) report the answers of
/// its job look-up (`lookup`: "get_job", "retrieve_job", called with the job id first) and of `get_results`
/// to the `job_answers` watching the calling thread; without one it answers as before. The two methods are
/// replaced on the instance only, once, holding the client weakly; a value without an instance dictionary
/// or whose methods are not bound methods is left as it is.
void watch_client(nb::handle client, const char* lookup);

/// The last job resource and every results answer a watched client gave during the calls of one operation.
class job_answers {
public:
    job_answers();

    /// `fn` wrapped so that the client answers received while it runs, on whatever thread, are kept here.
    nb::object watching(nb::handle fn) const;

    /// After the watched calls returned: RuntimeError "IonQ job <id>: the service's answer has no field
    /// \"<field>\"" when the last job resource lacks one of `fields` (dotted paths such as "stats.qubits"),
    /// and RuntimeError "IonQ job <id>: histogram outcome \"<key>\" does not fit the job's <n> qubits" when a
    /// histogram key is not a state index below 2**n, n being `qubits`, else (when negative) the resource's
    /// "stats.qubits"; without either, outcomes are not checked.
    void check(std::span<const char* const> fields, int64_t qubits = -1) const;

    /// After a watched call raised `failure`: when it is a KeyError and the last job resource lacks one of
    /// `fields`, raises the missing-field error of `check`, and when it is a ValueError (the kit's int() of a
    /// histogram key) and a key does not fit the job (`qubits` as for `check`), the histogram error of
    /// `check`, either with `failure` as its cause; else returns, and the caller raises `failure` again.
    void raise_for_answer(nb::python_error& failure, std::span<const char* const> fields, int64_t qubits = -1) const;

    struct record;

private:
    std::shared_ptr<record> record_;
};

/// The fields of a job resource that cirq-ionq's `Job.results()` reads.
inline constexpr const char* cirq_job_fields[] = {"id", "status", "backend", "stats.qubits", "metadata.shots"};

}  // namespace korvane::backends
