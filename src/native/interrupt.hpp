// native/interrupt.hpp: a way for long loops to stop when the host asks.
//
// The engine knows nothing of the host: the host installs a check (the Python layer's asks the interpreter
// for pending signals), and long loops call poll() as often as they like; the check itself runs at most
// once per interval, so polling costs one clock read.
#pragma once

#include "native/export.hpp"

#include <atomic>
#include <chrono>
#include <exception>

namespace native NATIVE_EXPORT {

/// Returns true when the running operation should stop. Installed by the host; none by default. One hook
/// per process: it lives in the engine's shared library.
using interrupt_check = bool (*)();
extern std::atomic<interrupt_check> interrupt_hook;

/// Thrown out of a loop whose check asked it to stop; the host's own error (KeyboardInterrupt) is already set.
struct interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

/// Runs the installed check at most once per `interval`, throwing `interrupted` when it asks to stop.
class interrupt_poller {
public:
    explicit interrupt_poller(std::chrono::milliseconds interval = std::chrono::milliseconds(50))
        : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

    /// A poller for a loop building a result it frees when interrupted: checked every 10 ms, so little is
    /// built in vain once the host asks to stop.
    static interrupt_poller building() { return interrupt_poller(std::chrono::milliseconds(10)); }

    void poll() {
        interrupt_check check = interrupt_hook.load(std::memory_order_relaxed);
        if (!check) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + interval_;
        if (check()) throw interrupted();
    }

    /// poll() at every 256th call, for a loop whose turns are too short to read the clock at each.
    void tick() {
        if ((++turns_ & 255) == 0) poll();
    }

private:
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point next_;
    unsigned turns_ = 0;
};

}  // namespace native
