// korvane/backends/kit_deadline.hpp: the time-out of the IonQ vendor-kit backends (cirq_ionq_bridge,
// qiskit_ionq_bridge, ionq_device): each call into a kit that reaches IonQ's service ends within a bound
// on its total time, and a TLS handshake that fails ends it at once.
#pragma once

#include "pyglue/pyglue.hpp"

#include <chrono>
#include <mutex>
#include <string>

namespace pyglue {
class request_deadline;
}

namespace nb = nanobind;

namespace korvane::backends {

/// The `timeout` every IonQ kit backend takes by default, in seconds.
inline constexpr double default_kit_timeout = 60.0;

/// The seconds of a `timeout` argument or field: a finite number above zero, else ValueError
/// "timeout must be a positive, finite number of seconds, got <repr>".
double kit_timeout(nb::handle value);

/// The retry limit handed to a kit that retries failed requests for as long as it is told
/// (cirq-ionq's `max_retry_seconds`): a quarter of `timeout`. Its pauses between attempts double up to that
/// limit, so they add up to less than half the time-out, and the pause under way when the time-out
/// passes overruns it by at most a quarter.
double kit_retry_limit(double timeout);

/// The bound on the calls one operation makes to the service: its time-out, the moment the time is up
/// and the service's address for error texts (as the kit was given it; None when not known yet).
struct kit_bound {
    double timeout;
    std::chrono::steady_clock::time_point due;
    nb::object endpoint;

    /// A bound of `timeout` seconds from now.
    static kit_bound from_now(double timeout, nb::object endpoint = nb::none());
    /// The same bound, naming `address` instead.
    kit_bound at(nb::object address) const { return {timeout, due, std::move(address)}; }
    /// Seconds left; zero or less once the time is up.
    double remaining() const;
};

/// The bound on the calls one operation of `backend` makes to the service, counted from now: the backend's
/// `timeout` attribute, read now (kit_timeout's ValueError for a value that is no time-out).
kit_bound operation_bound(nb::handle backend);

/// Ends a bounded_kit_call running on another thread, for a caller that has given up on it (a cancelled
/// task): stop() makes the call's time up at once, so its connections shut down and its kit's next attempt
/// is refused, and a call not begun yet starts with no time left. Its thread is then free within moments
/// rather than at the time-out, which an event loop's shutdown would wait for.
class kit_call_stop {
public:
    void stop();

private:
    friend nb::object bounded_kit_call(const kit_bound&, nb::handle, nb::tuple, nb::dict, kit_call_stop*);
    std::mutex mutex_;
    pyglue::request_deadline* running_ = nullptr;
    bool stopped_ = false;
};

/// fn(*args, **kwargs) on this thread within `bound`: a pyglue::request_deadline shuts the call's
/// connections down when the time is up and ends the kit's retries at its next attempt; when no time is
/// left, fn is not called. What the call raises once the time is up becomes TimeoutError "IonQ service at
/// <endpoint> did not answer within the time-out of <timeout> s" (its cause the kit's error); after a TLS
/// handshake that failed (a certificate that does not verify), ConnectionError "TLS handshake with the
/// IonQ service at <endpoint> failed: its certificate could not be verified or it ended the handshake",
/// raised at the kit's first failure or retry. Other errors pass through unchanged. `stop`, when given, can
/// end the call from another thread.
nb::object bounded_kit_call(const kit_bound& bound, nb::handle fn, nb::tuple args = nb::tuple(),
                            nb::dict kwargs = nb::dict(), kit_call_stop* stop = nullptr);

/// The address a cirq-ionq Service was given (its `remote_host`); None for a stand-in without one.
nb::object cirq_service_endpoint(nb::handle service);

}  // namespace korvane::backends
