// korvane.ml.ionq_parallel_submitter: IonQConcurrentClient, a client of IonQ's REST jobs interface that
// submits, polls and cancels whole batches of IonQ JSON circuits over one pooled aiohttp session.
//
// Invariants:
// - The wire mapping (addresses, the body's member order "target", "shots", "name", "input", the bearer
//   header, the response members "id", "status", "data", "execution_time" and "failure") lives only in
//   `_submit_single`, `_get_job_status`, `_get_job_result` and `_cancel_single_job` and the session headers.
// - Every coroutine runs on the caller's event loop; nothing here starts a thread or takes a lock. The
//   batch operations reach the per-job operations through attribute lookup on the client, so subclasses
//   and patches take effect; `time.time`, `asyncio.sleep` and `asyncio.gather` are read from their modules
//   at each use.
// - A job id goes into a request path only as one safe segment; anything else is a ValueError raised
//   inside the request step, so it is handled as that request's failure.
// - The API key is read only into the session's Authorization header; no text this module composes holds it.
// - A gathered child that ended in CancelledError (or another BaseException that is not an Exception) is
//   re-raised, never taken as a job id or a record.
// - No wait outlasts the client's time-out: a request that times out says which request and after how long,
//   and a Retry-After longer than the time-out fails the submission at once instead of being waited for.
#include "korvane/ml/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

namespace imports = korvane::ml::imports;

constexpr const char* module_name = "korvane.ml.ionq_parallel_submitter";
// IonQ's REST API endpoint with the version path; request paths are appended to it.
constexpr const char* default_base_url = "https://api.ionq.co/v0.4";
constexpr const char* placeholder_key = "your-ionq-api-key";
// The longest pause a Retry-After answer may ask for.
constexpr double max_retry_after_s = 600.0;

const pyglue::logger logger(module_name);
pyglue::module_ref this_module;
pyglue::kept<> aiohttp, asyncio;

// ---------------------------------------------------------------- small helpers

nb::object sleep_for(nb::handle seconds) { return asyncio.handle().attr("sleep"_n)(seconds); }

/// asyncio.gather(*coros, return_exceptions=True)
nb::object gather_all(nb::handle coros) {
    nb::object args = pyglue::tuple_of(coros);
    nb::dict kwargs;
    kwargs["return_exceptions"] = true;
    return pyglue::apply(nb::object(asyncio.handle().attr("gather"_n)), args, kwargs);
}

/// Closes coroutines made for a gather that will not run (so none warns that it was never awaited).
void close_all(nb::handle coros) {
    for (nb::handle c : coros) {
        try {
            c.attr("close"_n)();
        } catch (nb::python_error&) {
        }
    }
}

/// Makes one coroutine per item with `make`; on an error closes those already made and lets it propagate.
template <typename F>
nb::list coroutines_for(nb::handle items, F&& make) {
    nb::list coros;
    try {
        Py_ssize_t i = 0;
        for (nb::handle item : items) coros.append(make(item, i++));
    } catch (...) {
        close_all(coros);
        throw;
    }
    return coros;
}

bool is_exception(nb::handle outcome) { return nb::isinstance(outcome, PyExc_Exception); }

/// Re-raises the first outcome of a gather that is a BaseException but not an Exception (a cancelled child).
void reraise_cancellation(nb::handle outcomes) {
    for (nb::handle o : outcomes)
        if (PyExceptionInstance_Check(o.ptr()) && !is_exception(o)) pyglue::raise_exception(o);
}

/// True when `id` can stand as exactly one path segment: unreserved characters only, not "." or "..".
bool safe_segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '~' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void check_job_id(const std::string& id) {
    if (!safe_segment(id)) {
        std::string shown = pyglue::repr(nb::str(id.data(), id.size()));
        if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
        pyglue::raise(PyExc_ValueError, "Job id is not a single safe path segment: " + shown);
    }
}

std::string base_url_of(nb::handle self) { return pyglue::to_string(self.attr("base_url"_n), "base_url"); }

nb::str job_url(nb::handle self, const std::string& job_id) {
    check_job_id(job_id);
    std::string url = base_url_of(self) + "/jobs/" + job_id;
    return nb::str(url.data(), url.size());
}

