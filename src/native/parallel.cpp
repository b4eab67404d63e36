// native/parallel.cpp: the process-wide worker pool behind parallel_for.
//
// Workers are started on first use and kept; between jobs they sleep on an atomic generation counter after
// a spin of 200 microseconds. One job runs at a time: a caller that finds the pool taken, or that is itself
// running a chunk, runs its chunks inline. After fork() the child forgets the parent's workers and starts its
// own.
#include "native/parallel.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace native {

namespace {

thread_local bool inside_chunk = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// Spins for up to spin_time, then sleeps, until `value` differs from `old`. Waking a sleeping thread costs
/// tens of microseconds (more under a hypervisor, where a pause loop may also give the processor away), longer
/// than the gaps between the jobs of one circuit or between calls from a Python loop; so the spin is measured
/// in time rather than in pauses. After a few pauses it yields: a woken worker may share a processor with
/// another one, which must get to run its chunk.
template <class T>
T wait_change(const std::atomic<T>& value, T old) {
    constexpr auto spin_time = std::chrono::microseconds(200);
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned spin = 1;; ++spin) {
        T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        if (spin < 64)
            cpu_relax();
        else
            std::this_thread::yield();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    value.wait(old, std::memory_order_acquire);
    return value.load(std::memory_order_acquire);
}

class pool {
public:
    pool() {
#if defined(__linux__)
        pthread_atfork(nullptr, nullptr, [] { instance().reset_after_fork(); });
#endif
    }

    static pool& instance() {
        static pool* p = new pool;  // never destroyed: workers may still sleep on it at exit
        return *p;
    }

    void run(unsigned tasks, void* job, void (*task)(void*, unsigned)) {
        if (inside_chunk || !busy_.try_lock()) {
            run_inline(tasks, job, task);
            return;
        }
        std::lock_guard<std::mutex> hold(busy_, std::adopt_lock);
        grow(tasks - 1);
        job_ = job, task_ = task, tasks_ = tasks;
        // Every worker acknowledges every job, even one without a chunk for it, so none can lag a job behind.
        pending_.store(workers_, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();

        inside_chunk = true;
        task(job, 0);
        inside_chunk = false;

        for (unsigned left = pending_.load(std::memory_order_acquire); left != 0;) left = wait_change(pending_, left);
    }

private:
    static void run_inline(unsigned tasks, void* job, void (*task)(void*, unsigned)) {
        const bool outer = !inside_chunk;
        inside_chunk = true;
        for (unsigned t = 0; t < tasks; ++t) task(job, t);
        if (outer) inside_chunk = false;
    }

    void grow(unsigned workers) {
        for (; workers_ < workers; ++workers_) {
            const unsigned id = workers_ + 1;
            const uint64_t seen = generation_.load(std::memory_order_relaxed);
            std::thread([this, id, seen] { work(id, seen); }).detach();
        }
    }

    void work(unsigned id, uint64_t seen) {
        inside_chunk = true;
        for (;;) {
            seen = wait_change(generation_, seen);
            if (id < tasks_) task_(job_, id);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
        }
    }

    void reset_after_fork() {
        new (&busy_) std::mutex;
        workers_ = 0;
        generation_.store(0);
        pending_.store(0);
    }

    std::mutex busy_;
    unsigned workers_ = 0;
    std::atomic<uint64_t> generation_{0};
    std::atomic<unsigned> pending_{0};
    void* job_ = nullptr;
    void (*task_)(void*, unsigned) = nullptr;
    unsigned tasks_ = 0;
};

}  // namespace

unsigned parallel_for::hardware_threads() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

const parallel_for& engine() {
    static const parallel_for policy(parallel_for::hardware_threads());
    return policy;
}

void parallel_for::dispatch(unsigned tasks, void* job, void (*task)(void*, unsigned)) {
    pool::instance().run(tasks, job, task);
}

}  // namespace native
