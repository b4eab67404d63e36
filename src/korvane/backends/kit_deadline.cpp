// korvane/backends/kit_deadline.cpp: see kit_deadline.hpp.
#include "korvane/backends/kit_deadline.hpp"
#include "pyglue/library_front.hpp"
#include "pyglue/request_deadline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

using namespace pyglue::literals;

namespace korvane::backends {

// Turns a time-out into a due moment and runs kit calls against it. Calls given the same kit_bound
// share one allowance: with 60 s, a call begun 45 s in gets 15. bounded_kit_call puts a
// request_deadline around the kit function and rewrites failures caused by time or TLS, while a
// kit_call_stop lets another thread expire that deadline, both sides meeting under its mutex.
double kit_timeout(nb::handle value) {
    const double seconds = pyglue::to_float(value, "timeout");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(seconds > 0.0) || !std::isfinite(seconds))
        pyglue::raise(PyExc_ValueError,
                      "timeout must be a positive, finite number of seconds, got " + pyglue::repr(value));
    return seconds;
}

double kit_retry_limit(double timeout) { return timeout / 4; }

nb::object cirq_service_endpoint(nb::handle service) {
    nb::object host = pyglue::find_attr(service, "remote_host"_n);
    return host.is_valid() ? host : nb::none();
}

kit_bound kit_bound::from_now(double timeout, nb::object endpoint) {
    // The cap keeps the conversion to integer clock ticks from overflowing: 1e9 s is 1e18 ns,
    // within int64. The bound still stores the uncapped time-out for error texts.
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(timeout, 1e9)));
    return {timeout, std::chrono::steady_clock::now() + span, std::move(endpoint)};
}

kit_bound operation_bound(nb::handle backend) { return kit_bound::from_now(kit_timeout(backend.attr("timeout"_n))); }

double kit_bound::remaining() const {
    return std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count();
}

namespace {

std::string address_text(const kit_bound& bound) {
    return bound.endpoint.is_none() ? std::string() : " at " + pyglue::masked_text(bound.endpoint);
}

std::string timeout_text(const kit_bound& bound) {
    return "IonQ service" + address_text(bound) + " did not answer within the time-out of " +
           pyglue::float_repr(bound.timeout) + " s";
}

}  // namespace

void kit_call_stop::stop() {
    std::lock_guard lock(mutex_);
    // Remembered even when no call is running, so that a call registering later finds the flag and
    // expires at once.
    stopped_ = true;
    if (running_) running_->expire_now();
}

nb::object bounded_kit_call(const kit_bound& bound, nb::handle fn, nb::tuple args, nb::dict kwargs,
                            kit_call_stop* stop) {
    const double left = bound.remaining();
    if (left <= 0) pyglue::raise(PyExc_TimeoutError, timeout_text(bound));
    pyglue::request_deadline deadline(left, pyglue::deadline_from::start, pyglue::retry_policy::end_at_deadline);
    struct stoppable {  // `deadline` reachable from `stop` while the call runs
        kit_call_stop* stop;
        stoppable(kit_call_stop* s, pyglue::request_deadline& d) : stop(s) {
            if (!stop) return;
            std::lock_guard lock(stop->mutex_);
            stop->running_ = &d;
            if (stop->stopped_) d.expire_now();
        }
        // Runs before deadline is destroyed, being declared after it, so stop() cannot reach a
        // dead deadline through running_.
        ~stoppable() {
            if (!stop) return;
            std::lock_guard lock(stop->mutex_);
            stop->running_ = nullptr;
        }
    } reachable(stop, deadline);
    try {
        return pyglue::apply(fn, args, kwargs);
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        // A kit's own time-out (a job wait given the time left) counts as the deadline's.
        if (deadline.expired() || bound.remaining() <= 0)
            nb::raise_from(e, PyExc_TimeoutError, "%s", timeout_text(bound).c_str());
        // Tested after the time, so a handshake cut off by the deadline is reported as a time-out.
        if (deadline.handshake_failed())
            nb::raise_from(e, PyExc_ConnectionError,
                           "TLS handshake with the IonQ service%s failed: its certificate could not be verified or it "
                           "ended the handshake",
                           address_text(bound).c_str());
        throw;
    }
}

}  // namespace korvane::backends