bool is_response_error(nb::handle error) {
    return nb::isinstance(error, aiohttp.handle().attr("ClientResponseError"_n));
}

/// aiohttp's response errors carry the request's headers (the Authorization header among them) and show
/// them in their repr: replace that header's value before the error leaves the client.
void redact_request_headers(nb::handle error) {
    if (!is_response_error(error)) return;
    nb::object info = pyglue::find_attr(error, nb::str("request_info"));
    if (!info.is_valid() || info.is_none()) return;
    nb::object headers = imports::multidict_ci_multi_dict(info.attr("headers"_n));
    if (!pyglue::contains(headers, nb::str("Authorization"))) return;
    headers["Authorization"] = "Bearer <redacted>";
    nb::object safe = aiohttp.handle().attr("RequestInfo"_n)(info.attr("url"_n), info.attr("method"_n),
                                                             imports::multidict_ci_multi_dict_proxy(headers),
                                                             info.attr("real_url"_n));
    error.attr("request_info"_n) = safe;
    nb::list args = pyglue::list_of(nb::object(error.attr("args"_n)));
    for (size_t i = 0; i < nb::len(args); ++i)
        if (nb::object(args[i]).is(info)) args[i] = safe;
    error.attr("args"_n) = nb::tuple(args);
}

/// The client's total time-out in seconds (its ClientTimeout's `total`), if it has one.
std::optional<double> total_timeout(nb::handle self) {
    nb::object total = pyglue::find_attr(self.attr("timeout"_n), nb::str("total"));
    if (!total.is_valid() || total.is_none() || !pyglue::is_real_number(total)) return {};
    const double seconds = pyglue::to_float(total);
    if (!(seconds > 0.0)) return {};
    return seconds;
}

/// A time-out error (aiohttp's leave the text empty) replaced by one of the same type that names the request
/// and the time it waited; the original is its cause.
[[noreturn]] void raise_timed_out(nb::handle self, nb::handle error, nb::handle method, nb::handle url,
                                  std::chrono::steady_clock::time_point start) {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string text = pyglue::str(nb::object(nb::borrow(method).attr("upper"_n)())) + " " + pyglue::str(url) +
                       " timed out after " + pyglue::format_float(waited, ".1f") + " s";
    if (std::optional<double> total = total_timeout(self))
        text += " (the client's time-out is " + pyglue::float_repr(*total) + " s)";
    nb::str message(text.data(), text.size());
    nb::object replacement;
    try {
        replacement = nb::borrow((PyObject*) Py_TYPE(error.ptr()))(message);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        replacement = nb::borrow(PyExc_TimeoutError)(message);
    }
    pyglue::raise_from(replacement, error);
}

bool is_timeout(const nb::python_error& e) { return e.matches(PyExc_TimeoutError); }

/// One request on the client's session as found: raise_for_status first, then (when `read_body`) the whole
/// body decoded as JSON. The response is released on every path, cancellation included.
pyglue::task request(nb::object self, nb::object method, nb::str url, nb::object json_body, bool read_body) {
    const auto start = std::chrono::steady_clock::now();
    nb::object session = self.attr("session"_n);
    nb::object opener = session.attr(method);
    nb::object pending = json_body.is_valid() && !json_body.is_none() ? opener(url, "json"_a = json_body) : opener(url);
    nb::object response;
    try {
        response = co_await pyglue::await(pending);
    } catch (nb::python_error& e) {
        if (!is_timeout(e)) throw;
        raise_timed_out(self, e.value(), method, url, start);
    }
    nb::object data = nb::none();
    std::optional<nb::python_error> failure;
    try {
        response.attr("raise_for_status"_n)();
        if (read_body) data = co_await pyglue::await(response.attr("json"_n)());
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    if (failure && is_timeout(*failure)) {
        response.attr("release"_n)();
        raise_timed_out(self, failure->value(), method, url, start);
    }
    response.attr("release"_n)();
    if (failure) {
        redact_request_headers(failure->value());
        throw std::move(*failure);
    }
    co_return data;
}

/// Seconds a 429 or 503 answer asks the client to wait (Retry-After as seconds or an HTTP date, rounded up),
/// if any.
std::optional<double> retry_after_of(nb::handle error) {
    if (!is_response_error(error)) return {};
    nb::object status = error.attr("status"_n);
    if (!PyLong_Check(status.ptr())) return {};
    const long code = PyLong_AsLong(status.ptr());
    if (code != 429 && code != 503) return {};
    nb::object headers = error.attr("headers"_n);
    if (headers.is_none()) return {};
    nb::object value = headers.attr("get"_n)("Retry-After");
    if (!PyUnicode_Check(value.ptr())) return {};
    std::string text = pyglue::str(value);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    if (text.empty()) return {};
    double seconds;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        seconds = std::stod(text.size() > 9 ? std::string("999999999") : text);
    } else {
        try {
            seconds = pyglue::to_float(imports::email_utils_parsedate_to_datetime(value).attr("timestamp"_n)()) -
                      pyglue::wall_time();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};
        }
    }
    if (!(seconds >= 0.0)) seconds = 0.0;
    return std::ceil(seconds);
}

