// pyglue/coroutine.hpp: C++20 coroutines that are Python coroutine objects.
//
//     pyglue::task run(nb::object self, int64_t shots) {
//         nb::object device = co_await pyglue::await(self.attr("initialize")());
//         ...
//         co_return result;              // every path ends in co_return (co_return nb::none();)
//     }
//
// Calling `run` creates a Python coroutine object (`task` converts to it) that
// owns the coroutine frame: the frame lives inside the Python object, so a
// coroutine costs one allocation. The object behaves as an `async def`
// coroutine for asyncio and collections.abc.Coroutine: `__await__`, `send`,
// `throw`, `close`, "cannot reuse already awaited coroutine", the "was never
// awaited" RuntimeWarning, StopIteration escaping the body turned into
// RuntimeError. `co_await pyglue::await(obj)` awaits any Python awaitable
// with `yield from` semantics: values the awaitable yields go out to the
// event loop, `send`/`throw` go in to it, its return value is the result of
// the co_await, and an exception it raises (CancelledError included) is
// thrown at the co_await as nb::python_error. An exception escaping the body
// becomes the coroutine's Python exception.
//
// Parameters: the coroutine runs after its caller has returned, so Python
// objects are taken by value (nb::object, nb::list, ...); nb::handle and
// references to nanobind objects are refused at compile time. The garbage
// collector sees these parameters and the object being awaited, not other
// locals of the frame: a reference cycle through such a local of a suspended
// coroutine is not collected.
//
// Run only with the GIL held, and hold it across every co_await.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <coroutine>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

namespace detail {
struct coroutine_object;
class promise_base;
}  // namespace detail

class awaitable;
inline awaitable await(nb::handle obj);

/// Return type of a C++ coroutine; converts to the Python coroutine object.
class [[nodiscard]] task {
public:
    task(task&&) noexcept = default;
    task& operator=(task&&) noexcept = default;

    operator nb::object() const& { return obj_; }
    operator nb::object() && { return std::move(obj_); }

private:
    friend class detail::promise_base;
    explicit task(nb::object obj) : obj_(std::move(obj)) {}
    nb::object obj_;
};

/// The awaiter made by `await`; use only as `co_await pyglue::await(obj)` in a task.
class awaitable {
public:
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    nb::object await_resume();

private:
    friend awaitable await(nb::handle obj);
    friend class detail::promise_base;
    explicit awaitable(nb::handle obj) : obj_(obj) {}

    nb::handle obj_;
    detail::coroutine_object* owner_ = nullptr;
    nb::object result_;  // set when the awaitable finished without suspending
};

/// Awaits a Python awaitable (coroutine, Future, Task, object with `__await__`).
inline awaitable await(nb::handle obj) { return awaitable(obj); }

namespace detail {

/// What every task promise does; the frame is allocated inside the Python coroutine object.
class promise_base {
public:
    static void operator delete(void* frame, std::size_t size) noexcept;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_value(nb::object value) noexcept;
    void unhandled_exception() noexcept;

    awaitable await_transform(awaitable a) noexcept {
        a.owner_ = owner_;
        return a;
    }

protected:
    /// Allocates the Python object around a frame of `size` bytes, with room
    /// for `n_traced` parameters the garbage collector visits.
    static void* allocate(std::size_t size, std::size_t n_traced);
    promise_base() noexcept;  // takes the object `allocate` made
    void trace(std::size_t i, const nb::object* param) noexcept;
    task adopt(std::coroutine_handle<> frame) noexcept;

private:
    coroutine_object* owner_;
};

template <typename T>
inline constexpr bool is_traced_param = std::is_base_of_v<nb::object, T>;

// Written as a conversion test because a lambda's own (still incomplete) closure type comes first.
template <typename T>
inline constexpr bool is_borrowed_param =
    std::is_same_v<std::remove_cvref_t<T>, nb::handle> ||
    (std::is_reference_v<T> && requires(T t) { static_cast<const nb::handle&>(t); });

/// The promise of a task with parameters `Args` (the implicit object parameter first, for members).
template <typename... Args>
class promise final : public promise_base {
    static_assert(!(is_borrowed_param<Args> || ...),
                  "a pyglue::task outlives its call: take Python objects by value (nb::object), "
                  "not as nb::handle or by reference");
    static constexpr std::size_t n_traced = (std::size_t(is_traced_param<Args>) + ... + 0);

public:
    static void* operator new(std::size_t size) { return allocate(size, n_traced); }
    // Declared beside operator new, so the pair is visibly matched.
    static void operator delete(void* frame, std::size_t size) noexcept { promise_base::operator delete(frame, size); }

    // Receives the frame's copies of the parameters.
    explicit promise(Args&... args) noexcept {
        [[maybe_unused]] std::size_t i = 0;
        (trace_param<Args>(i, args), ...);
    }

    task get_return_object() noexcept { return adopt(std::coroutine_handle<promise>::from_promise(*this)); }

private:
    template <typename T, typename A>
    void trace_param(std::size_t& i, A& arg) noexcept {
        if constexpr (is_traced_param<T>) trace(i++, &arg);
    }
};

/// Gives a pyglue coroutine object the `__name__` and `__qualname__` found in
/// `function_dict` (used by coroutine functions); other objects are left alone.
void name_coroutine(nb::handle coro, nb::handle function_dict) noexcept;

}  // namespace detail
}  // namespace pyglue

template <typename... Args>
struct std::coroutine_traits<pyglue::task, Args...> {
    using promise_type = pyglue::detail::promise<Args...>;
};
