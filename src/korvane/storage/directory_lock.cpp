// korvane/storage/directory_lock.cpp: flock on a directory descriptor, polled without the GIL, released
// explicitly and closed in forked children.
#include "korvane/storage/directory_lock.hpp"

#include "native/interrupt.hpp"
#include "pyglue/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

using namespace pyglue::literals;

namespace korvane::storage {

/// Every directory_lock of the process with an open descriptor, for the at-fork handler.
struct held_locks {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<directory_lock*>& all() {
        static std::vector<directory_lock*> v;
        return v;
    }

    static void add(directory_lock* lock) {
        static std::once_flag installed;
        std::call_once(installed, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
        std::lock_guard<std::mutex> hold(mutex());
        all().push_back(lock);
    }
    /// Unlocks (when `unlock`) and closes the descriptor of `lock`, unless a fork closed it, and forgets it;
    /// under the mutex, so no fork copies a descriptor number that is being closed.
    static void remove(directory_lock* lock, bool unlock) {
        std::lock_guard<std::mutex> hold(mutex());
        if (lock->fd_ >= 0) {
            if (unlock) ::flock(lock->fd_, LOCK_UN);  // released even where a copy of the descriptor stays open
            ::close(lock->fd_);
            lock->fd_ = -1;
        }
        auto& v = all();
        v.erase(std::remove(v.begin(), v.end(), lock), v.end());
    }

    static void before_fork() { mutex().lock(); }
    static void after_fork_in_parent() { mutex().unlock(); }
    /// The child closes its copies without unlocking (its copy shares the parent's lock: unlocking it would
    /// release the parent's); closing a copy leaves the parent's lock as it is.
    static void after_fork_in_child() {
        for (directory_lock* lock : all()) {
            ::close(lock->fd_);
            lock->fd_ = -1;
        }
        all().clear();
        mutex().unlock();
    }
};

namespace {

thread_local PyObject* abandon_event = nullptr;  // the innermost abandoned_when's event on this thread

/// Sleeps `duration` without the GIL; a signal ends the sleep early.
void nap(std::chrono::milliseconds duration) {
    nb::gil_scoped_release unlocked;
    timespec ts{0, (long) std::chrono::nanoseconds(duration).count()};
    ::nanosleep(&ts, nullptr);
}

}  // namespace

directory_lock::abandoned_when::abandoned_when(nb::handle event) : previous_(abandon_event) {
    abandon_event = event.ptr();
}

directory_lock::abandoned_when::~abandoned_when() { abandon_event = previous_; }

directory_lock::directory_lock(nb::handle dir) {
    const std::string path = pyglue::fs_path(dir);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) pyglue::raise_os_error(errno, path);
    held_locks::add(this);
    try {
        native::interrupt_poller interrupts(std::chrono::milliseconds(0));  // checked at every try
        std::chrono::milliseconds pause(1);
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
            const int error = errno;
            if (error != EWOULDBLOCK && error != EINTR) pyglue::raise_os_error(error, path);
            try {
                interrupts.poll();  // a signal's handler runs; its error, or a cancelled task, ends the wait
            } catch (native::interrupted&) {
                throw nb::python_error();
            }
            if (abandon_event && pyglue::to_bool(nb::handle(abandon_event).attr("is_set"_n)()))
                pyglue::raise(pyglue::import("asyncio").attr("CancelledError"_n).ptr(),
                              "the wait for the lock on " + path + " was abandoned");
            nap(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(32));
        }
    } catch (...) {
        held_locks::remove(this, false);
        throw;
    }
}

directory_lock::~directory_lock() { held_locks::remove(this, true); }

}  // namespace korvane::storage