/// The error of a 429 or 503 answer whose Retry-After is longer than the client's time-out: the same
/// ClientResponseError (request, history, status, headers) with a text that says how long the service asked
/// to wait; raised from the answer's error.
[[noreturn]] void raise_retry_refusal(nb::handle error, double asked, double total) {
    std::string text = pyglue::str(nb::object(error.attr("message"_n))) + "; the service asked to retry after " +
                       pyglue::float_repr(asked) + " s, longer than the client's time-out of " +
                       pyglue::float_repr(total) + " s";
    nb::object refusal = aiohttp.handle().attr("ClientResponseError"_n)(
        error.attr("request_info"_n), error.attr("history"_n), "status"_a = error.attr("status"_n),
        "message"_a = nb::str(text.data(), text.size()), "headers"_a = error.attr("headers"_n));
    pyglue::raise_from(refusal, error);
}

// ------------------------------------------------------------------ JobStatus

struct job_status_t {
    pyglue::kept<> cls, running, completed, canceled, failed;
} job_status;

void define_job_status(nb::module_& m) {
    job_status.cls = pyglue::enumeration(m, "JobStatus",
                                         {{"READY", nb::str("ready")},
                                          {"SUBMITTED", nb::str("submitted")},
                                          {"RUNNING", nb::str("running")},
                                          {"COMPLETED", nb::str("completed")},
                                          {"CANCELED", nb::str("canceled")},
                                          {"FAILED", nb::str("failed")}});
    nb::handle cls = job_status.cls;
    cls.attr("__doc__"_n) = "States of an IonQ job (\"canceled\" with one l).";
    job_status.running = cls.attr("RUNNING"_n);
    job_status.completed = cls.attr("COMPLETED"_n);
    job_status.canceled = cls.attr("CANCELED"_n);
    job_status.failed = cls.attr("FAILED"_n);
}

bool is_final(nb::handle status) {
    return status.equal(job_status.completed.handle()) || status.equal(job_status.failed.handle()) ||
           status.equal(job_status.canceled.handle());
}

// ------------------------------------------------------------- BatchJobResult

pyglue::record_type batch_job_result;

void define_batch_job_result(nb::module_& m) {
    batch_job_result = pyglue::record_builder(m, "BatchJobResult")
                           .doc("The outcome of one job of a batch.")
                           .fields({{"job_id", "str"},
                                    {"status", "JobStatus"},
                                    {"measurements", "Optional[Dict[str, int]]", nb::none()},
                                    {"error", "Optional[str]", nb::none()},
                                    {"execution_time_ms", "Optional[float]", nb::none()}})
                           .finish();
}

nb::object failed_record(nb::handle job_id, const std::string& error) {
    return batch_job_result.make(
        {{"job_id", job_id}, {"status", job_status.failed.handle()}, {"error", nb::str(error.data(), error.size())}});
}

// ------------------------------------------------------- IonQConcurrentClient

int64_t checked_retry_attempts(int64_t n) {
    if (n < 1) pyglue::raise(PyExc_ValueError, "retry_attempts must be at least 1, got " + std::to_string(n));
    return n;
}

