// pyglue/request_deadline.cpp: request deadlines kept by one watchdog thread, sockets found by an audit hook.
#include "pyglue/request_deadline.hpp"
#include "pyglue/support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace pyglue {

using deadline_clock = std::chrono::steady_clock;

struct request_deadline::state {
    deadline_clock::duration span;
    bool from_each_send;
    bool ends_retries;
    deadline_clock::time_point due;   // time_point::max() while no deadline runs; guarded by the watchdog's mutex
    bool expired = false;             // guarded by the watchdog's mutex
    std::vector<nb::object> sockets;  // touched only with the GIL held
    // The thread's latest connection, touched only with the GIL held: whether there is one, whether a TLS
    // socket was made since it was opened and whether anything was sent since.
    bool connected = false, tls_made = false, sent = false;
};

namespace {

using state = request_deadline::state;

/// The deadlines of every thread. Never destroyed: its thread may outlive static destruction at exit.
struct watchdog {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<state*> active;
    bool started = false;
};

watchdog*& watchdog_slot() {
    static watchdog* w = new watchdog;
    return w;
}

watchdog& the_watchdog() { return *watchdog_slot(); }

/// A forked child has no watchdog thread, and its copy of the mutex may be held: it starts afresh.
void renew_in_child() { watchdog_slot() = new watchdog; }

thread_local state* current = nullptr;

bool interpreter_running() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

/// Shuts down the sockets of every deadline that has passed. Called by the watchdog without the GIL and
/// without its mutex; the mutex is never held while Python runs, since a socket call releases the GIL.
void expire_due() {
    watchdog& w = the_watchdog();
    if (!interpreter_running()) {
        std::lock_guard lock(w.mutex);
        for (state* s : w.active)
            if (s->due <= deadline_clock::now()) s->due = deadline_clock::time_point::max();
        return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        std::vector<nb::object> sockets;
        {
            std::lock_guard lock(w.mutex);
            const auto now = deadline_clock::now();
            for (state* s : w.active) {
                if (s->due > now) continue;
                s->due = deadline_clock::time_point::max();
                s->expired = true;
                sockets.insert(sockets.end(), s->sockets.begin(), s->sockets.end());
            }
        }
        nb::error_scope keep;
        try {
            nb::object shutdown = import("_socket").attr("socket").attr("shutdown");
            nb::object both = import("_socket").attr("SHUT_RDWR");
            for (const nb::object& sock : sockets) {
                try {
                    shutdown(sock, both);
                } catch (nb::python_error&) {  // closed already, or never connected
                }
            }
        } catch (nb::python_error&) {
        }
    }
    PyGILState_Release(gil);
}

void watch() {
    watchdog& w = the_watchdog();
    std::unique_lock lock(w.mutex);
    for (;;) {
        auto next = deadline_clock::time_point::max();
        for (state* s : w.active) next = std::min(next, s->due);
        if (next == deadline_clock::time_point::max()) {
            w.wake.wait(lock);
        } else if (deadline_clock::now() < next) {
            w.wake.wait_until(lock, next);
        } else {
            lock.unlock();
            expire_due();
            lock.lock();
        }
    }
}

/// Records `sock` for the thread's deadline and, for a deadline counted from each send, restarts it.
void saw_socket(state* s, PyObject* sock) {
    if (!sock || sock == Py_None) return;
    if (std::none_of(s->sockets.begin(), s->sockets.end(), [&](const nb::object& o) { return o.ptr() == sock; }))
        s->sockets.push_back(nb::borrow(sock));
    if (!s->from_each_send) return;
    watchdog& w = the_watchdog();
    {
        std::lock_guard lock(w.mutex);
        s->due = deadline_clock::now() + s->span;
    }
    w.wake.notify_one();
}

PyTypeObject* tls_socket_type = nullptr;  // ssl.SSLSocket, kept from the first deadline that ends retries

bool handshake_failed(const state* s) { return s->connected && s->tls_made && !s->sent; }

/// For a deadline that ends retries: whether the deadline has passed (the watchdog may not have run yet).
bool past_due(state* s) {
    std::lock_guard lock(the_watchdog().mutex);
    if (!s->expired && s->due <= deadline_clock::now()) s->expired = true;
    return s->expired;
}

/// Raises RuntimeError and returns true when a deadline that ends retries refuses the next attempt.
bool refused(state* s, bool after_failed_handshake) {
    if (!s->ends_retries) return false;
    const char* why = past_due(s)                                     ? "the request deadline has passed"
                      : after_failed_handshake && handshake_failed(s) ? "the TLS handshake failed"
                                                                      : nullptr;
    if (!why) return false;
    PyErr_SetString(PyExc_RuntimeError, why);
    return true;
}

int audit_hook(const char* event, PyObject* args, void*) {
    state* s = current;
    if (!s || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    if (std::strcmp(event, "socket.connect") == 0) {
        if (refused(s, true)) return -1;
        s->connected = true;
        s->tls_made = s->sent = false;
        saw_socket(s, first);
    } else if (std::strcmp(event, "http.client.send") == 0) {
        if (refused(s, false)) return -1;
        s->sent = true;
        PyObject* sock = PyObject_GetAttrString(first, "sock");
        if (!sock) {
            PyErr_Clear();
            return 0;
        }
        saw_socket(s, sock);
        Py_DECREF(sock);
    } else if (s->ends_retries && s->connected && std::strcmp(event, "socket.__new__") == 0) {
        if (tls_socket_type && PyObject_TypeCheck(first, tls_socket_type)) s->tls_made = true;
    }
    return 0;
}

void install_once() {
    static bool installed = false;  // read and set with the GIL held
    if (installed) return;
    if (PySys_AddAuditHook(audit_hook, nullptr) < 0) throw nb::python_error();
    pthread_atfork(nullptr, nullptr, renew_in_child);
    installed = true;
}

}  // namespace

request_deadline::request_deadline(double seconds, deadline_from from, retry_policy retries)
    : state_(current), owned_(current == nullptr) {
    if (!owned_) return;
    const bool from_each_send = from == deadline_from::each_send;
    const bool ends_retries = retries == retry_policy::end_at_deadline;
    install_once();
    if (ends_retries && !tls_socket_type)
        tls_socket_type =
            (PyTypeObject*) nb::object(import("ssl").attr("SSLSocket")).release().ptr();  // kept for the process
    constexpr double longest_s = 1e9;  // about 30 years: a longer span would overflow the clock
    const double bounded = std::isnan(seconds) ? longest_s : std::clamp(seconds, 0.0, longest_s);
    const auto span = std::chrono::duration_cast<deadline_clock::duration>(std::chrono::duration<double>(bounded));
    const auto due = from_each_send ? deadline_clock::time_point::max() : deadline_clock::now() + span;
    state_ = new state{span, from_each_send, ends_retries, due, false, {}};
    watchdog& w = the_watchdog();
    {
        std::lock_guard lock(w.mutex);
        w.active.push_back(state_);
        if (!w.started) {
            std::thread(watch).detach();
            w.started = true;
        }
    }
    w.wake.notify_one();
    current = state_;
}

request_deadline::~request_deadline() {
    if (!owned_) return;
    current = nullptr;
    watchdog& w = the_watchdog();
    {
        std::lock_guard lock(w.mutex);
        if (auto at = std::find(w.active.begin(), w.active.end(), state_); at != w.active.end()) w.active.erase(at);
    }
    nb::error_scope keep;  // releasing the sockets runs no Python code, but an error being raised stays as it is
    delete state_;
}

bool request_deadline::expired() const {
    std::lock_guard lock(the_watchdog().mutex);
    return state_->expired;
}

void request_deadline::expire_now() {
    watchdog& w = the_watchdog();
    {
        std::lock_guard lock(w.mutex);
        if (!state_->expired) state_->due = deadline_clock::now();
    }
    w.wake.notify_one();
}

bool request_deadline::handshake_failed() const { return pyglue::handshake_failed(state_); }

}  // namespace pyglue
