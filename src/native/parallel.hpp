// native/parallel.hpp: the loop policy every kernel runs under.
//
// A kernel hands its loop to a parallel_for: below a serial threshold (measured in amplitudes touched) the
// loop runs on the calling thread, above it the range is split into one contiguous chunk per worker of a
// process-wide pool. The same kernel body runs under both, so tests can drive either path.
#pragma once

#include "native/export.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace native NATIVE_EXPORT {

/// A contiguous piece [begin, end) of a loop range, and the worker (0 <= worker < threads) running it.
struct chunk {
    uint64_t begin, end;
    unsigned worker;
};

class parallel_for {
public:
    /// Loops touching fewer amplitudes than this run serially: starting workers would cost more.
    static constexpr uint64_t default_threshold = uint64_t(1) << 14;

    explicit parallel_for(unsigned threads = 1, uint64_t serial_threshold = default_threshold)
        : threads_(std::max(1u, threads)), threshold_(serial_threshold) {}

    /// One worker per processor this process may run on.
    static unsigned hardware_threads();

    unsigned threads() const { return threads_; }
    uint64_t serial_threshold() const { return threshold_; }

    /// The number of workers run() uses for `n` items that touch `cost` amplitudes in all.
    unsigned workers_for(uint64_t n, uint64_t cost) const {
        if (threads_ == 1 || cost < threshold_ || n < 2) return 1;
        return unsigned(std::min<uint64_t>(threads_, n));
    }

    /// Calls fn(chunk) over [0, n), one chunk per worker; worker 0's runs on the calling thread. `fn` must not
    /// throw. When the pool is busy with another call (another thread, or a kernel started from inside a
    /// chunk), the chunks run one after another on the calling thread, still with distinct worker numbers.
    template <class F>
    void run(uint64_t n, uint64_t cost, F&& fn) const {
        const unsigned w = workers_for(n, cost);
        if (w == 1) {
            if (n) fn(chunk{0, n, 0});
            return;
        }
        struct job_t {
            F* fn;
            uint64_t n;
            unsigned w;
        } job{&fn, n, w};
        dispatch(w, &job, [](void* p, unsigned t) {
            auto& j = *static_cast<job_t*>(p);
            (*j.fn)(chunk{j.n * t / j.w, j.n * (t + 1) / j.w, t});
        });
    }

    /// The sum of fn(begin, end) over fixed pieces of [0, n). The pieces depend on n alone and are added in
    /// order, so the result is bit for bit the same under every thread count.
    template <class T, class F>
    T run_reduce(uint64_t n, uint64_t cost, F&& fn) const {
        constexpr uint64_t max_pieces = 64;
        const uint64_t pieces = std::min(n, max_pieces);
        std::array<T, max_pieces> part{};
        run(pieces, cost, [&](chunk c) {
            for (uint64_t p = c.begin; p < c.end; ++p) part[p] = fn(n * p / pieces, n * (p + 1) / pieces);
        });
        T sum{};
        for (uint64_t p = 0; p < pieces; ++p) sum += part[p];
        return sum;
    }

private:
    static void dispatch(unsigned tasks, void* job, void (*task)(void*, unsigned));

    unsigned threads_;
    uint64_t threshold_;
};

/// The process's loop policy: one worker per processor this process may run on when first asked, the default
/// serial threshold. The modules run the engine under this one policy, so they share one pool.
const parallel_for& engine();

}  // namespace native
