// korvane._testing.pyglue_coroutine: C++ coroutines exercised by the pyglue coroutine tests.
#include "pyglue/pyglue.hpp"

namespace nb = nanobind;
using namespace pyglue::literals;
using pyglue::call;

namespace {

// Appends `text` to a Python list when the coroutine frame holding it is destroyed.
struct log_on_destroy {
    nb::object log;
    const char* text;
    ~log_on_destroy() {
        try {
            nb::borrow<nb::list>(log).append(nb::str(text));
        } catch (nb::python_error&) {  // a destructor records what it can
        }
    }
};

void append(nb::handle log, nb::handle value) { nb::borrow<nb::list>(log).append(value); }

pyglue::task echo(nb::object value) { co_return value; }

pyglue::task await_each(nb::list awaitables) {
    nb::list results;
    for (nb::handle a : awaitables) results.append(co_await pyglue::await(a));
    co_return results;
}

// Logs how the awaited object ended ("returned" or "caught <type>") and that the frame went away.
pyglue::task observe(nb::object awaitable, nb::list log) {
    log_on_destroy guard{log, "frame destroyed"};
    try {
        nb::object r = co_await pyglue::await(awaitable);
        append(log, nb::str("returned"));
        co_return r;
    } catch (nb::python_error& e) {
        append(log, nb::str("caught {}").format(e.type().attr("__name__"_n)));
        throw;
    }
}

// Returns `fallback` if the awaited object raises, cancellation included.
pyglue::task recover(nb::object awaitable, nb::object fallback) {
    try {
        co_return co_await pyglue::await(awaitable);
    } catch (nb::python_error&) {
        co_return fallback;
    }
}

// Catches GeneratorExit and awaits again, which a coroutine must not do.
pyglue::task stubborn(nb::object first, nb::object second) {
    try {
        co_await pyglue::await(first);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
    }
    co_return co_await pyglue::await(second);
}

pyglue::task fail_after(nb::object awaitable, std::string kind) {
    co_await pyglue::await(awaitable);
    if (kind == "value") throw std::invalid_argument("bad value");
    if (kind == "index") throw std::out_of_range("bad index");
    if (kind == "runtime") throw std::runtime_error("boom");
    if (kind == "key") pyglue::raise(PyExc_KeyError, "bad key");
    if (kind == "stop") pyglue::raise(PyExc_StopIteration, "stopped");
    co_return nb::none();
}

// Raises ValueError at `point`: "before" any await; "after_value", after awaiting make() returned (the message
// names the value's type); "after_caught", after awaiting make() raised, chained to that exception; "inner",
// inside a C++ coroutine this one awaits ("after_value" there); "cancel" awaits make() and catches nothing.
pyglue::task fail_at(std::string point, nb::object make) {
    if (point == "before") pyglue::raise(PyExc_ValueError, "failed before any await");
    if (point == "after_value") {
        nb::object value = co_await pyglue::await(make());
        pyglue::raise(PyExc_ValueError, "failed after an await that returned " +
                                            pyglue::str(nb::handle(Py_TYPE(value.ptr())).attr("__name__"_n)));
    }
    if (point == "after_caught") {
        try {
            co_await pyglue::await(make());
        } catch (nb::python_error& e) {
            nb::raise_from(e, PyExc_ValueError, "failed after an await that raised");
        }
        pyglue::raise(PyExc_AssertionError, "the awaitable did not raise");
    }
    if (point == "inner") co_await pyglue::await(fail_at("after_value", make));
    if (point == "cancel") co_await pyglue::await(make());
    pyglue::raise(PyExc_AssertionError, "no failure at '" + point + "'");
    co_return nb::none();
}

pyglue::task sleep_and_log(nb::list log, nb::str name, double delay) {
    append(log, nb::str("start {}").format(name));
    co_await pyglue::await(pyglue::import("asyncio").attr("sleep"_n)(delay));
    append(log, nb::str("end {}").format(name));
    co_return name;
}

// C++ awaiting C++: each level awaits the task of the next one directly.
pyglue::task chain(int64_t depth) {
    if (depth == 0) {
        co_await pyglue::await(pyglue::import("asyncio").attr("sleep"_n)(0));
        co_return nb::int_(0);
    }
    nb::object below = co_await pyglue::await(chain(depth - 1));
    co_return below + nb::int_(1);
}

// The base behaviour of Device.execute: initialise through the (overridable) coroutine, then run.
pyglue::task execute(nb::object self, nb::object circuit, int64_t shots) {
    nb::object ready = co_await pyglue::await(self.attr("initialize"_n)());
    nb::dict result;
    result["circuit"] = circuit;
    result["shots"] = shots;
    result["ready"] = ready;
    co_return result;
}

pyglue::task scaled(nb::object value, double factor) {
    nb::object v = co_await pyglue::await(echo(value));
    co_return v* nb::float_(factor);
}

}  // namespace

