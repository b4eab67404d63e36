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

using namespace pyglue::literals;

/// asyncio.get_event_loop() with DeprecationWarning ignored; a null object when it raises RuntimeError.
nb::object current_loop() {
    nb::object guard = imports::warnings_catch_warnings();
    guard.attr("__enter__"_n)();
    nb::object loop;
    try {
        imports::warnings_simplefilter("ignore"_n.handle(), nb::handle(PyExc_DeprecationWarning));
        loop = pyglue::apply_except(PyExc_RuntimeError, imports::asyncio_get_event_loop.get(), nb::tuple());
    } catch (...) {
        guard.attr("__exit__"_n)(nb::none(), nb::none(), nb::none());
        throw;
    }
    guard.attr("__exit__"_n)(nb::none(), nb::none(), nb::none());
    return loop;
}

}  // namespace

nb::object run_call_async(nb::handle self, nb::handle inputs, bool training) {
    if (!imports::asyncio_private_get_running_loop().is_none())
        pyglue::raise(PyExc_RuntimeError,
                      "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead.");
    nb::object loop = current_loop();
    if (!loop.is_valid() || pyglue::scalar<bool>(loop.attr("is_closed"_n)(), "is_closed")) {
        loop = imports::asyncio_new_event_loop();
        imports::asyncio_set_event_loop(loop);
    }
    return loop.attr("run_until_complete"_n)(self.attr("call_async"_n)(inputs, nb::bool_(training)));
}

}  // namespace korvane::quantum_core