/// Logs a warning when `base_url` is plain http to a host that is not loopback: the key would travel in clear.
void warn_if_clear_text(nb::str base_url) {
    nb::object parts;
    try {
        parts = imports::urllib_parse_urlsplit(base_url);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (pyglue::str(nb::object(parts.attr("scheme"_n)).attr("lower"_n)()) != "http") return;
    nb::object host = parts.attr("hostname"_n);
    if (!host.is_none()) {
        std::string h = pyglue::str(host);
        if (h == "localhost") return;
        try {
            if (pyglue::to_bool(imports::ipaddress_ip_address(host).attr("is_loopback"_n))) return;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    logger.warning("base_url uses plain http to a host that is not loopback (" +
                   (host.is_none() ? std::string("no host") : pyglue::str(host)) +
                   "): the API key would be sent unencrypted");
}

void client_init(nb::handle self, nb::str api_key, int64_t max_connections, double timeout, int64_t retry_attempts,
                 nb::str base_url) {
    checked_retry_attempts(retry_attempts);
    nb::object client_timeout = aiohttp.handle().attr("ClientTimeout"_n)("total"_a = timeout);
    warn_if_clear_text(base_url);
    self.attr("api_key"_n) = api_key;
    self.attr("base_url"_n) = base_url;
    self.attr("timeout"_n) = client_timeout;
    self.attr("retry_attempts"_n) = nb::int_(retry_attempts);
    self.attr("session"_n) = nb::none();
    self.attr("max_connections"_n) = nb::int_(max_connections);
    self.attr("total_api_calls"_n) = nb::int_(0);
    self.attr("total_circuits_submitted"_n) = nb::int_(0);
    self.attr("api_calls_saved"_n) = nb::int_(0);
}

pyglue::task aenter(nb::object self) {
    co_await pyglue::await(self.attr("_ensure_session"_n)());
    co_return self;
}

pyglue::task aexit(nb::object self, nb::object, nb::object, nb::object) {
    co_await pyglue::await(self.attr("close"_n)());
    co_return nb::none();
}

// No suspension point: two coroutines of one loop never open two sessions.
pyglue::task ensure_session(nb::object self) {
    nb::object session = self.attr("session"_n);
    if (session.is_none() || pyglue::to_bool(session.attr("closed"_n))) {
        nb::object connector = aiohttp.handle().attr("TCPConnector"_n)("limit"_a = self.attr("max_connections"_n));
        nb::dict headers;
        headers["Authorization"] = nb::str("Bearer ") + nb::str(self.attr("api_key"_n));
        headers["Content-Type"] = "application/json";
        self.attr("session"_n) = aiohttp.handle().attr("ClientSession"_n)(
            "connector"_a = connector, "timeout"_a = self.attr("timeout"_n), "headers"_a = headers);
    }
    co_return nb::none();
}

pyglue::task close(nb::object self) {
    nb::object session = self.attr("session"_n);
    if (!session.is_none() && !pyglue::to_bool(session.attr("closed"_n)))
        co_await pyglue::await(session.attr("close"_n)());
    co_return nb::none();
}

// ---------------------------------------------------------- batch submission

void add_to_counter(nb::handle self, const pyglue::name& counter, Py_ssize_t n) {
    self.attr(counter) = self.attr(counter) + nb::int_(n);
}

pyglue::task submit_batch(nb::object self, nb::list circuits, nb::str target, int64_t shots, nb::str name_prefix) {
    co_await pyglue::await(self.attr("_ensure_session"_n)());
    const double start = pyglue::wall_time();
    const Py_ssize_t n = nb::len(circuits);
    logger.info("Submitting batch of " + std::to_string(n) + " circuits to " + pyglue::str(target) +
                " (shots=" + std::to_string(shots) + ")");
    nb::object job_ids =
        co_await pyglue::await(self.attr("_submit_concurrent"_n)(circuits, target, nb::int_(shots), name_prefix));
    const double submit_time = pyglue::elapsed_ms(start);
    add_to_counter(self, "total_circuits_submitted"_n, n);
    add_to_counter(self, "total_api_calls"_n, n);
    // An empty batch has no per-circuit figure; 0.00 stands for it.
    logger.info("Batch submission complete: " + std::to_string(n) + " circuits, " +
                pyglue::format_float(submit_time, ".2f") + "ms total, " +
                pyglue::format_float(n ? submit_time / double(n) : 0.0, ".2f") + "ms per circuit");
    co_return job_ids;
}

pyglue::task cancel_each(nb::object self, nb::list job_ids) {
    nb::object cancel = self.attr("_cancel_single_job"_n);
    nb::list coros = coroutines_for(job_ids, [&](nb::handle id, Py_ssize_t) { return cancel(id); });
    nb::object outcomes = co_await pyglue::await(gather_all(coros));
    co_return outcomes;
}

pyglue::task submit_concurrent(nb::object self, nb::list circuits, nb::str target, int64_t shots, nb::str name_prefix) {
    nb::object submit = self.attr("_submit_single_with_retry"_n);
    const std::string prefix = pyglue::str(name_prefix) + "_";
    nb::object shots_obj = nb::int_(shots);
    nb::list coros = coroutines_for(circuits, [&](nb::handle circuit, Py_ssize_t i) {
        std::string name = prefix + std::to_string(i);
        return submit(circuit, target, shots_obj, nb::str(name.data(), name.size()));
    });
    nb::object outcomes = co_await pyglue::await(gather_all(coros));
    reraise_cancellation(outcomes);

    nb::list job_ids;
    nb::object first_failure;
    for (size_t i = 0; i < nb::len(outcomes); ++i) {
        nb::object outcome = outcomes[i];
        if (!is_exception(outcome)) {
            job_ids.append(outcome);
        } else if (!first_failure.is_valid()) {
            logger.error("Circuit " + std::to_string(i) + " submission failed: " + pyglue::str(outcome));
            first_failure = outcome;
        }
    }
    if (!first_failure.is_valid()) co_return job_ids;

    // The jobs the other circuits created are reported on the exception and cancelled, best effort.
    try {
        nb::setattr(first_failure, "created_job_ids"_n, job_ids);
    } catch (nb::python_error&) {
    }
    if (nb::len(job_ids) > 0) {
        logger.warning("Batch submission failed; created jobs: " + pyglue::repr(job_ids));
        co_await pyglue::await(cancel_each(self, job_ids));
    }
    pyglue::raise_exception(first_failure);
}

pyglue::task submit_single_with_retry(nb::object self, nb::dict circuit, nb::str target, int64_t shots, nb::str name) {
    const int64_t n = checked_retry_attempts(pyglue::to_int(self.attr("retry_attempts"_n), "retry_attempts"));
    nb::object shots_obj = nb::int_(shots);
    for (int64_t attempt = 0; attempt < n; ++attempt) {
        nb::object error;
        try {
            nb::object job_id = co_await pyglue::await(self.attr("_submit_single"_n)(circuit, target, shots_obj, name));
            co_return job_id;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error = nb::borrow(e.value());
        }
        nb::object attempts = self.attr("retry_attempts"_n);
        if (attempt < pyglue::to_int(attempts, "retry_attempts") - 1) {
            // Exponential back-off; a 429 or 503 answer's Retry-After lengthens the pause to what it asks, up
            // to the client's time-out: a longer one fails the submission now.
            int64_t wait = int64_t(1) << std::min<int64_t>(attempt, 62);
            if (std::optional<double> asked = retry_after_of(error); asked && *asked > double(wait)) {
                if (std::optional<double> total = total_timeout(self); total && *asked > *total) {
                    logger.error("Submission refused: the service asked to retry after " + pyglue::float_repr(*asked) +
                                 " s, longer than the client's time-out of " + pyglue::float_repr(*total) + " s");
                    raise_retry_refusal(error, *asked, *total);
                }
                wait = int64_t(std::min(*asked, max_retry_after_s));
            }
            logger.warning("Submission failed (attempt " + std::to_string(attempt + 1) + "), retrying in " +
                           std::to_string(wait) + "s: " + pyglue::str(error));
            co_await pyglue::await(sleep_for(nb::int_(wait)));
        } else {
            logger.error("Submission failed after " + pyglue::str(attempts) + " attempts");
            pyglue::raise_exception(error);
        }
    }
    // Only when retry_attempts was lowered below the attempt count after the loop began.
    pyglue::raise(PyExc_RuntimeError, "Submission made no successful attempt");
}

pyglue::task submit_single(nb::object self, nb::dict circuit, nb::str target, int64_t shots, nb::str name) {
    nb::dict body;
    body["target"] = target;
    body["shots"] = nb::int_(shots);
    body["name"] = name;
    body["input"] = circuit;
    std::string url = base_url_of(self) + "/jobs";
    nb::str address(url.data(), url.size());
    nb::object data = co_await pyglue::await(request(self, nb::str("post"), address, body, true));
    nb::object job_id = data["id"_n];
    if (!PyUnicode_Check(job_id.ptr()))
        pyglue::raise(PyExc_TypeError, "Expected str, got " + pyglue::type_name(job_id));
    check_job_id(pyglue::str(job_id));
    co_return job_id;
}

// ------------------------------------------------------------------ polling

pyglue::task get_results_parallel(nb::object self, nb::list job_ids, double polling_interval, double timeout) {
    co_await pyglue::await(self.attr("_ensure_session"_n)());
    const double start = pyglue::wall_time();
    const Py_ssize_t n = nb::len(job_ids);
    logger.info("Polling for " + std::to_string(n) + " job results...");
    nb::object poll = self.attr("_poll_single_job"_n);
    nb::object interval_obj = nb::float_(polling_interval), timeout_obj = nb::float_(timeout);
    nb::list coros =
        coroutines_for(job_ids, [&](nb::handle id, Py_ssize_t) { return poll(id, interval_obj, timeout_obj); });
    nb::object outcomes = co_await pyglue::await(gather_all(coros));
    reraise_cancellation(outcomes);

    nb::list results;
    Py_ssize_t completed = 0;
    for (size_t i = 0; i < nb::len(outcomes); ++i) {
        nb::object outcome = outcomes[i];
        if (is_exception(outcome)) {
            nb::object job_id = job_ids[i];
            logger.error("Job " + pyglue::str(job_id) + " polling failed: " + pyglue::str(outcome));
            outcome = failed_record(job_id, pyglue::str(outcome));
        }
        if (nb::object(outcome.attr("status"_n)).equal(job_status.completed.handle())) ++completed;
        results.append(outcome);
    }
    const double poll_time = pyglue::elapsed_ms(start);
    logger.info("Polling complete: " + std::to_string(completed) + "/" + std::to_string(n) + " successful, " +
                pyglue::format_float(poll_time, ".2f") + "ms total");

    // Jobs that timed out keep running on the service: cancel them, best effort; the records stay as they are.
    const std::string timeout_text = "Timeout after " + pyglue::float_repr(timeout) + "s";
    nb::list timed_out;
    for (nb::handle record : results) {
        nb::object error = record.attr("error"_n);
        if (nb::object(record.attr("status"_n)).equal(job_status.failed.handle()) && PyUnicode_Check(error.ptr()) &&
            pyglue::str(error) == timeout_text)
            timed_out.append(record.attr("job_id"_n));
    }
    if (nb::len(timed_out) > 0) {
        logger.warning("Canceling " + std::to_string(nb::len(timed_out)) + " jobs that timed out");
        nb::object cancel_outcomes = co_await pyglue::await(cancel_each(self, timed_out));
        reraise_cancellation(cancel_outcomes);
    }
    co_return results;
}

pyglue::task poll_single_job(nb::object self, nb::str job_id, double polling_interval, double timeout) {
    const double start = pyglue::wall_time();
    double current_interval = polling_interval;
    for (;;) {
        if (pyglue::wall_time() - start > timeout)
            co_return failed_record(job_id, "Timeout after " + pyglue::float_repr(timeout) + "s");
        nb::object error;
        try {
            nb::object status = co_await pyglue::await(self.attr("_get_job_status"_n)(job_id));
            if (is_final(status)) {
                nb::object record = co_await pyglue::await(self.attr("_get_job_result"_n)(job_id, status));
                co_return record;
            }
            co_await pyglue::await(sleep_for(nb::float_(current_interval)));
            current_interval = std::min(current_interval * 1.5, 5.0);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error = nb::borrow(e.value());
        }
        if (error.is_valid()) {
            // A failed poll keeps its pause.
            logger.error("Error polling job " + pyglue::str(job_id) + ": " + pyglue::str(error));
            co_await pyglue::await(sleep_for(nb::float_(current_interval)));
        }
    }
}

pyglue::task get_job_status(nb::object self, nb::str job_id) {
    nb::str url = job_url(self, pyglue::str(job_id));
    nb::object data = co_await pyglue::await(request(self, nb::str("get"), url, nb::object(), true));
    nb::object word = data["status"_n];
    // "started" is IonQ's word for a running job.
    if (PyUnicode_Check(word.ptr()) && pyglue::str(word) == "started") co_return job_status.running.get();
    co_return job_status.cls(word);
}

pyglue::task get_job_result(nb::object self, nb::str job_id, nb::object status) {
    nb::str url = job_url(self, pyglue::str(job_id));
    nb::object data = co_await pyglue::await(request(self, nb::str("get"), url, nb::object(), true));
    nb::object measurements = nb::none(), execution_time = nb::none(), error = nb::none();
    if (status.equal(job_status.completed.handle()) && pyglue::contains(data, "data"_n.handle())) {
        measurements = nb::object(data["data"_n]).attr("get"_n)("histogram"_n.handle(), nb::dict());
        execution_time = data.attr("get"_n)("execution_time"_n.handle());
    }
    if (status.equal(job_status.failed.handle()))
        error = nb::object(data.attr("get"_n)("failure"_n.handle(), nb::dict())).attr("get"_n)("error"_n.handle());
    co_return batch_job_result.make({{"job_id", job_id},
                                     {"status", status},
                                     {"measurements", measurements},
                                     {"error", error},
                                     {"execution_time_ms", execution_time}});
}

pyglue::task cancel_single_job(nb::object self, nb::str job_id) {
    nb::str url = job_url(self, pyglue::str(job_id));
    co_await pyglue::await(request(self, nb::str("delete"), url, nb::object(), false));
    co_return nb::none();
}

pyglue::task cancel_jobs(nb::object self, nb::list job_ids) {
    nb::object outcomes = co_await pyglue::await(cancel_each(self, job_ids));
    reraise_cancellation(outcomes);
    Py_ssize_t failed = 0;
    nb::object first;
    for (nb::handle o : outcomes)
        if (is_exception(o)) {
            if (!failed) first = nb::borrow(o);
            ++failed;
        }
    const Py_ssize_t n = nb::len(job_ids);
    logger.info("Canceled " + std::to_string(n) + " jobs");
    if (failed)
        logger.warning("Failed to cancel " + std::to_string(failed) + " of " + std::to_string(n) +
                       " jobs: " + pyglue::str(first));
    co_return nb::none();
}

nb::dict get_stats(nb::handle self) {
    nb::object calls = self.attr("total_api_calls"_n), submitted = self.attr("total_circuits_submitted"_n);
    nb::dict stats;
    stats["total_api_calls"] = calls;
    stats["total_circuits_submitted"] = submitted;
    stats["api_calls_saved"] = self.attr("api_calls_saved"_n);
    if (pyglue::greater(calls, nb::int_(0)))
        stats["avg_circuits_per_call"] = pyglue::true_divide(submitted, calls);
    else
        stats["avg_circuits_per_call"] = nb::int_(0);
    return stats;
}

void define_client(nb::module_& m) {
    pyglue::class_builder(m, "IonQConcurrentClient")
        .doc(
            "Client of IonQ's REST jobs interface: one pooled HTTP session, batches submitted and polled "
            "concurrently. Use one client per event loop.")
        .def("__init__",
             {"self",
              "api_key",
              {"max_connections", nb::int_(5)},
              {"timeout", nb::float_(120.0)},
              {"retry_attempts", nb::int_(3)},
              {"base_url", nb::str(default_base_url)}},
             client_init)
        .def("__aenter__", {"self"}, aenter, "Open the session; return the client.")
        .def("__aexit__", {"self", "exc_type", "exc_val", "exc_tb"}, aexit, "Close the session.")
        .def("_ensure_session", {"self"}, ensure_session, "Open a pooled session unless one is open.")
        .def("close", {"self"}, close, "Close the session if it is open.")
        .def("submit_batch",
             {"self",
              "circuits",
              {"target", nb::str("simulator")},
              {"shots", nb::int_(1000)},
              {"name_prefix", nb::str("batch")}},
             submit_batch, "Submit one job per circuit, all at once; the job ids in circuit order.")
        .def("_submit_concurrent", {"self", "circuits", "target", "shots", "name_prefix"}, submit_concurrent,
             "Run every circuit's retried submission together and collect the ids.")
        .def("_submit_single_with_retry", {"self", "circuit", "target", "shots", "name"}, submit_single_with_retry,
             "Submit one circuit with exponential back-off. A retried submission may create a duplicate job.")
        .def("_submit_single", {"self", "circuit", "target", "shots", "name"}, submit_single,
             "POST one circuit as a job; its id.")
        .def("get_results_parallel",
             {"self", "job_ids", {"polling_interval", nb::float_(0.2)}, {"timeout", nb::float_(120.0)}},
             get_results_parallel,
             "Poll every job together until it ends or times out; one BatchJobResult per id, in order. A "
             "polling_interval of 0 asks again without pause.")
        .def("_poll_single_job", {"self", "job_id", "polling_interval", "timeout"}, poll_single_job,
             "Poll one job with a growing pause until it ends or times out.")
        .def("_get_job_status", {"self", "job_id"}, get_job_status, "The job's JobStatus.")
        .def("_get_job_result", {"self", "job_id", "status"}, get_job_result, "A BatchJobResult of an ended job.")
        .def("cancel_jobs", {"self", "job_ids"}, cancel_jobs, "Cancel many jobs together, best effort.")
        .def("_cancel_single_job", {"self", "job_id"}, cancel_single_job, "DELETE one job.")
        .def("get_stats", {"self"}, get_stats, "Client statistics.")
        .finish();
}

// ---------------------------------------------------------------- demonstration

nb::dict bell_circuit() {
    nb::dict h, cnot, circuit;
    h["gate"] = "h";
    h["target"] = 0;
    cnot["gate"] = "cnot";
    cnot["control"] = 0;
    cnot["target"] = 1;
    circuit["qubits"] = 2;
    nb::list gates;
    gates.append(h);
    gates.append(cnot);
    circuit["circuit"] = gates;
    return circuit;
}

pyglue::task example_batch_submission() {
    nb::list circuits;
    for (int i = 0; i < 20; ++i) circuits.append(bell_circuit());
    nb::object client = this_module.attr("IonQConcurrentClient"_n)(placeholder_key, "max_connections"_a = 5);
    co_await pyglue::await(client.attr("__aenter__"_n)());
    nb::object failure;
    try {
        nb::object job_ids =
            co_await pyglue::await(client.attr("submit_batch"_n)(circuits, "target"_a = "simulator", "shots"_a = 1000));
        nb::object results = co_await pyglue::await(client.attr("get_results_parallel"_n)(job_ids));
        Py_ssize_t completed = 0;
        for (nb::handle r : results)
            if (nb::object(r.attr("status"_n)).equal(job_status.completed.handle())) ++completed;
        logger.info("Completed " + std::to_string(completed) + " circuits");
    } catch (nb::python_error& e) {
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        co_await pyglue::await(client.attr("__aexit__"_n)(nb::borrow((PyObject*) Py_TYPE(failure.ptr())), failure,
                                                          nb::object(failure.attr("__traceback__"_n))));
        pyglue::raise_exception(failure);
    }
    co_await pyglue::await(client.attr("__aexit__"_n)(nb::none(), nb::none(), nb::none()));
    co_return nb::none();
}

}  // namespace

// The module's body; PyInit_ionq_parallel_submitter below imports its libraries first.
NB_MODULE(ionq_parallel_submitter_body, m) {
    m.doc() = "Concurrent client of IonQ's REST jobs interface.";
    this_module.bind(m);
    aiohttp = pyglue::import("aiohttp");
    asyncio = pyglue::import("asyncio");
    m.attr("logger"_n) = logger.object();
    m.attr("DEFAULT_BASE_URL"_n) = default_base_url;
    define_job_status(m);
    define_batch_job_result(m);
    define_client(m);
    pyglue::def(m, "example_batch_submission", {}, example_batch_submission,
                "Submit and poll 20 Bell circuits on IonQ's simulator.");
}

// NB_MODULE turns any error of a module's body into ImportError("Encountered an error while initializing the
// extension."). Importing aiohttp here first lets a missing library fail the import with its own error.
extern "C" NB_EXPORT PyObject* PyInit_ionq_parallel_submitter(void) {
    for (const char* library : {"aiohttp"}) {
        try {
            pyglue::import(library);
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
    }
    return PyInit_ionq_parallel_submitter_body();
}