NB_MODULE(pyglue_coroutine, m) {
    const unsigned co = pyglue::coroutine;
    pyglue::def(
        m, "echo", {"value"}, [](const call& a) -> nb::object { return echo(nb::borrow(a[0])); }, "Return value.", co);
    pyglue::def(
        m, "await_each", {"awaitables"},
        [](const call& a) -> nb::object { return await_each(pyglue::expect_list(a[0], "awaitables")); },
        "Await each awaitable in turn and return their results.", co);
    pyglue::def(
        m, "observe", {"awaitable", "log"},
        [](const call& a) -> nb::object { return observe(nb::borrow(a[0]), pyglue::expect_list(a[1], "log")); },
        nullptr, co);
    pyglue::def(
        m, "recover", {"awaitable", "fallback"},
        [](const call& a) -> nb::object { return recover(nb::borrow(a[0]), nb::borrow(a[1])); }, nullptr, co);
    pyglue::def(
        m, "stubborn", {"first", "second"},
        [](const call& a) -> nb::object { return stubborn(nb::borrow(a[0]), nb::borrow(a[1])); }, nullptr, co);
    pyglue::def(
        m, "fail_after", {"awaitable", "kind"},
        [](const call& a) -> nb::object { return fail_after(nb::borrow(a[0]), pyglue::to_string(a[1], "kind")); },
        nullptr, co);
    pyglue::def(
        m, "fail_at", {"point", "make"},
        [](const call& a) -> nb::object { return fail_at(pyglue::to_string(a[0], "point"), nb::borrow(a[1])); },
        nullptr, co);
    pyglue::def(
        m, "sleep_and_log", {"log", "name", "delay"},
        [](const call& a) -> nb::object {
            return sleep_and_log(pyglue::expect_list(a[0], "log"), pyglue::expect_str(a[1], "name"),
                                 pyglue::to_float(a[2]));
        },
        nullptr, co);
    pyglue::def(
        m, "chain", {"depth"}, [](const call& a) -> nb::object { return chain(pyglue::to_int(a[0], "depth")); },
        nullptr, co);

    pyglue::def(m, "scaled", {"value", {"factor", nb::float_(2.0)}}, scaled, "value * factor, awaited.");

    nb::object abcmeta = pyglue::import("abc").attr("ABCMeta"_n);
    pyglue::class_builder device(m, "Device");
    device.doc("A device that must be initialised before it runs circuits.")
        .def(
            "initialize", {"self"}, [](const call&) -> nb::object { return echo(nb::none()); }, "Prepare the device.",
            pyglue::coroutine | pyglue::abstract)
        .def(
            "execute", {"self", "circuit", {"shots", nb::int_(1000)}, "**kwargs"},
            [](const call& a) -> nb::object {
                return execute(nb::borrow(a[0]), nb::borrow(a[1]), pyglue::to_int(a[2], "shots"));
            },
            "Initialise the device, then run circuit.", co)
        .finish({}, abcmeta);
}
