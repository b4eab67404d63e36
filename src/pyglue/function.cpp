// pyglue/function.cpp: the function object type and CPython-compatible argument binding.
#include "pyglue/function.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/support.hpp"

#include <structmember.h>

#include <cstring>
#include <memory>
#include <string>

namespace pyglue {

// `call` keeps its fields private and befriends this struct, so the binding code fills them here.
// Both arrays are borrowed: a `call` is valid only while the vectorcall that built it is running.
struct function_access {
    static call make(PyObject* const* slots, const char* const* names, size_t size) {
        call c;
        c.slots_ = slots;
        c.names_ = names;
        c.size_ = size;
        return c;
    }
};

namespace {

enum class kind { positional_only, positional, var_positional, keyword_only, var_keyword };

// A null `default_value` marks a required parameter, as in `param`. `name` has no stars, and `k`
// holds no value until `function` assigns it.
struct param_info {
    nb::str name;
    nb::object default_value;
    kind k;
};

// A parameter has the same index in `params`, in `slot_names` and in the slots of a call. The bare
// markers "/" and "*" leave no entry, only their effect on `k`.
struct func_data {
    std::string qualname;  // for error messages
    std::vector<param_info> params;
    size_t n_positional = 0;  // positional-only + positional-or-keyword
    // Slot index of the "*args" and "**kwargs" parameters, or -1 when the list has none.
    int var_positional = -1, var_keyword = -1;
    bool coroutine = false;               // the coroutine it returns takes the function's names
    std::vector<const char*> slot_names;  // UTF-8 of params[i].name, for typed conversions
    impl fn;
};

// Layout of the Python object. `func_members` publishes the offsets of the first three fields to
// the type, and the object owns `data`, which `func_dealloc` deletes.
struct func_object {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    func_data* data;
    // Not in __dict__: functools.wraps copies a wrapped method's __dict__ into its wrapper, where a
    // signature that still names `self` would win over inspect's unwrapping.
    PyObject* signature;
};

// Calls to functions with up to 12 slots bind on the stack; longer lists need a heap allocation
// per call.
constexpr size_t inline_slots = 12;

[[noreturn]] void fail(PyObject* type, const std::string& msg) { raise(type, msg); }

std::string quoted_list(const std::vector<const param_info*>& names) {
    // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + std::string(names[i]->name.c_str()) + "'";
    }
    return out;
}

// Does not return, because `fail` throws. With a and b missing from f: "f() missing 2 required
// positional arguments: 'a' and 'b'".
void raise_missing(const func_data& d, const std::vector<const param_info*>& missing, const char* what) {
    std::string msg = d.qualname + "() missing " + std::to_string(missing.size()) + " required " + what + " argument" +
                      (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing);
    fail(PyExc_TypeError, msg);
}

// Must run before defaults are filled in, since a non-null keyword-only slot is counted as given
// by the caller. For f(a, b=1) called with three values, `with_default` is 1 and `n` is 2: "f()
// takes from 1 to 2 positional arguments but 3 were given".
void raise_too_many_positional(const func_data& d, size_t given, PyObject* const* slots) {
    size_t with_default = 0;
    for (size_t i = 0; i < d.n_positional; ++i)
        if (d.params[i].default_value.is_valid()) ++with_default;
    size_t kwonly_given = 0;
    for (size_t i = 0; i < d.params.size(); ++i)
        if (d.params[i].k == kind::keyword_only && slots[i]) ++kwonly_given;
    size_t n = d.n_positional;
    std::string sig =
        with_default ? "from " + std::to_string(n - with_default) + " to " + std::to_string(n) : std::to_string(n);
    std::string kwonly;
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given == 1 ? "" : "s") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given == 1 ? "" : "s") + ")";
    std::string msg = d.qualname + "() takes " + sig + " positional argument" +
                      ((with_default == 0 && n == 1) ? "" : "s") + " but " + std::to_string(given) + kwonly + " " +
                      ((given == 1 && !kwonly_given) ? "was" : "were") + " given";
    fail(PyExc_TypeError, msg);
}

