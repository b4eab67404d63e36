// pyglue/runtime.hpp: a runtime library's own copy of nanobind's state, filled when the library loads.
//
// nanobind keeps, per shared object, a pointer to its state and a cache of Python's singletons, which
// NB_MODULE fills for the module being initialised. A runtime library (libkorvane_pyglue.so,
// libkorvane_model.so) is a shared object of its own but no module, so it fills its copies from a static
// initialiser. That runs inside the import of the first korvane module that needs the library (the dynamic
// loader runs it as a dependency of that module), so the GIL is held.
#pragma once

#include <nanobind/nanobind.h>

namespace pyglue {

/// Registers a new module object `name` with nanobind, which fills the calling library's copies; a failure is
/// fatal. Hidden and inline, so each library compiles and fills its own.
[[gnu::visibility("hidden")]] inline bool attach_to_nanobind(const char* name) {
    // nanobind counts this module among the users of its state and keeps it.
    PyObject* runtime = PyModule_New(name);
    if (!runtime || !nanobind::register_module(runtime)) {
        PyErr_Print();
        Py_FatalError("korvane: a runtime library could not attach to nanobind");
    }
    return true;
}

}  // namespace pyglue
