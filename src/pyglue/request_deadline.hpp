// pyglue/request_deadline.hpp: a bound on the total time of the HTTP requests a thread makes through
// Python's sockets (http.client, urllib3, requests), the answer's body included.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// Where a request_deadline's time runs from.
enum class deadline_from : uint8_t {
    start,      ///< its construction: a bound on the whole exchange
    each_send,  ///< the latest connect or send: a bound on each answer
};

/// Whether a request_deadline ends the retries of a library that retries every failed request on its own.
enum class retry_policy : uint8_t {
    library_decides,  ///< the library retries as it would
    end_at_deadline,  ///< the thread's next connect or send raises once the deadline passed or a handshake failed
};

/// While it lives, every socket the calling thread connects or sends on (seen through the interpreter's
/// audit events "socket.connect" and "http.client.send") is shut down once the deadline passes, so a read
/// that waits or trickles ends at once with the HTTP library's own connection error; a per-read time-out
/// cannot do that for an answer that arrives a byte at a time. `deadline_from::start`: the deadline is
/// `seconds` after construction (a bound on the whole exchange). `deadline_from::each_send`: it is `seconds`
/// after the latest connect or send and runs only once there was one (a bound on each answer; local work
/// between requests is not bounded, and a shut-down idle connection is only reopened by its pool). On one
/// thread the outermost object governs; inner ones share it. Create and destroy it with the GIL held.
///
/// `retry_policy::end_at_deadline`, for a library that retries every failed request on its own: once the
/// deadline has passed, or once the TLS handshake of the thread's latest connection failed, the thread's next
/// connect or send raises RuntimeError at once (no HTTP library takes that for a network error to retry), so
/// the library gives up at its next attempt instead of retrying with sockets no deadline bounds.
class request_deadline {
public:
    request_deadline(double seconds, deadline_from from, retry_policy retries = retry_policy::library_decides);
    ~request_deadline();
    request_deadline(const request_deadline&) = delete;
    request_deadline& operator=(const request_deadline&) = delete;

    /// Whether the deadline has passed and the thread's sockets were shut down.
    bool expired() const;

    /// Ends the deadline now, as if it had passed: the watchdog shuts the sockets down, and a deadline that
    /// ends retries refuses the next attempt. Callable from any thread while the object lives, with or
    /// without the GIL: how a caller that has given up on a request running on another thread ends it.
    void expire_now();

    /// Whether the thread's latest connection made a TLS socket and sent nothing on it: its TLS handshake
    /// failed (a certificate that does not verify, say).
    bool handshake_failed() const;

    struct state;

private:
    state* state_;
    bool owned_;
};

}  // namespace pyglue
