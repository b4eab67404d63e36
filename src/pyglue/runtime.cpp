// pyglue/runtime.cpp: attaches the shared pyglue library to nanobind's state and the engine to Python.
//
// nanobind keeps, per shared object, a pointer to its state and a cache of Python's singletons, which
// NB_MODULE fills for the module being initialised. libkorvane_pyglue.so is a shared object of its own, so
// it fills its copies when it is loaded. That happens inside the import of the first korvane module (the
// dynamic loader runs this initialiser as a dependency of that module), so the GIL is held. The engine's
// interrupt hook is installed at the same time: its long loops stop on Ctrl-C whichever module runs them.
#include "pyglue/run_checks.hpp"

#include "native/interrupt.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

const bool attached = [] {
    // nanobind counts this module among the users of its state and keeps it.
    PyObject* runtime = PyModule_New("korvane._pyglue_runtime");
    if (!runtime || !nb::register_module(runtime)) {
        PyErr_Print();
        Py_FatalError("korvane: the pyglue runtime could not attach to nanobind");
    }
    native::interrupt_hook.store(pyglue::python_signal_raised);
    return true;
}();

}  // namespace
