// pyglue/objects.cpp: dataclass records, enumerations and Python classes with C++ methods.
#include "pyglue/objects.hpp"

#include "pyglue/library_front.hpp"
#include "pyglue/support.hpp"

#include <algorithm>
#include <cstring>

namespace pyglue {

// ---------------------------------------------------------------- records

namespace {

/// The names an annotation sees: `typing`'s public names, overridden by the module's own.
nb::dict annotation_namespace(nb::module_& m) {
    nb::module_ typing = nb::module_::import_("typing");
    nb::dict ns;
    // The typing names go in first, so that the update below lets the module's own names win.
    for (nb::handle n : typing.attr("__all__")) ns[n] = typing.attr(n);
    ns.update(m.attr("__dict__"));  // a copy: eval adds __builtins__ to its globals
    return ns;
}

/// The dataclass repr of a record with masked fields, through reprlib.recursive_repr as dataclasses make it.
nb::object masked_repr(const char* module, const char* record_name, const std::vector<field>& fields) {
    static lazy_import recursive_repr("reprlib", "recursive_repr");
    // The lambda owns this list, because the repr runs long after the fields argument may be gone.
    // Fields declared without repr are left out of it.
    std::vector<std::pair<nb::str, bool>> shown;  // name and whether its secrets are masked
    for (const field& f : fields)
        if (f.repr) shown.emplace_back(nb::str(f.name), f.masked);
    const std::string qualname = std::string(record_name) + ".__repr__";
    nb::object fn = function(
        "__repr__", {"self"},
        [shown = std::move(shown)](const call& c) -> nb::object {
            nb::handle self = c[0];
            nb::list parts;
            for (const auto& [name, masked] : shown) {
                nb::object value = self.attr(name);
                // A masked field shows the repr of a masked copy, so the record's own value stays
                // as it is; other fields show their plain repr.
                parts.append(nb::str("{}={}").format(name, nb::repr(masked ? masked_secrets(value) : value)));
            }
            // The name comes from the instance's type, so a subclass shows its own name rather
            // than the record's.
            nb::object cls_name = nb::handle((PyObject*) Py_TYPE(self.ptr())).attr("__qualname__");
            return nb::str("{}({})").format(cls_name, nb::str(", ").attr("join")(parts));
        },
        "Return repr(self), with secrets masked.", plain, module, qualname.c_str());
    // A record reached again inside its own repr prints as "..." instead of recursing without end.
    nb::object wrapped = recursive_repr()(fn);
    wrapped.attr("__masks_secrets__") = nb::bool_(true);  // masked_secrets shows such a record as it is
    return wrapped;
}

}  // namespace

// Builds the class with dataclasses.make_dataclass from evaluated annotations and field specs,
// then binds it in the module. The methods dict is the caller's own object, and the entries added
// below show up there too.
nb::object record(nb::module_& m, const char* name, const std::vector<field>& fields, nb::dict methods) {
    static lazy_import make_dataclass("dataclasses", "make_dataclass");
    static lazy_import field_fn("dataclasses", "field");
    static lazy_import eval_fn("builtins", "eval");
    nb::dict ns = annotation_namespace(m);
    nb::list specs;
    for (const field& f : fields) {
        // The annotation is source text; evaluating it gives dataclasses the real type object
        // instead of a string.
        nb::object type = eval_fn(f.type, ns);
        nb::dict kw;
        // An invalid handle means no default at all, which differs from a default of None.
        // Dataclasses reject a field that has both a default and a factory.
        if (f.default_value.is_valid()) kw["default"] = f.default_value;
        if (f.default_factory.is_valid()) kw["default_factory"] = f.default_factory;
        if (!f.repr) kw["repr"] = false;
        if (!f.compare) kw["compare"] = false;
        if (f.kw_only) kw["kw_only"] = true;
        nb::object spec = field_fn(**kw);
        specs.append(nb::make_tuple(f.name, type, spec));
    }
    nb::object module_name = m.attr("__name__");
    // Without a masked field the repr that dataclasses generates is left in place. With one, the
    // masking repr replaces a __repr__ already in methods.
    if (std::any_of(fields.begin(), fields.end(), [](const field& f) { return f.masked; })) {
        const std::string module = nb::cast<std::string>(module_name);
        methods["__repr__"] = masked_repr(module.c_str(), name, fields);  // dataclass() keeps a __repr__ given
    }
    methods["__module__"] = module_name;
    methods["__qualname__"] = name;
    nb::object cls = make_dataclass(name, specs, nb::arg("namespace") = methods);
    // make_dataclass may set __module__ from the calling Python frame, so the right name is
    // written again afterwards.
    cls.attr("__module__") = module_name;
    m.attr(name) = cls;
    return cls;
}

// ----------------------------------------------------------- enumerations

nb::object enumeration(nb::module_& m, const char* name, const std::vector<std::pair<const char*, nb::object>>& members,
                       nb::handle mixin) {
    static lazy_import enum_cls("enum", "Enum");
    nb::list items;
    for (const auto& [member, value] : members) items.append(nb::make_tuple(member, value));
    // Module and qualname are passed explicitly because Enum would otherwise guess the module from
    // the calling frame, and pickling by name depends on it. The type argument is passed only when
    // there is a mixin. Two members with equal values become one member and an alias.
    nb::object cls = mixin.is_valid()
                         ? enum_cls(name, items, nb::arg("module") = m.attr("__name__"), nb::arg("qualname") = name,
                                    nb::arg("type") = mixin)
                         : enum_cls(name, items, nb::arg("module") = m.attr("__name__"), nb::arg("qualname") = name);
    m.attr(name) = cls;
    return cls;
}

// Inserts into an open-addressed table keyed by object address, not by Python equality. No
// reference to the key is taken here, so a key must stay alive for as long as its entry is used.
void identity_index::add(PyObject* key, int value) {
    // From an empty table the first key makes 16 slots. The ninth finds 2 * 9 > 16 and grows the
    // table to 64, the first power of two that is at least 4 * 9.
    if (2 * (count_ + 1) > keys_.size()) {  // grow to keep at most half of the slots taken
        size_t capacity = 16;               // a power of two, so that `mask_` reaches every slot
        while (capacity < 4 * (count_ + 1)) capacity *= 2;
        std::vector<PyObject*> old_keys(capacity, nullptr);
        std::vector<int> old_values(old_keys.size(), -1);
        old_keys.swap(keys_);
        old_values.swap(values_);
        // The mask must match the new size before the keys go back in, since probing wraps with
        // it. The count restarts at 0 because each re-added key is counted again; these nested
        // calls have room enough not to grow the table.
        mask_ = keys_.size() - 1;
        count_ = 0;
        for (size_t i = 0; i < old_keys.size(); ++i)
            if (old_keys[i]) add(old_keys[i], old_values[i]);
    }
    // Probes one slot at a time, wrapping at the end, until it meets the key or an empty slot. At
    // least half of the slots are empty, so the loop ends.
    size_t i = slot(key);
    while (keys_[i] && keys_[i] != key) i = (i + 1) & mask_;
    // Adding a key that is already present replaces its value and leaves the count alone.
    if (!keys_[i]) ++count_;
    keys_[i] = key;
    values_[i] = value;
}

// ---------------------------------------------------------------- classes

class_builder::class_builder(nb::module_& m, const char* name)
    : module_(m), module_name_(nb::cast<std::string>(m.attr("__name__"))), name_(name) {
    ns_["__module__"] = module_name_.c_str();
    ns_["__qualname__"] = name;
}

// Creates the function without storing it, so that the def variants can wrap it first. The
// qualified name joins class and method, as in "Name.method".
nb::object class_builder::method(const char* name, params ps, impl fn, const char* doc, unsigned flags) {
    std::string qualname = name_ + "." + name;
    return function(name, std::move(ps), std::move(fn), doc, flags, module_name_.c_str(), qualname.c_str());
}

void class_builder::check(const char* name, const params& ps, size_t arity) const {
    detail::check_arity((name_ + "." + name).c_str(), ps, arity);
}

// Stores the method in the namespace that finish() copies into the class; a later definition of
// the same name replaces the earlier one.
class_builder& class_builder::def(const char* name, params ps, impl fn, const char* doc, unsigned flags) {
    ns_[name] = method(name, std::move(ps), std::move(fn), doc, flags);
    return *this;
}

class_builder& class_builder::def_static(const char* name, params ps, impl fn, const char* doc) {
    static lazy_import staticmethod("builtins", "staticmethod");
    ns_[name] = staticmethod(method(name, std::move(ps), std::move(fn), doc, plain));
    return *this;
}

class_builder& class_builder::def_class(const char* name, params ps, impl fn, const char* doc) {
    static lazy_import classmethod("builtins", "classmethod");
    ns_[name] = classmethod(method(name, std::move(ps), std::move(fn), doc, plain));
    return *this;
}

class_builder& class_builder::def_property(const char* name, impl getter, impl setter, const char* doc) {
    static lazy_import property("builtins", "property");
    nb::object fget = method(name, {"self"}, std::move(getter), doc, plain);
    // An empty setter gives None for fset, which makes the property read-only: assigning to it
    // raises AttributeError.
    nb::object fset = setter ? method(name, {"self", "value"}, std::move(setter), nullptr, plain) : nb::none();
    ns_[name] = property(fget, fset, nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    return *this;
}

class_builder& class_builder::attr(const char* name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

class_builder& class_builder::doc(const char* text) {
    ns_["__doc__"] = text;
    return *this;
}

nb::object class_builder::finish(std::vector<nb::handle> bases, nb::handle metaclass) {
    // types.new_class works out the metaclass from the bases when none is given and calls its
    // __prepare__, which a plain type() call would not do.
    static lazy_import new_class("types", "new_class");
    nb::list base_list;
    for (nb::handle b : bases) base_list.append(b);
    nb::dict kwds;
    if (metaclass.is_valid()) kwds["metaclass"] = metaclass;
    // This is a second reference to the same dict, not a copy; the callback holds it, so it does
    // not depend on the builder.
    nb::dict ns = ns_;
    // new_class calls this with the namespace that the metaclass prepared, and the collected
    // attributes are copied into it before the class is created.
    nb::object fill = function("exec_body", {"ns"}, [ns](const call& a) {
        a[0].attr("update")(ns);
        return nb::none();
    });
    nb::object cls = new_class(name_.c_str(), nb::tuple(base_list), kwds, fill);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------- record types

record_type record_builder::finish() {
    record_type out;
    nb::object cls = record(module_, name_, fields_, methods_.ns_);
    // The record type keeps raw pointers, so it takes its own references to the class, the
    // defaults and the factories, which would otherwise depend on the builder's handles.
    out.cls_ = cls.inc_ref().ptr();
    for (const field& f : fields_)
        out.fields_.push_back({intern(f.name), f.default_value.is_valid() ? f.default_value.inc_ref().ptr() : nullptr,
                               f.default_factory.is_valid() ? f.default_factory.inc_ref().ptr() : nullptr});
    // A class without __post_init__ can be filled attribute by attribute; one that has it must go
    // through its constructor so that the hook runs.
    out.direct_ = !nb::hasattr(cls, "__post_init__");
    return out;
}

void record_type::missing(const std::vector<size_t>& fields) const {
    // CPython's text: missing 2 required positional arguments: 'a' and 'b'
    std::string names;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Two names are joined as 'a' and 'b', three as 'a', 'b', and 'c', with the comma before
        // "and" that CPython writes.
        if (i > 0) names += fields.size() == 2 ? " and " : (i + 1 == fields.size() ? ", and " : ", ");
        names += "'" + std::string(PyUnicode_AsUTF8(fields_[fields[i]].name)) + "'";
    }
    raise(PyExc_TypeError, std::string(nb::str(nb::handle(cls_).attr("__qualname__")).c_str()) +
                               ".__init__() missing " + std::to_string(fields.size()) +
                               " required positional argument" + (fields.size() == 1 ? "" : "s") + ": " + names);
}

// Expects one entry per field, in field order, with null for a field not given. The entries are
// borrowed for the duration of the call.
nb::object record_type::build(PyObject* const* values) const {
    assert(cls_ && "pyglue::record_type used before finish()");
    std::vector<size_t> absent;
    // Collects every field that has no value, default or factory before raising, so that one error
    // names them all.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (!values[i] && !fields_[i].default_value && !fields_[i].default_factory) absent.push_back(i);
    if (!absent.empty()) missing(absent);
    if (!direct_) {
        // Passing by keyword also suits keyword-only fields. Fields left out get their defaults
        // from the class's own __init__.
        nb::dict kw;
        for (size_t i = 0; i < fields_.size(); ++i)
            if (values[i]) kw[nb::handle(fields_[i].name)] = nb::handle(values[i]);
        return nb::handle(cls_)(**kw);
    }
    static PyObject* const no_args = PyTuple_New(0);
    // Calls object's tp_new directly, which creates the instance without running __init__.
    nb::object self = checked(PyBaseObject_Type.tp_new((PyTypeObject*) cls_, no_args, nullptr));
    for (size_t i = 0; i < fields_.size(); ++i) {
        const slot& f = fields_[i];
        nb::object made;
        PyObject* v = values[i];
        if (!v) {
            if (f.default_value) {
                v = f.default_value;
            } else {
                // The factory runs once for each instance, so mutable defaults are not shared. The
                // made object holds the new value until the attribute has its own reference.
                made = checked(PyObject_CallNoArgs(f.default_factory));
                v = made.ptr();
            }
        }
        // The generic setter bypasses a __setattr__ that the class defines.
        if (PyObject_GenericSetAttr(self.ptr(), f.name, v) < 0) throw nb::python_error();
    }
    return self;
}

// Takes values by position. The list may be shorter than the fields, and a null handle marks a
// field as not given; build() then supplies the default or reports the field as missing.
nb::object record_type::make(std::initializer_list<nb::handle> values) const {
    if (values.size() > fields_.size())
        raise(PyExc_TypeError, std::string(nb::str(nb::handle(cls_).attr("__qualname__")).c_str()) + " takes " +
                                   std::to_string(fields_.size()) + " fields but " + std::to_string(values.size()) +
                                   " were given");
    if (direct_ && values.size() == fields_.size() &&
        std::all_of(values.begin(), values.end(), [](nb::handle v) { return v.ptr() != nullptr; })) {
        // Every field given: the instance is filled in field order without any bookkeeping (per-item records).
        static PyObject* const no_args = PyTuple_New(0);
        nb::object self = checked(PyBaseObject_Type.tp_new((PyTypeObject*) cls_, no_args, nullptr));
        const slot* f = fields_.data();
        // The slot pointer advances together with the values; the size check above keeps it within
        // the fields.
        for (nb::handle v : values)
            if (PyObject_GenericSetAttr(self.ptr(), (f++)->name, v.ptr()) < 0) throw nb::python_error();
        return self;
    }
    // With two values for three fields the third slot stays null, and build() treats that field as
    // not given.
    std::vector<PyObject*> slots(fields_.size(), nullptr);
    size_t i = 0;
    for (nb::handle v : values) slots[i++] = v.ptr();
    return build(slots.data());
}

nb::object record_type::make(std::initializer_list<std::pair<const char*, nb::handle>> values) const {
    std::vector<PyObject*> slots(fields_.size(), nullptr);
    // Finds each field by a linear search over the names, so the order of the pairs does not
    // matter. If a name is repeated, the last value wins.
    for (const auto& [name, value] : values) {
        size_t i = 0;
        while (i < fields_.size() && std::strcmp(PyUnicode_AsUTF8(fields_[i].name), name) != 0) ++i;
        if (i == fields_.size())
            raise(PyExc_TypeError, std::string(nb::str(nb::handle(cls_).attr("__qualname__")).c_str()) +
                                       ".__init__() got an unexpected keyword argument '" + name + "'");
        slots[i] = value.ptr();
    }
    return build(slots.data());
}

// ------------------------------------------------------------ small gaps

nb::object guarded_import_from(const char* module, const char* name) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) {
        // Only ImportError and its subclasses count as unavailable and give a null object; another
        // error raised while the module loads reaches the caller.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return find_attr(nb::steal(mod), nb::str(name));
}

static nb::object attached(nb::module_& m, nb::handle cls, const char* name, params ps, impl fn, const char* doc,
                           unsigned flags) {
    std::string module_name = nb::cast<std::string>(m.attr("__name__"));
    // Starts from the class's own __qualname__, so a method attached to a nested class gets the
    // full dotted path.
    std::string qualname = nb::cast<std::string>(cls.attr("__qualname__")) + "." + name;
    return function(name, std::move(ps), std::move(fn), doc, flags, module_name.c_str(), qualname.c_str());
}

// Adds a method to a class that already exists, and returns the function so that the caller can
// keep it, for instance as the own argument of is_own_method.
nb::object attach(nb::module_& m, nb::handle cls, const char* name, params ps, impl fn, const char* doc,
                  unsigned flags) {
    nb::object f = attached(m, cls, name, std::move(ps), std::move(fn), doc, flags);
    cls.attr(name) = f;
    return f;
}

nb::object attach_classmethod(nb::module_& m, nb::handle cls, const char* name, params ps, impl fn, const char* doc) {
    static lazy_import classmethod("builtins", "classmethod");
    nb::object f = attached(m, cls, name, std::move(ps), std::move(fn), doc, plain);
    cls.attr(name) = classmethod(f);
    // Returns the plain function, not the classmethod object stored on the class.
    return f;
}

namespace {

const name result_name{"_result"};

/// Raises StopIteration carrying the result (an instance, so a tuple result is not taken for arguments).
nb::object stop_with_result(nb::handle self) {
    nb::object stop = checked(PyObject_CallOneArg(PyExc_StopIteration, nb::object(self.attr(result_name)).ptr()));
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    throw nb::python_error();
}

nb::handle completed_class() {
    // The class is built on the first call and its reference is released into the static pointer,
    // so it lives until the process ends.
    static PyObject* cls = [] {
        nb::module_ home = nb::borrow<nb::module_>(checked(PyModule_New("korvane")));
        // The abstract base makes instances count as coroutines, provides close(), and has a
        // throw() that raises the exception it is given.
        nb::object coroutine_abc = import("collections.abc").attr("Coroutine");
        class_builder b(home, "completed");
        b.doc("An awaitable that has already finished: awaiting it gives its result at once.")
            .def("send", {"self", "value"}, [](const call& a) -> nb::object { return stop_with_result(a[0]); })
            .def("__next__", {"self"}, [](const call& a) -> nb::object { return stop_with_result(a[0]); })
            .def("__iter__", {"self"}, [](const call& a) { return nb::borrow(a[0]); })
            .def("__await__", {"self"}, [](const call& a) { return nb::borrow(a[0]); })
            .def("throw", {"self", "typ", {"val", nb::none()}, {"tb", nb::none()}},
                 [coroutine_abc](const call& a) { return coroutine_abc.attr("throw")(a[0], a[1], a[2], a[3]); });
        return b.finish({coroutine_abc}).release().ptr();
    }();
    return cls;
}

}  // namespace

nb::object completed(nb::handle value) {
    nb::object out = completed_class()();
    // The result is stored on the instance, and send() and __next__() only read it, so a second
    // await gives the same value again.
    out.attr(result_name) = value;
    return out;
}

bool is_own_method(nb::handle found, nb::handle self, nb::handle own) {
    // The type check must come first, because the two macros read the object as a bound method
    // without checking. An override in a subclass has another function, and a method bound to
    // another object has another self; both give false.
    return PyMethod_Check(found.ptr()) && PyMethod_GET_FUNCTION(found.ptr()) == own.ptr() &&
           PyMethod_GET_SELF(found.ptr()) == self.ptr();
}

}  // namespace pyglue
