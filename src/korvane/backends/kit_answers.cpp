// korvane/backends/kit_answers.cpp: see kit_answers.hpp.
#include "korvane/backends/kit_answers.hpp"
#include "imports.hpp"

#include <string>
#include <string_view>
#include <vector>

using namespace pyglue::literals;
namespace imports = korvane::backends::imports;

namespace korvane::backends {

struct job_answers::record {
    nb::object job_id;                ///< the id the last job look-up asked for
    nb::object job;                   ///< its answer
    std::vector<nb::object> results;  ///< every results answer, in order
};

namespace {

// The record the calls on this thread report to; set by `watching` for the length of one call.
thread_local job_answers::record* watched = nullptr;

// `method` of the client, replaced on the instance by a function that calls the class's own function and
// reports the answer to `keep`. The client is held weakly: its own dictionary holds the replacement, whose
// captures the collector cannot see, so a strong reference would keep it alive for good.
template <typename Keep>
void report_through(nb::handle client, const char* method, nb::object function, Keep keep) {
    nb::object owner = imports::weakref_ref(client);
    client.attr(method) = pyglue::function(
        method, {"*args", "**kwargs"}, [owner, function, keep](nb::tuple args, nb::dict kwargs) -> nb::object {
            nb::list call_args;
            call_args.append(owner());
            for (nb::handle a : args) call_args.append(a);
            nb::object answer = pyglue::apply(function, nb::tuple(call_args), kwargs);
            if (watched) keep(*watched, args, kwargs, answer);
            return answer;
        });
}

// The class function behind the client's bound `method`; null when it is not one.
nb::object class_function(nb::handle client, const char* method) {
    nb::object bound = pyglue::find_attr(client, nb::str(method));
    return bound.is_valid() ? pyglue::find_attr(bound, "__func__"_n) : nb::object();
}

// The value at a dotted path of nested dicts; null when a step is missing.
nb::object field_at(nb::handle resource, std::string_view path) {
    nb::object at = nb::borrow(resource);
    while (at.is_valid()) {
        const size_t dot = path.find('.');
        const std::string_view step = path.substr(0, dot);
        at = PyDict_Check(at.ptr()) ? pyglue::find_item(at, nb::str(step.data(), step.size())) : nb::object();
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    return at;
}

// "IonQ job <id>: " with the id asked for, else the one the answer holds.
std::string job_prefix(const job_answers::record& r) {
    nb::object id = r.job_id;
    if ((!id.is_valid() || id.is_none()) && r.job.is_valid()) id = field_at(r.job, "id");
    return "IonQ job " + (id.is_valid() && !id.is_none() ? pyglue::str(id) : std::string("<unknown id>")) + ": ";
}

// The first of `fields` the last job resource lacks; null when it has them all (or nothing was looked up).
const char* missing_field(const job_answers::record& r, std::span<const char* const> fields) {
    if (!r.job.is_valid()) return nullptr;
    for (const char* f : fields)
        if (!field_at(r.job, f).is_valid()) return f;
    return nullptr;
}

std::string missing_text(const job_answers::record& r, const char* field) {
    return job_prefix(r) + "the service's answer has no field \"" + field + "\"";
}

// True when `key` is the decimal text of a state index below 2**qubits.
bool fits(nb::handle key, int64_t qubits) {
    if (!PyUnicode_Check(key.ptr())) return false;
    const std::string_view text = pyglue::utf8(key);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    nb::object index = nb::int_(key);
    return pyglue::to_int(index.attr("bit_length"_n)(), "bit_length") <= qubits;
}

// Each histogram of a results answer: the answer itself, or the values of a batch keyed by job.
std::vector<nb::object> histograms(nb::handle answer) {
    std::vector<nb::object> out;
    if (PyList_Check(answer.ptr())) {
        for (nb::handle h : answer) out.push_back(nb::borrow(h));
        return out;
    }
    if (!PyDict_Check(answer.ptr())) return out;
    bool batch = nb::len(answer) > 0;
    for (auto [key, value] : nb::borrow<nb::dict>(answer)) batch = batch && PyDict_Check(value.ptr());
    if (!batch) return {nb::borrow(answer)};
    for (auto [key, value] : nb::borrow<nb::dict>(answer)) out.push_back(nb::borrow(value));
    return out;
}

// The histogram error of `check` for the first key of a results answer that is not a state index of the job's
// qubits (`qubits`, else when negative the resource's "stats.qubits"); empty when all fit or the count is unknown.
std::string outcome_fault(const job_answers::record& r, int64_t qubits) {
    if (qubits < 0 && r.job.is_valid()) {
        nb::object count = field_at(r.job, "stats.qubits");
        if (count.is_valid() && PyLong_Check(count.ptr())) qubits = pyglue::to_int(count, "qubits");
    }
    if (qubits < 0) return {};
    for (const nb::object& answer : r.results)
        for (const nb::object& histogram : histograms(answer)) {
            if (!PyDict_Check(histogram.ptr())) continue;
            for (auto [key, value] : nb::borrow<nb::dict>(histogram))
                if (!fits(key, qubits))
                    return job_prefix(r) + "histogram outcome \"" + pyglue::str(key) + "\"" +
                           " does not fit the job's " + std::to_string(qubits) + " qubits";
        }
    return {};
}

}  // namespace

void watch_client(nb::handle client, const char* lookup) {
    nb::object own = pyglue::find_attr(client, "__dict__"_n);
    if (!own.is_valid() || !PyDict_Check(own.ptr()) || pyglue::find_item(own, nb::str("get_results")).is_valid())
        return;
    nb::object look_up = class_function(client, lookup), get_results = class_function(client, "get_results");
    if (!look_up.is_valid() || !get_results.is_valid()) return;
    report_through(
        client, lookup, look_up, [](job_answers::record& r, nb::tuple args, nb::dict kwargs, nb::handle answer) {
            nb::object id = nb::len(args) ? nb::object(args[0]) : pyglue::find_item(kwargs, nb::str("job_id"));
            r.job_id = id.is_valid() ? id : nb::none();
            r.job = nb::borrow(answer);
        });
    report_through(client, "get_results", get_results,
                   [](job_answers::record& r, nb::tuple, nb::dict, nb::handle answer) {
                       r.results.push_back(nb::borrow(answer));
                   });
}

job_answers::job_answers() : record_(std::make_shared<record>()) {}

nb::object job_answers::watching(nb::handle fn) const {
    return pyglue::function("watched_kit_call", {"*args", "**kwargs"},
                            [r = record_, fn = nb::borrow(fn)](nb::tuple args, nb::dict kwargs) -> nb::object {
                                record* outer = watched;
                                watched = r.get();
                                try {
                                    nb::object out = pyglue::apply(fn, args, kwargs);
                                    watched = outer;
                                    return out;
                                } catch (...) {
                                    watched = outer;
                                    throw;
                                }
                            });
}

void job_answers::check(std::span<const char* const> fields, int64_t qubits) const {
    const record& r = *record_;
    if (const char* field = missing_field(r, fields)) pyglue::raise(PyExc_RuntimeError, missing_text(r, field));
    if (std::string fault = outcome_fault(r, qubits); !fault.empty()) pyglue::raise(PyExc_RuntimeError, fault);
}

void job_answers::raise_for_answer(nb::python_error& failure, std::span<const char* const> fields,
                                   int64_t qubits) const {
    std::string fault;
    if (failure.matches(PyExc_KeyError)) {
        if (const char* field = missing_field(*record_, fields)) fault = missing_text(*record_, field);
    } else if (failure.matches(PyExc_ValueError)) {
        fault = outcome_fault(*record_, qubits);  // the kits read outcomes with int()
    }
    if (!fault.empty()) nb::raise_from(failure, PyExc_RuntimeError, "%s", fault.c_str());
}

}  // namespace korvane::backends