// Returns the slot index, or -1. Parameter names are interned, and so are most keyword names in
// calls, so the pointer pass usually succeeds; the second pass catches equal strings that are
// distinct objects. It can also return a starred parameter's index, so callers must check the
// kind.
int find_keyword(const func_data& d, PyObject* key) {
    for (size_t i = 0; i < d.params.size(); ++i)
        if (d.params[i].name.ptr() == key) return (int) i;
    for (size_t i = 0; i < d.params.size(); ++i) {
        int eq = PyUnicode_Compare(d.params[i].name.ptr(), key);
        if (eq == 0) return (int) i;
    }
    return -1;
}

// Binds in a fixed order: positionals, star containers, keywords, the surplus check, defaults,
// then the missing check. Slots hold borrowed references, kept alive by the caller's arguments, by
// `var_tuple` and `var_dict`, or by the stored defaults.
PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    func_data& d = *((func_object*) self)->data;
    // The raw count may carry a flag bit that the macro strips.
    size_t nargs = PyVectorcall_NARGS(nargsf);
    size_t np = d.params.size();
    PyObject* small[inline_slots];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (np > inline_slots) {
        large.resize(np);
        slots = large.data();
    }
    // Null means "not given"; the duplicate, default and missing checks below all depend on it.
    std::fill(slots, slots + np, nullptr);

    try {
        // Declared at this level so that the tuple and dict outlive the call of `d.fn`, whose
        // slots only borrow them.
        nb::object var_tuple, var_dict;
        size_t npos = std::min(nargs, d.n_positional);
        for (size_t i = 0; i < npos; ++i) slots[i] = args[i];
        if (d.var_positional >= 0) {
            // With two positional parameters and five values, `extra` is 3 and args[2] to args[4]
            // go into the tuple. With no surplus the slot gets an empty tuple, so it is not
            // reported as missing.
            size_t extra = nargs > d.n_positional ? nargs - d.n_positional : 0;
            var_tuple = nb::steal(PyTuple_New((Py_ssize_t) extra));
            for (size_t i = 0; i < extra; ++i) {
                // PyTuple_SET_ITEM steals a reference while `args` is only borrowed, hence the
                // increment.
                Py_INCREF(args[d.n_positional + i]);
                PyTuple_SET_ITEM(var_tuple.ptr(), (Py_ssize_t) i, args[d.n_positional + i]);
            }
            slots[d.var_positional] = var_tuple.ptr();
        }
        if (d.var_keyword >= 0) {
            var_dict = nb::steal(PyDict_New());
            slots[d.var_keyword] = var_dict.ptr();
        }
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                // Keyword values follow the positional ones in `args`; `kwnames` holds only the
                // names.
                PyObject* value = args[nargs + (size_t) k];
                int idx = find_keyword(d, key);
                // An unknown name is given the kind `var_keyword` so that it fails the test for a
                // nameable slot below.
                kind kk = idx >= 0 ? d.params[(size_t) idx].k : kind::var_keyword;
                if (idx >= 0 && (kk == kind::positional || kk == kind::keyword_only)) {
                    // In f(1, a=2) the positional value has already filled the slot of a, so the
                    // keyword is a duplicate.
                    if (slots[idx])
                        fail(PyExc_TypeError, d.qualname + "() got multiple values for argument '" +
                                                  std::string(PyUnicode_AsUTF8(key)) + "'");
                    slots[idx] = value;
                } else if (d.var_keyword >= 0) {
                    // This also takes a keyword that matches a positional-only name: with f(a, /,
                    // **kw), the call f(1, a=2) puts a into kw.
                    if (PyDict_SetItem(var_dict.ptr(), key, value) < 0) throw nb::python_error();
                } else if (idx >= 0 && kk == kind::positional_only) {
                    fail(PyExc_TypeError, d.qualname +
                                              "() got some positional-only arguments passed as keyword arguments: '" +
                                              std::string(PyUnicode_AsUTF8(key)) + "'");
                } else {
                    fail(PyExc_TypeError, d.qualname + "() got an unexpected keyword argument '" +
                                              std::string(PyUnicode_AsUTF8(key)) + "'");
                }
            }
        }
        // Placed after the keywords so that the message can count keyword-only arguments, and
        // before defaults would inflate that count.
        if (nargs > d.n_positional && d.var_positional < 0) raise_too_many_positional(d, nargs, slots);

        // All missing names are collected before raising, so one error lists them together;
        // positional ones are reported first.
        std::vector<const param_info*> missing_positional, missing_keyword;
        for (size_t i = 0; i < np; ++i) {
            if (slots[i]) continue;
            const param_info& p = d.params[i];
            if (p.default_value.is_valid())
                slots[i] = p.default_value.ptr();
            else if (p.k == kind::keyword_only)
                missing_keyword.push_back(&p);
            else
                missing_positional.push_back(&p);
        }
        if (!missing_positional.empty()) raise_missing(d, missing_positional, "positional");
        if (!missing_keyword.empty()) raise_missing(d, missing_keyword, "keyword-only");

        // The result is an owned reference, and `release` below hands it to the interpreter.
        nb::object result = d.fn(function_access::make(slots, d.slot_names.data(), np));
        // Names are read from `__dict__` at each call, so a later change to `__name__` reaches new
        // coroutines.
        if (d.coroutine) detail::name_coroutine(result, ((func_object*) self)->dict);
        return result.release().ptr();
    } catch (...) {
        // A C++ exception must not leave this noexcept function; the interpreter expects null with
        // a Python error set.
        set_error_from_current_exception();
        return nullptr;
    }
}

