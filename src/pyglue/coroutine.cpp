// pyglue/coroutine.cpp: the Python coroutine type that owns a C++20 coroutine frame, and its driver.
//
// The driver follows CPython's genobject.c: send/throw/close first go to the
// iterator the frame awaits (`yield from`); once that iterator is done, the
// frame is resumed and reads the outcome of its co_await from `transfer`
// (a value) or `error` (an exception). When the frame suspends again it has
// already started the next iterator and left what that yielded in `transfer`.
//
// Every driver result keeps the am_send protocol, which the C asyncio Task and
// PyIter_Send callers rely on: on PYGEN_ERROR `*out` is NULL and an exception
// is set; on PYGEN_NEXT and PYGEN_RETURN `*out` holds a new reference and no
// exception is set. (The C Task takes a non-NULL `*out` beside PYGEN_ERROR for
// a return value.) Each driver function leaves through `failed` or `checked`,
// which assert this in debug builds; close leaves through `checked_close`.
#include "pyglue/coroutine.hpp"
#include "pyglue/support.hpp"

#include <structmember.h>

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace pyglue {
namespace detail {

enum class state : uint8_t { created, suspended, running, finished };

struct coroutine_object {
    PyObject_VAR_HEAD std::coroutine_handle<> frame;  // from creation until the frame is destroyed
    PyObject* await_target;                           // the iterator a suspended frame awaits
    PyObject* transfer;  // value crossing the suspension point: sent in, yielded or returned out
    PyObject* error;     // exception crossing it: thrown in, or escaping the frame
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    const nb::object** params;  // the frame's parameters that hold Python objects, for the GC
    size_t n_params;
    state st;
};

}  // namespace detail

namespace {

using detail::coroutine_object;
using detail::state;

// The frame follows the object header, aligned as operator new would align it (CPython
// allocates objects 16-byte aligned on 64-bit builds); the Python object is a
// variable-size object whose items are the frame's bytes, then the parameter table.
constexpr size_t frame_align = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
constexpr size_t frame_offset = (sizeof(coroutine_object) + frame_align - 1) / frame_align * frame_align;

void* frame_memory(coroutine_object* c) { return reinterpret_cast<char*>(c) + frame_offset; }
coroutine_object* object_of(void* frame) {
    return reinterpret_cast<coroutine_object*>(static_cast<char*>(frame) - frame_offset);
}

// The object `allocate` made for the frame being created, until the promise constructor takes it.
thread_local coroutine_object* pending = nullptr;

PyTypeObject* coroutine_tp = nullptr;
PyTypeObject* wrapper_tp = nullptr;

coroutine_object* as_coro(PyObject* o) { return reinterpret_cast<coroutine_object*>(o); }
bool is_pyglue_coroutine(PyObject* o) { return Py_TYPE(o) == coroutine_tp; }

// ------------------------------------------------------------ error plumbing

/// Takes the pending exception as a normalised instance (new reference), or nullptr.
PyObject* fetch_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
#endif
}

/// Raises the exception instance `exc` (stolen).
void restore_error(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

/// Raises StopIteration carrying `value`, as a returning generator does.
void set_stop_iteration(PyObject* value) noexcept {
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
        return;
    }
    // A tuple or an exception would be taken for the constructor's arguments.
    if (PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value)) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

/// If StopIteration is pending, clears it and stores its value in *out.
bool take_stop_iteration(PyObject** out) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyObject* e = fetch_error();
    PyObject* value = reinterpret_cast<PyStopIterationObject*>(e)->value;
    *out = Py_NewRef(value ? value : Py_None);
    Py_DECREF(e);
    return true;
}

PyObject* interned(const char* s) noexcept { return PyUnicode_InternFromString(s); }

