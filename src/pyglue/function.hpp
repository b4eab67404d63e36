// pyglue/function.hpp: C++ callables as Python function objects.
//
// A pyglue function has `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__defaults__`, `__kwdefaults__`, `__signature__`, `__code__` and a
// `__dict__` (so `abc.abstractmethod` and `functools.wraps` work), binds as a
// method like a plain Python function, and binds its arguments to its
// parameter list exactly as CPython does, with CPython's TypeError texts.
// A coroutine function carries a code object flagged CO_COROUTINE and the
// asyncio marker, so `inspect.iscoroutinefunction` and
// `asyncio.iscoroutinefunction` recognise it.
//
// A callable is registered in one of two forms:
//
//   - typed: an ordinary C++ function or lambda whose parameters are typed. Each slot of the parameter
//     list is converted to its parameter's type, left to right, and a wrong type raises
//     TypeError("Argument '<name>' has incorrect type (expected <type>, got <type>)") with the name from
//     the parameter list. The number of slots must equal the function's arity (checked when the function
//     object is made, so a mismatch fails at import). A function returning `pyglue::task` is a coroutine
//     function: its arguments are converted at the call, before the coroutine exists.
//
//         nb::object execute(nb::handle self, nb::handle circuit, int64_t shots, std::optional<nb::dict> p);
//         cls.def("execute", {"self", "circuit", {"shots", nb::int_(1000)}, {"parameters", nb::none()}}, execute);
//
//   - raw: `nb::object fn(const pyglue::call& a)` reading the bound slots `a[i]` itself.
//
// Parameter types:   nb::handle, nb::object  as given
//                    nb::str, nb::list, nb::dict, nb::tuple  exactly that type ("*args" is a tuple,
//                                                             "**kwargs" a dict)
//                    nb::int_  the int conversion, unbounded   int64_t  the same, OverflowError past 64 bits
//                    pyglue::saturated_int  the same, saturated to the int64 range
//                    double  float(value)   bool  its truth value   std::string  exact str, as UTF-8
//                    pyglue::file_name  str, bytes or os.PathLike, as open() takes it (pyglue/paths.hpp)
//                    std::optional<T>  None, or T's conversion
// Result types:      nb::handle/nb::object and subclasses, pyglue::task, void (None), bool, integers,
//                    double, std::string, std::optional<T> (None when empty), nanobind accessors.
#pragma once

#include "pyglue/args.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <cassert>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// One parameter. The name follows Python's syntax: "x", "*args",
/// "**kwargs"; the markers "*" (keyword-only from here) and "/" (positional
/// only up to here) stand as parameters of their own.
struct param {
    param(const char* name) : name(name) {}
    param(const char* name, nb::object default_value) : name(name), default_value(std::move(default_value)) {}
    const char* name;
    nb::object default_value;  ///< null: required
};

using params = std::vector<param>;

/// The bound arguments of one call, one per parameter in declaration order
/// (markers excluded). A "*args" slot holds a tuple, a "**kwargs" slot a dict.
class call {
public:
    nb::handle operator[](size_t i) const {
        assert(i < size_ && "slot index past the parameter list");
        return slots_[i];
    }
    size_t size() const { return size_; }
    /// The name of slot `i` as the parameter list writes it, without stars ("kwargs" for "**kwargs").
    const char* name(size_t i) const {
        assert(i < size_ && "slot index past the parameter list");
        return names_[i];
    }

private:
    friend struct function_access;
    PyObject* const* slots_ = nullptr;
    const char* const* names_ = nullptr;
    size_t size_ = 0;
};

using impl = std::function<nb::object(const call&)>;

enum function_flags : unsigned {
    plain = 0,
    coroutine = 1u << 0,  ///< impl returns an awaitable Python coroutine object
    abstract = 1u << 1,   ///< sets __isabstractmethod__
};

/// Creates a function object. `qualname` defaults to `name`.
nb::object function(const char* name, params ps, impl fn, const char* doc = nullptr, unsigned flags = plain,
                    const char* module = nullptr, const char* qualname = nullptr);

/// Defines a module-level function `name` on `m` and returns it.
nb::object def(nb::module_& m, const char* name, params ps, impl fn, const char* doc = nullptr, unsigned flags = plain);

/// True if `obj` is a pyglue function object (of any module: the type exists once per process).
bool is_function(nb::handle obj);

// ------------------------------------------------------------ typed binding

