// The blocking __call__ shared by the quantum core layers (see sync_call.hpp).
//
// The running-loop test comes first, so a refused call makes no coroutine and installs no loop. The thread's
// loop is read with DeprecationWarning silenced (the main thread without a loop warns on some Pythons); a
// missing or closed loop is replaced by a new one that stays installed, so later calls on the thread reuse it.
#include "korvane/layers/imports.hpp"
#include "korvane/layers/quantum_core/sync_call.hpp"

namespace korvane::quantum_core {

namespace imports = korvane::layers::imports;

namespace {

const struct {
    pyglue::name call_async{"call_async"}, is_closed{"is_closed"}, run_until_complete{"run_until_complete"},
        enter{"__enter__"}, exit{"__exit__"}, ignore{"ignore"};
} names;

/// asyncio.get_event_loop() with DeprecationWarning ignored; a null object when it raises RuntimeError.
nb::object current_loop() {
    nb::object guard = imports::warnings_catch_warnings();
    guard.attr(names.enter)();
    PyObject* loop = nullptr;
    try {
        imports::warnings_simplefilter(names.ignore.handle(), nb::handle(PyExc_DeprecationWarning));
        loop = PyObject_CallNoArgs(imports::asyncio_get_event_loop.get().ptr());
    } catch (...) {
        guard.attr(names.exit)(nb::none(), nb::none(), nb::none());
        throw;
    }
    nb::object error;
    if (!loop) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            nb::python_error pending;  // restores the error after __exit__
            guard.attr(names.exit)(nb::none(), nb::none(), nb::none());
            throw pending;
        }
        PyErr_Clear();
    }
    guard.attr(names.exit)(nb::none(), nb::none(), nb::none());
    return loop ? nb::steal(loop) : nb::object();
}

}  // namespace

nb::object run_call_async(nb::handle self, nb::handle inputs, bool training) {
    if (!imports::asyncio_private_get_running_loop().is_none())
        pyglue::raise(PyExc_RuntimeError,
                      "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead.");
    nb::object loop = current_loop();
    if (!loop.is_valid() || nb::cast<bool>(loop.attr(names.is_closed)())) {
        loop = imports::asyncio_new_event_loop();
        imports::asyncio_set_event_loop(loop);
    }
    return loop.attr(names.run_until_complete)(self.attr(names.call_async)(inputs, nb::bool_(training)));
}

}  // namespace korvane::quantum_core