/// getattr(obj, name), or nullptr with no error set when there is no such attribute.
PyObject* optional_attr(PyObject* obj, PyObject* name) noexcept {
    PyObject* r = PyObject_GetAttr(obj, name);
    if (!r && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return r;
}

// ------------------------------------------------------------------ driver

/// Asserts the am_send protocol (see the top of this file) for the result `r`.
PySendResult checked(PySendResult r, [[maybe_unused]] PyObject** out) noexcept {
    assert(r == PYGEN_ERROR ? (*out == nullptr && PyErr_Occurred()) : (*out != nullptr && !PyErr_Occurred()));
    return r;
}

/// An error return: the exception is set; `*out` must not keep a value the caller would take.
PySendResult failed(PyObject** out) noexcept {
    *out = nullptr;
    return checked(PYGEN_ERROR, out);
}

/// Asserts close's protocol: -1 with an exception set, 0 without one.
int checked_close(int r) noexcept {
    assert(r == 0 ? !PyErr_Occurred() : (r == -1 && PyErr_Occurred()));
    return r;
}

PySendResult send_impl(coroutine_object* c, PyObject* value, PyObject** out) noexcept;
PySendResult throw_impl(coroutine_object* c, PyObject* exc, PyObject** out) noexcept;
int close_impl(coroutine_object* c) noexcept;

/// Ends the coroutine. The frame's destructors run now; its memory goes with the object.
void destroy_frame(coroutine_object* c) noexcept {
    c->st = state::finished;
    if (std::coroutine_handle<> frame = c->frame) {
        frame.destroy();  // operator delete sees c->frame still set and leaves the memory alone
        c->frame = nullptr;
    }
}

/// The frame has finished: hands out what it returned, or raises what escaped it.
PySendResult finish(coroutine_object* c, PyObject** out) noexcept {
    destroy_frame(c);
    if (PyObject* e = std::exchange(c->error, nullptr)) {
        if (PyErr_GivenExceptionMatches(e, PyExc_StopIteration)) {
            // A StopIteration leaving the body must not pass for a return (PEP 479).
            PyObject* rt = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
            if (rt) {
                PyException_SetCause(rt, Py_NewRef(e));
                PyException_SetContext(rt, e);
                e = rt;
            } else {
                Py_DECREF(e);
                e = fetch_error();
            }
        }
        restore_error(e);
        return failed(out);  // *out may still hold the value a delegated await returned
    }
    *out = std::exchange(c->transfer, nullptr);
    if (!*out) *out = Py_NewRef(Py_None);
    return checked(PYGEN_RETURN, out);
}

/// Resumes the frame, which reads the outcome of its co_await from transfer/error.
PySendResult run(coroutine_object* c, PyObject** out) noexcept {
    c->st = state::running;
    c->frame.resume();
    if (c->frame.done()) return finish(c, out);
    *out = std::exchange(c->transfer, nullptr);  // what the newly awaited iterator yielded
    c->st = state::suspended;
    return checked(PYGEN_NEXT, out);
}

/// The awaited iterator answered `r`: passes up what it yielded, or resumes the frame with its outcome.
PySendResult after_delegation(coroutine_object* c, PySendResult r, PyObject** out) noexcept {
    if (r == PYGEN_NEXT) {
        c->st = state::suspended;
        return checked(r, out);
    }
    if (r == PYGEN_RETURN)
        c->transfer = *out;
    else
        c->error = fetch_error();
    Py_CLEAR(c->await_target);  // after fetching: dropping it may run code
    return run(c, out);
}

/// Deep chains of coroutines recurse in C; fail like Python instead of overflowing the stack.
struct recursion_guard {
    bool ok = Py_EnterRecursiveCall(" while running a coroutine") == 0;
    ~recursion_guard() {
        if (ok) Py_LeaveRecursiveCall();
    }
};

/// Past the recursion limit: a coroutine that was about to start ends with the RecursionError, as
/// CPython's would; a suspended one stays where it is.
PySendResult too_deep(coroutine_object* c, PyObject** out) noexcept {
    if (c->st == state::created) destroy_frame(c);
    return failed(out);
}

bool can_resume(coroutine_object* c) noexcept {
    if (c->st == state::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (c->st == state::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

/// Throws `exc` (stolen) into an awaited iterator, as `yield from` does.
PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) noexcept {
    if (is_pyglue_coroutine(it)) return throw_impl(as_coro(it), exc, out);
    static PyObject* const throw_name = interned("throw");
    PyObject* meth = optional_attr(it, throw_name);
    if (!meth) {
        // Without throw() the exception is raised at the co_await itself.
        if (PyErr_Occurred())
            Py_DECREF(exc);
        else
            restore_error(exc);
        return failed(out);
    }
    *out = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    Py_DECREF(exc);
    if (*out) return checked(PYGEN_NEXT, out);
    return take_stop_iteration(out) ? checked(PYGEN_RETURN, out) : failed(out);
}

/// Closes an awaited iterator; -1 with an error set if closing it raised.
int close_iter(PyObject* it) noexcept {
    if (is_pyglue_coroutine(it)) return close_impl(as_coro(it));
    static PyObject* const close_name = interned("close");
    PyObject* meth = optional_attr(it, close_name);
    if (!meth) {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(it);
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PySendResult send_impl(coroutine_object* c, PyObject* value, PyObject** out) noexcept {
    if (!can_resume(c)) return failed(out);
    recursion_guard guard;
    if (!guard.ok) return too_deep(c, out);
    if (c->st == state::created) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return failed(out);
        }
        return run(c, out);
    }
    c->st = state::running;
    return after_delegation(c, PyIter_Send(c->await_target, value, out), out);
}

PySendResult throw_impl(coroutine_object* c, PyObject* exc, PyObject** out) noexcept {
    if (!can_resume(c)) {
        Py_DECREF(exc);
        return failed(out);
    }
    recursion_guard guard;
    if (!guard.ok) {
        Py_DECREF(exc);
        return too_deep(c, out);
    }
    if (c->st == state::created) {  // the body never runs; the exception passes through
        c->error = exc;
        return finish(c, out);
    }
    c->st = state::running;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // Closing: the awaited iterator is closed, then GeneratorExit (or what closing it raised)
        // is thrown at the co_await.
        if (close_iter(c->await_target) < 0) {
            Py_DECREF(exc);
            exc = fetch_error();
        }
        c->error = exc;
        Py_CLEAR(c->await_target);
        return run(c, out);
    }
    return after_delegation(c, throw_into(c->await_target, exc, out), out);
}

int close_impl(coroutine_object* c) noexcept {
    if (c->st == state::finished) return checked_close(0);
    if (c->st == state::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return checked_close(-1);
    }
    if (c->st == state::created) {
        destroy_frame(c);
        return checked_close(0);
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return checked_close(-1);
    PyObject* out = nullptr;
    PySendResult r = throw_impl(c, exc, &out);
    if (r != PYGEN_ERROR) {
        Py_DECREF(out);
        if (r == PYGEN_RETURN) return checked_close(0);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return checked_close(-1);
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return checked_close(0);
    }
    return checked_close(-1);
}

/// Turns a driver result into the result of a send()/throw() call.
PyObject* method_result(PySendResult r, PyObject* out) noexcept {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

/// The exception instance `throw(type[, value[, traceback]])` raises (new reference), or nullptr.
PyObject* thrown_exception(PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1)
            PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
        else
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_Restore(Py_NewRef(type), Py_XNewRef(value), Py_XNewRef(tb));
        return fetch_error();  // instantiates type(value) as a raise statement would
    }
    if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb && PyException_SetTraceback(type, tb) < 0) return nullptr;
        return Py_NewRef(type);
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
}

// ------------------------------------------------------------- coroutine type

PyObject* coro_send(PyObject* self, PyObject* value) noexcept {
    PyObject* out = nullptr;
    PySendResult r = send_impl(as_coro(self), value, &out);
    return method_result(r, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    coroutine_object* c = as_coro(self);
    PyObject* out = nullptr;
    PySendResult r;
    if (PyObject* exc = thrown_exception(args, nargs)) {
        r = throw_impl(c, exc, &out);
    } else if (c->st == state::suspended) {
        // CPython hands the arguments to the awaited iterator, which refuses them: the TypeError
        // comes back through the co_await.
        c->st = state::running;
        r = after_delegation(c, PYGEN_ERROR, &out);
    } else {
        return nullptr;
    }
    return method_result(r, out);
}

PyObject* coro_close(PyObject* self, PyObject*) noexcept {
    return close_impl(as_coro(self)) < 0 ? nullptr : Py_NewRef(Py_None);
}

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** out) noexcept {
    return send_impl(as_coro(self), value, out);
}

struct wrapper_object {
    PyObject_HEAD PyObject* coro;
};

PyTypeObject* wrapper_type() noexcept;

PyObject* coro_await(PyObject* self) noexcept {
    if (as_coro(self)->st == state::suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    PyTypeObject* tp = wrapper_type();
    if (!tp) return nullptr;
    auto* w = PyObject_GC_New(wrapper_object, tp);
    if (!w) return nullptr;
    w->coro = Py_NewRef(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

void warn_never_awaited(PyObject* self) noexcept {
    // Through warnings._warn_unawaited_coroutine, as CPython does, so filters and tooling treat it alike.
    static PyObject* const hook_name = interned("_warn_unawaited_coroutine");
    bool warned = false;
    if (PyObject* warnings = PyImport_ImportModule("warnings")) {
        if (PyObject* hook = optional_attr(warnings, hook_name)) {
            PyObject* r = PyObject_CallOneArg(hook, self);
            warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(r);
            Py_DECREF(hook);
        }
        Py_DECREF(warnings);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", as_coro(self)->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

void coro_finalize(PyObject* self) noexcept {
    coroutine_object* c = as_coro(self);
    if (c->st == state::finished) return;
    PyObject* saved = fetch_error();
    if (c->st == state::created) {
        warn_never_awaited(self);
        destroy_frame(c);
    } else if (close_impl(c) < 0) {
        PyErr_WriteUnraisable(self);
    }
    if (saved) restore_error(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    coroutine_object* c = as_coro(self);
    if (c->st != state::finished)
        for (size_t i = 0; i < c->n_params; ++i)
            if (c->params[i]) Py_VISIT(c->params[i]->ptr());
    Py_VISIT(c->await_target);
    Py_VISIT(c->transfer);
    Py_VISIT(c->error);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int coro_clear(PyObject* self) noexcept {
    coroutine_object* c = as_coro(self);
    destroy_frame(c);
    Py_CLEAR(c->await_target);
    Py_CLEAR(c->transfer);
    Py_CLEAR(c->error);
    return 0;
}

void coro_dealloc(PyObject* self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by the finaliser
    coroutine_object* c = as_coro(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    coro_clear(self);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

int set_str(PyObject** slot, PyObject* value, const char* attr) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_coro(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_coro(self)->qualname); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(&as_coro(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(&as_coro(self)->qualname, value, "__qualname__");
}

PyObject* get_await(PyObject* self, void*) noexcept {
    PyObject* target = as_coro(self)->await_target;
    return Py_NewRef(target ? target : Py_None);
}

PyObject* get_running(PyObject* self, void*) noexcept { return PyBool_FromLong(as_coro(self)->st == state::running); }
PyObject* get_suspended(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coro(self)->st == state::suspended);
}
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)()) coro_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\n"
     "Raise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(coroutine_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, (void*) coro_await},
    {Py_am_send, (void*) coro_am_send},
    {Py_tp_finalize, (void*) coro_finalize},
    {Py_tp_dealloc, (void*) coro_dealloc},
    {Py_tp_traverse, (void*) coro_traverse},
    {Py_tp_clear, (void*) coro_clear},
    {Py_tp_repr, (void*) coro_repr},
    {Py_tp_methods, (void*) coro_methods},
    {Py_tp_getset, (void*) coro_getset},
    {Py_tp_members, (void*) coro_members},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "korvane.coroutine",
    (int) frame_offset,
    1,  // one item per byte of frame
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

PyTypeObject* coroutine_type() {
    if (!coroutine_tp) {
        nb::object tp = nb::steal(PyType_FromSpec(&coro_spec));
        if (!tp.is_valid()) throw nb::python_error();
        import("collections.abc").attr("Coroutine").attr("register")(tp);
        coroutine_tp = reinterpret_cast<PyTypeObject*>(tp.release().ptr());
    }
    return coroutine_tp;
}

// --------------------------------------------------- the iterator of __await__

coroutine_object* wrapped(PyObject* self) { return as_coro(reinterpret_cast<wrapper_object*>(self)->coro); }

PyObject* wrapper_send(PyObject* self, PyObject* value) noexcept {
    PyObject* out = nullptr;
    PySendResult r = send_impl(wrapped(self), value, &out);
    return method_result(r, out);
}

PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return coro_throw(reinterpret_cast<wrapper_object*>(self)->coro, args, nargs);
}

PyObject* wrapper_close(PyObject* self, PyObject*) noexcept {
    return coro_close(reinterpret_cast<wrapper_object*>(self)->coro, nullptr);
}

PyObject* wrapper_next(PyObject* self) noexcept {
    PyObject* out = nullptr;
    PySendResult r = send_impl(wrapped(self), Py_None, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        if (out != Py_None) set_stop_iteration(out);  // a bare NULL return means StopIteration()
        Py_DECREF(out);
    }
    return nullptr;
}

PySendResult wrapper_am_send(PyObject* self, PyObject* value, PyObject** out) noexcept {
    return send_impl(wrapped(self), value, out);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<wrapper_object*>(self)->coro);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int wrapper_clear(PyObject* self) noexcept {
    Py_CLEAR(reinterpret_cast<wrapper_object*>(self)->coro);
    return 0;
}

void wrapper_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", (PyCFunction) wrapper_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)()) wrapper_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_am_send, (void*) wrapper_am_send},      {Py_tp_iter, (void*) PyObject_SelfIter},
    {Py_tp_iternext, (void*) wrapper_next},     {Py_tp_dealloc, (void*) wrapper_dealloc},
    {Py_tp_traverse, (void*) wrapper_traverse}, {Py_tp_clear, (void*) wrapper_clear},
    {Py_tp_methods, (void*) wrapper_methods},   {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "korvane.coroutine_wrapper",
    sizeof(wrapper_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

PyTypeObject* wrapper_type() noexcept {
    if (!wrapper_tp) wrapper_tp = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
    return wrapper_tp;
}

// ------------------------------------------------------------ co_await side

bool is_coroutine(PyObject* o) {
    if (is_pyglue_coroutine(o) || PyCoro_CheckExact(o)) return true;
    if (!PyGen_CheckExact(o)) return false;
    // A generator marked by types.coroutine
    static PyObject* const code_name = interned("gi_code");
    nb::object code = nb::steal(PyObject_GetAttr(o, code_name));
    if (!code.is_valid()) throw nb::python_error();
    return PyCode_Check(code.ptr()) && (reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_ITERABLE_COROUTINE);
}

bool being_awaited(PyObject* coro) {
    if (is_pyglue_coroutine(coro)) return as_coro(coro)->st == state::suspended;
    if (!PyCoro_CheckExact(coro)) return false;
    static PyObject* const await_name = interned("cr_await");
    nb::object target = nb::steal(PyObject_GetAttr(coro, await_name));
    if (!target.is_valid()) throw nb::python_error();
    return !target.is_none();
}

/// The iterator `await obj` delegates to, with the await expression's checks and messages.
nb::object awaitable_iter(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (is_coroutine(o)) {
        if (being_awaited(o)) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return nb::borrow(o);
    }
    PyTypeObject* tp = Py_TYPE(o);
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        throw nb::python_error();
    }
    nb::object it = nb::steal(getter(o));
    if (!it.is_valid()) throw nb::python_error();
    if (is_coroutine(it.ptr())) raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
        throw nb::python_error();
    }
    return it;
}

}  // namespace

// ------------------------------------------------------------ public pieces

bool awaitable::await_ready() {
    nb::object it = awaitable_iter(obj_);
    PyObject* out = nullptr;
    switch (PyIter_Send(it.ptr(), Py_None, &out)) {
        case PYGEN_RETURN:
            result_ = nb::steal(out);
            return true;  // done without suspending
        case PYGEN_ERROR:
            throw nb::python_error();
        case PYGEN_NEXT:
            break;
    }
    owner_->await_target = it.release().ptr();
    owner_->transfer = out;  // the driver passes it up to whoever drives this coroutine
    return false;
}

nb::object awaitable::await_resume() {
    if (result_.is_valid()) return std::move(result_);
    if (PyObject* e = std::exchange(owner_->error, nullptr)) {
        restore_error(e);
        throw nb::python_error();
    }
    return nb::steal(std::exchange(owner_->transfer, nullptr));
}

namespace detail {

void* promise_base::allocate(std::size_t size, std::size_t n_traced) {
    size_t table = (size + alignof(nb::object*) - 1) / alignof(nb::object*) * alignof(nb::object*);
    Py_ssize_t items = (Py_ssize_t) (table + n_traced * sizeof(nb::object*));
    auto* c = PyObject_GC_NewVar(coroutine_object, coroutine_type(), items);
    if (!c) throw nb::python_error();
    static PyObject* const default_name = interned("coroutine");
    c->frame = nullptr;
    c->await_target = c->transfer = c->error = c->weakrefs = nullptr;
    c->name = Py_NewRef(default_name);
    c->qualname = Py_NewRef(default_name);
    c->params = reinterpret_cast<const nb::object**>(static_cast<char*>(frame_memory(c)) + table);
    c->n_params = n_traced;
    std::fill(c->params, c->params + n_traced, nullptr);
    c->st = state::created;
    pending = c;
    return frame_memory(c);
}

void promise_base::operator delete(void* frame, std::size_t) noexcept {
    coroutine_object* c = object_of(frame);
    if (c->frame) return;  // the Python object owns the memory and frees it with itself
    // The coroutine failed before its object adopted the frame (a parameter copy threw).
    if (pending == c) pending = nullptr;
    PyTypeObject* tp = Py_TYPE(c);
    Py_DECREF(c->name);
    Py_DECREF(c->qualname);
    PyObject_GC_Del(c);
    Py_DECREF(tp);
}

// Runs right after the parameters were copied into the frame `allocate` returned.
promise_base::promise_base() noexcept : owner_(std::exchange(pending, nullptr)) {}

void promise_base::trace(std::size_t i, const nb::object* param) noexcept { owner_->params[i] = param; }

task promise_base::adopt(std::coroutine_handle<> frame) noexcept {
    owner_->frame = frame;
    PyObject_GC_Track(owner_);
    return task(nb::steal(reinterpret_cast<PyObject*>(owner_)));
}

void promise_base::return_value(nb::object value) noexcept { owner_->transfer = value.release().ptr(); }

void promise_base::unhandled_exception() noexcept {
    set_error_from_current_exception();
    owner_->error = fetch_error();
}

void name_coroutine(nb::handle coro, nb::handle function_dict) noexcept {
    if (!is_pyglue_coroutine(coro.ptr())) return;
    static PyObject* const name_key = interned("__name__");
    static PyObject* const qualname_key = interned("__qualname__");
    coroutine_object* c = as_coro(coro.ptr());
    PyObject* name = PyDict_GetItem(function_dict.ptr(), name_key);
    if (name && PyUnicode_Check(name)) Py_SETREF(c->name, Py_NewRef(name));
    PyObject* qualname = PyDict_GetItem(function_dict.ptr(), qualname_key);
    if (qualname && PyUnicode_Check(qualname)) Py_SETREF(c->qualname, Py_NewRef(qualname));
}

}  // namespace detail

}  // namespace pyglue