namespace detail {

/// Raises TypeError naming `name` unless `ps` has `arity` slots (markers "/" and "*" take none).
void check_arity(const char* name, const params& ps, size_t arity);
nb::tuple expect_tuple(nb::handle value, const char* name);

template <typename T>
struct arg_traits {
    static_assert(sizeof(T) == 0, "pyglue: unsupported parameter type (see pyglue/function.hpp)");
};
template <>
struct arg_traits<nb::handle> {
    static nb::handle get(nb::handle v, const char*) { return v; }
};
template <>
struct arg_traits<nb::object> {
    static nb::object get(nb::handle v, const char*) { return nb::borrow(v); }
};
template <>
struct arg_traits<nb::str> {
    static nb::str get(nb::handle v, const char* name) { return expect_str(v, name); }
};
template <>
struct arg_traits<nb::list> {
    static nb::list get(nb::handle v, const char* name) { return expect_list(v, name); }
};
template <>
struct arg_traits<nb::dict> {
    static nb::dict get(nb::handle v, const char* name) { return expect_dict(v, name); }
};
template <>
struct arg_traits<nb::tuple> {
    static nb::tuple get(nb::handle v, const char* name) { return expect_tuple(v, name); }
};
template <>
struct arg_traits<nb::int_> {
    static nb::int_ get(nb::handle v, const char* name) { return to_int_object(v, name); }
};
template <>
struct arg_traits<int64_t> {
    static int64_t get(nb::handle v, const char* name) { return to_int(v, name); }
};
template <>
struct arg_traits<saturated_int> {
    static saturated_int get(nb::handle v, const char* name) { return {to_saturated_int(v, name)}; }
};
template <>
struct arg_traits<double> {
    static double get(nb::handle v, const char* name) { return to_float(v, name); }
};
template <>
struct arg_traits<bool> {
    static bool get(nb::handle v, const char*) { return to_bool(v); }
};
template <>
struct arg_traits<std::string> {
    static std::string get(nb::handle v, const char* name) { return to_string(v, name); }
};
template <typename T>
struct arg_traits<std::optional<T>> {
    static std::optional<T> get(nb::handle v, const char* name) {
        if (v.is_none()) return std::nullopt;
        return arg_traits<T>::get(v, name);
    }
};

template <typename R>
nb::object to_python(R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, nb::handle>) {
        return nb::borrow(r);
    } else if constexpr (std::is_base_of_v<nb::object, T> || std::is_same_v<T, task>) {
        return nb::object(std::forward<R>(r));
    } else if constexpr (std::is_same_v<T, bool>) {
        return nb::bool_(r);
    } else if constexpr (std::is_integral_v<T>) {
        return nb::int_(r);
    } else if constexpr (std::is_floating_point_v<T>) {
        return nb::float_(double(r));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return nb::str(r.data(), r.size());
    } else if constexpr (requires {
                             typename T::value_type;
                             r.has_value();
                         }) {
        return r.has_value() ? to_python(*std::forward<R>(r)) : nb::none();
    } else if constexpr (std::is_convertible_v<T, nb::object>) {  // nanobind accessors: obj.attr(...), d[key]
        return nb::object(std::forward<R>(r));
    } else {
        static_assert(sizeof(T) == 0, "pyglue: unsupported result type (see pyglue/function.hpp)");
    }
}

template <typename F, typename = void>
struct signature {};  // not a callable with one signature
template <typename F>
struct signature<F, std::void_t<decltype(&F::operator())>> : signature<decltype(&F::operator())> {};
template <typename R, typename... A>
struct signature<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct signature<R (*)(A...) noexcept> : signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...)> : signature<R (*)(A...)> {};

template <typename F, typename... A, size_t... I>
nb::object invoke(F& f, const call& c, std::type_identity<std::tuple<A...>>, std::index_sequence<I...>) {
    // Braced initialisation converts the slots left to right.
    std::tuple<std::remove_cvref_t<A>...> values{arg_traits<std::remove_cvref_t<A>>::get(c[I], c.name(I))...};
    using R = typename signature<F>::result;
    if constexpr (std::is_void_v<R>) {
        f(std::get<I>(std::move(values))...);
        return nb::none();
    } else {
        return to_python(f(std::get<I>(std::move(values))...));
    }
}

}  // namespace detail

/// A callable with typed parameters (not the raw `const call&` form).
template <typename F>
concept typed_callable = !std::is_invocable_v<F&, const call&> && requires { typename detail::signature<F>::result; };

/// The raw implementation of a typed callable, its arity and its flags (coroutine for a `task` result).
template <typename F>
struct typed {
    using sig = detail::signature<std::decay_t<F>>;
    static constexpr size_t arity = std::tuple_size_v<typename sig::args>;
    static constexpr unsigned flags = std::is_same_v<typename sig::result, task> ? coroutine : plain;

    static impl wrap(std::decay_t<F> f) {
        return [f = std::move(f)](const call& c) mutable -> nb::object {
            return detail::invoke(f, c, std::type_identity<typename sig::args>{}, std::make_index_sequence<arity>{});
        };
    }
};

/// A function object whose slots are converted to `fn`'s parameter types.
template <typename F>
    requires typed_callable<std::decay_t<F>>
nb::object function(const char* name, params ps, F&& fn, const char* doc = nullptr, unsigned flags = plain,
                    const char* module = nullptr, const char* qualname = nullptr) {
    detail::check_arity(qualname ? qualname : name, ps, typed<F>::arity);
    return function(name, std::move(ps), typed<F>::wrap(std::forward<F>(fn)), doc, flags | typed<F>::flags, module,
                    qualname);
}

/// Defines a module-level function with typed parameters on `m` and returns it.
template <typename F>
    requires typed_callable<std::decay_t<F>>
nb::object def(nb::module_& m, const char* name, params ps, F&& fn, const char* doc = nullptr, unsigned flags = plain) {
    detail::check_arity(name, ps, typed<F>::arity);
    return def(m, name, std::move(ps), typed<F>::wrap(std::forward<F>(fn)), doc, flags | typed<F>::flags);
}

}  // namespace pyglue
