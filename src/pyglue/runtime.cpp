// pyglue/runtime.cpp: attaches the shared pyglue library to nanobind's state and the engine to Python.
//
// libkorvane_pyglue.so fills its copies of nanobind's state when it is loaded (pyglue/runtime.hpp). The engine's
// interrupt hook is installed at the same time: its long loops stop on Ctrl-C whichever module runs them.
#include "pyglue/runtime.hpp"

#include "native/interrupt.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

/// True, with CancelledError set, when the asyncio task running on this thread has been asked to cancel.
/// asyncio.run answers the first Ctrl-C that way: its SIGINT handler cancels the main task instead of raising,
/// and raises KeyboardInterrupt once the task has ended cancelled.
bool running_task_cancelled() {
    PyObject* asyncio = PyDict_GetItemString(PyImport_GetModuleDict(), "asyncio");  // only if loaded
    if (!asyncio || asyncio == Py_None) return false;
    PyObject* loop = PyObject_CallMethod(asyncio, "_get_running_loop", nullptr);
    bool cancelled = false;
    if (loop && loop != Py_None) {
        PyObject* task = PyObject_CallMethod(asyncio, "current_task", "O", loop);
        if (task && task != Py_None && PyObject_HasAttrString(task, "cancelling")) {
            PyObject* n = PyObject_CallMethod(task, "cancelling", nullptr);
            cancelled = n && PyObject_IsTrue(n) == 1;
            Py_XDECREF(n);
        }
        Py_XDECREF(task);
    }
    Py_XDECREF(loop);
    PyErr_Clear();
    if (cancelled) {
        PyObject* error = PyObject_GetAttrString(asyncio, "CancelledError");
        if (!error) return false;
        PyErr_SetNone(error);
        Py_DECREF(error);
    }
    return cancelled;
}

/// The engine's interrupt check: takes the GIL and runs the interpreter's pending signal handlers; true when one
/// raised (KeyboardInterrupt for Ctrl-C) or cancelled the running asyncio task, the error left set. The loop then
/// throws native::interrupted, which set_error_from_current_exception leaves as it is.
bool python_signal_raised() {
    PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() < 0 || running_task_cancelled();
    PyGILState_Release(state);
    return raised;
}

const bool attached = [] {
    pyglue::attach_to_nanobind("korvane._pyglue_runtime");
    native::interrupt_hook.store(python_signal_raised);
    return true;
}();

}  // namespace