// Access through the class passes a null `obj` and yields the function itself; access through an
// instance yields a bound method that passes `obj` as the first argument.
PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Instances of a heap type own a reference to their type, so the type is visited too.
int func_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* f = (func_object*) self;
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// `data` stays until deallocation, while the two cleared fields become null, which
// `func_get_signature` accepts.
int func_clear(PyObject* self) noexcept {
    Py_CLEAR(((func_object*) self)->dict);
    Py_CLEAR(((func_object*) self)->signature);
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-destroyed object; it is
// harmless if `function` failed before tracking. `tp` is saved because the type reference is
// dropped only after the object's memory is gone.
void func_dealloc(PyObject* self) noexcept {
    auto* f = (func_object*) self;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    delete f->data;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Prints the qualname fixed at creation, not a `__qualname__` reassigned later.
PyObject* func_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %s at %p>", ((func_object*) self)->data->qualname.c_str(), self);
}

// Pickled by reference, like a module-level Python function or method.
PyObject* func_reduce(PyObject* self, PyObject*) noexcept { return PyObject_GetAttrString(self, "__qualname__"); }

PyMethodDef func_methods[] = {
    {"__reduce__", (PyCFunction) func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec recognises these special names and turns them into the type's vectorcall, dict
// and weak reference offsets.
PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(func_object, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(func_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(func_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* func_get_signature(PyObject* self, void*) noexcept {
    PyObject* s = ((func_object*) self)->signature;
    return Py_NewRef(s ? s : Py_None);
}

// `del f.__signature__` arrives as a null `value`; it is accepted, and later reads give None.
int func_set_signature(PyObject* self, PyObject* value, void*) noexcept {
    Py_XSETREF(((func_object*) self)->signature, Py_XNewRef(value));
    return 0;
}

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", func_get_signature, func_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call unpacks a tuple and dict call into the vectorcall form, so both routes share
// the same binding.
PyType_Slot func_slots[] = {
    {Py_tp_getset, (void*) func_getset},       {Py_tp_call, (void*) PyVectorcall_Call},
    {Py_tp_descr_get, (void*) func_descr_get}, {Py_tp_traverse, (void*) func_traverse},
    {Py_tp_clear, (void*) func_clear},         {Py_tp_dealloc, (void*) func_dealloc},
    {Py_tp_repr, (void*) func_repr},           {Py_tp_methods, (void*) func_methods},
    {Py_tp_members, (void*) func_members},     {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.f(x) without building a bound method,
// which fits `func_descr_get`. Instantiation from Python is disallowed because only `function`
// sets `data`.
PyType_Spec func_spec = {
    "korvane.function",
    sizeof(func_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    func_slots,
};

PyTypeObject* func_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        type = (PyTypeObject*) PyType_FromSpec(&func_spec);
        if (!type) throw nb::python_error();
    }
    return type;
}

// The code object is a descriptive shell with no body to run, and the module name stands in as its
// file name. Code objects are immutable, so the coroutine flag needs a changed copy from
// `replace`.
nb::object make_code(const std::string& module, const char* name, bool is_coroutine) {
    PyCodeObject* code = PyCode_NewEmpty(module.c_str(), name, 0);
    if (!code) throw nb::python_error();
    nb::object out = nb::steal((PyObject*) code);
    if (is_coroutine) {
        constexpr int co_coroutine = 0x0080;
        int flags = nb::cast<int>(out.attr("co_flags"));
        out = out.attr("replace")(nb::arg("co_flags") = flags | co_coroutine);
    }
    return out;
}

}  // namespace

// Parses the list and builds the inspect parameters first, then creates the object and fills its
// `__dict__`. For {"a", "/", "b", "*", "c"}, a becomes positional-only, b positional and c
// keyword-only, giving three slots and `n_positional` 2.
nb::object function(const char* name, params ps, impl fn, const char* doc, unsigned flags, const char* module,
                    const char* qualname) {
    auto data = std::make_unique<func_data>();
    data->qualname = qualname ? qualname : name;
    data->fn = std::move(fn);
    data->coroutine = flags & coroutine;

    static lazy_import signature_cls("inspect", "Signature");
    static lazy_import parameter_cls("inspect", "Parameter");
    nb::list sig_params;
    nb::list defaults;
    nb::dict kwdefaults;
    bool keyword_only = false;
    for (size_t i = 0; i < ps.size(); ++i) {
        const param& p = ps[i];
        if (std::strcmp(p.name, "/") == 0) {
            // "/" acts backwards on what was already parsed; `n_positional` is unchanged because
            // it counts both positional kinds.
            for (auto& earlier : data->params) earlier.k = kind::positional_only;
            continue;
        }
        if (std::strcmp(p.name, "*") == 0) {
            keyword_only = true;
            continue;
        }
        param_info info;
        const char* pname = p.name;
        // Tested before the single star, which "**kwargs" would also match.
        if (std::strncmp(pname, "**", 2) == 0) {
            info.k = kind::var_keyword;
            pname += 2;
            data->var_keyword = (int) data->params.size();
        } else if (pname[0] == '*') {
            info.k = kind::var_positional;
            pname += 1;
            keyword_only = true;
            data->var_positional = (int) data->params.size();
        } else {
            info.k = keyword_only ? kind::keyword_only : kind::positional;
            if (!keyword_only) data->n_positional++;
        }
        // Interning is what makes the pointer comparison in `find_keyword` effective.
        info.name = nb::steal<nb::str>(PyUnicode_InternFromString(pname));
        info.default_value = p.default_value;
        if (info.default_value.is_valid()) {
            if (info.k == kind::keyword_only)
                kwdefaults[info.name] = info.default_value;
            else
                defaults.append(info.default_value);
        }
        data->params.push_back(std::move(info));
    }
    // These pointers refer to UTF-8 text owned by the name strings, which `params` keeps alive as
    // long as the function.
    for (const auto& info : data->params) data->slot_names.push_back(info.name.c_str());
    for (const auto& info : data->params) {
        const char* kind_name = nullptr;
        switch (info.k) {
            case kind::positional_only:
                kind_name = "POSITIONAL_ONLY";
                break;
            case kind::positional:
                kind_name = "POSITIONAL_OR_KEYWORD";
                break;
            case kind::var_positional:
                kind_name = "VAR_POSITIONAL";
                break;
            case kind::keyword_only:
                kind_name = "KEYWORD_ONLY";
                break;
            case kind::var_keyword:
                kind_name = "VAR_KEYWORD";
                break;
        }
        nb::object k = parameter_cls.get().attr(kind_name);
        if (info.default_value.is_valid())
            sig_params.append(parameter_cls(info.name, k, nb::arg("default") = info.default_value));
        else
            sig_params.append(parameter_cls(info.name, k));
    }

    std::string mod = module ? module : "korvane";
    auto* f = PyObject_GC_New(func_object, func_type());
    if (!f) throw nb::python_error();
    // PyObject_GC_New leaves these fields uninitialised, so each is set before anything can fail
    // and run `func_dealloc`.
    f->vectorcall = func_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->signature = nullptr;
    f->data = data.release();
    // From here `self` owns the object, and an exception below frees it together with `data`.
    nb::object self = nb::steal((PyObject*) f);
    f->dict = PyDict_New();
    if (!f->dict) throw nb::python_error();
    // Tracking waits until the fields are valid, since the allocations that follow may start a
    // collection.
    PyObject_GC_Track((PyObject*) f);

    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = nb::str(name);
    d["__qualname__"] = nb::str(f->data->qualname.c_str());
    d["__module__"] = nb::str(mod.c_str());
    d["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    d["__defaults__"] = defaults.size() ? nb::object(nb::tuple(defaults)) : nb::none();
    d["__kwdefaults__"] = kwdefaults.size() ? nb::object(kwdefaults) : nb::none();
    d["__annotations__"] = nb::dict();
    // inspect.Signature rejects duplicate names and a wrong parameter order, so a bad list fails
    // when the function is made.
    f->signature = signature_cls(sig_params).release().ptr();
    d["__code__"] = make_code(mod, name, flags & coroutine);
    if (flags & coroutine) {
        static lazy_import asyncio_marker("asyncio.coroutines", "_is_coroutine");
        d["_is_coroutine"] = asyncio_marker.get();
        nb::object inspect = import("inspect");
        // The mark exists only in some Python versions, hence the test.
        if (nb::hasattr(inspect, "_is_coroutine_mark")) d["_is_coroutine_marker"] = inspect.attr("_is_coroutine_mark");
    }
    if (flags & abstract) d["__isabstractmethod__"] = true;
    return self;
}

// Takes `__module__` from the module's own name, so that pickling by name finds the attribute set
// here.
nb::object def(nb::module_& m, const char* name, params ps, impl fn, const char* doc, unsigned flags) {
    std::string mod = nb::cast<std::string>(m.attr("__name__"));
    nb::object f = function(name, std::move(ps), std::move(fn), doc, flags, mod.c_str());
    m.attr(name) = f;
    return f;
}

namespace detail {

void check_arity(const char* name, const params& ps, size_t arity) {
    size_t slots = 0;
    // "*args" and "**kwargs" do count: {"self", "*", "x", "**kw"} has three slots.
    for (const param& p : ps)
        if (std::strcmp(p.name, "/") != 0 && std::strcmp(p.name, "*") != 0) ++slots;
    if (slots != arity)
        raise(PyExc_TypeError, std::string("pyglue: the parameter list of ") + name + " has " + std::to_string(slots) +
                                   " slots but its C++ function takes " + std::to_string(arity) + " arguments");
}

// Tuple subclasses such as named tuples are refused; a "*args" slot passes because binding builds
// a plain tuple.
nb::tuple expect_tuple(nb::handle value, const char* name) {
    if (!PyTuple_CheckExact(value.ptr())) raise_arg_type(name, "tuple", value);
    return nb::borrow<nb::tuple>(value);
}

}  // namespace detail

// Exact comparison is enough, as the type is not declared subclassable. `obj` must not be null.
bool is_function(nb::handle obj) { return Py_TYPE(obj.ptr()) == func_type(); }

}  // namespace pyglue
