// pyglue/objects.hpp: dataclass records, enumerations and Python classes with C++ methods.
#pragma once

#include "pyglue/export.hpp"

#include "pyglue/function.hpp"
#include "pyglue/support.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

// ---------------------------------------------------------------- records

/// One dataclass field with its annotation: required, with a default, or with a default factory.
///
/// `type` is the annotation as written in Python ("int", "Optional[list[GateType]]"); `record`
/// evaluates it in the namespace of the module the record is defined on, over `typing`'s names,
/// so `dataclasses.fields(R)[i].type` and `inspect.signature(R)` show real types.
struct field {
    field(const char* name, const char* type) : name(name), type(type) {}
    field(const char* name, const char* type, nb::object default_value)
        : name(name), type(type), default_value(std::move(default_value)) {}
    static field factory(const char* name, const char* type, nb::object make) {
        field f(name, type);
        f.default_factory = std::move(make);
        return f;
    }
    field& hidden() {
        repr = false, compare = false;
        return *this;
    }  ///< repr=False, compare=False
    field& keyword_only() {
        kw_only = true;
        return *this;
    }
    /// The record's repr shows this field's value through masked_secrets (pyglue/library_front.hpp): secrets
    /// in a configuration map and URL passwords as "***". The value itself, equality and asdict are unchanged.
    field& secrets_masked() {
        masked = true;
        return *this;
    }

    const char* name;
    const char* type;
    nb::object default_value, default_factory;
    bool repr = true, compare = true, kw_only = false, masked = false;
};

/// A real dataclass made by `dataclasses.make_dataclass`, defined on `m`.
/// `methods` (pyglue functions and other attributes) go into its namespace. With a field whose secrets are
/// masked, `__repr__` is the dataclass's own form ("Name(field=value, ...)", the repr=False fields left out,
/// "..." for a record reached again inside its own repr) with that field's value masked.
/// An annotation that does not evaluate raises the error it gave.
nb::object record(nb::module_& m, const char* name, const std::vector<field>& fields, nb::dict methods = {});

// ----------------------------------------------------------- enumerations

/// A real `enum.Enum` made with the functional API and defined on `m`.
/// A member whose value repeats an earlier one is an alias of it. `mixin`, when given, is the functional
/// API's `type=` (such as `str`: members then compare equal to, and hash like, their values).
nb::object enumeration(nb::module_& m, const char* name, const std::vector<std::pair<const char*, nb::object>>& members,
                       nb::handle mixin = {});

/// A fixed set of objects (enumeration members, classes) mapped to small indices by identity, in O(1):
/// open addressing over the pointer bits, at most half full. The objects must outlive the index.
class identity_index {
public:
    void add(PyObject* key, int value);
    /// The index of `key`, or -1.
    int find(PyObject* key) const {
        if (keys_.empty()) return -1;
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) return values_[i];
            if (!keys_[i]) return -1;
        }
    }

private:
    size_t slot(PyObject* key) const { return size_t((uintptr_t(key) >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask_; }
    std::vector<PyObject*> keys_;
    std::vector<int> values_;
    size_t mask_ = 0, count_ = 0;
};

// ---------------------------------------------------------------- classes

/// Builds an ordinary Python class (or one with another metaclass, such as
/// `abc.ABCMeta`) whose methods are pyglue functions. Python subclasses
/// override its methods as usual.
class class_builder {
public:
    class_builder(nb::module_& m, const char* name);

    class_builder& def(const char* name, params ps, impl fn, const char* doc = nullptr, unsigned flags = plain);
    class_builder& def_static(const char* name, params ps, impl fn, const char* doc = nullptr);
    class_builder& def_class(const char* name, params ps, impl fn, const char* doc = nullptr);
    class_builder& def_property(const char* name, impl getter, impl setter = {}, const char* doc = nullptr);

    // Typed forms (see pyglue/function.hpp): each slot converted to its parameter's type, arity checked
    // here, a `task` result making a coroutine method.
    template <typename F>
        requires typed_callable<std::decay_t<F>>
    class_builder& def(const char* name, params ps, F&& fn, const char* doc = nullptr, unsigned flags = plain) {
        check(name, ps, typed<F>::arity);
        return def(name, std::move(ps), typed<F>::wrap(std::forward<F>(fn)), doc, flags | typed<F>::flags);
    }
    template <typename F>
        requires typed_callable<std::decay_t<F>>
    class_builder& def_static(const char* name, params ps, F&& fn, const char* doc = nullptr) {
        check(name, ps, typed<F>::arity);
        return def_static(name, std::move(ps), typed<F>::wrap(std::forward<F>(fn)), doc);
    }
    template <typename F>
        requires typed_callable<std::decay_t<F>>
    class_builder& def_class(const char* name, params ps, F&& fn, const char* doc = nullptr) {
        check(name, ps, typed<F>::arity);
        return def_class(name, std::move(ps), typed<F>::wrap(std::forward<F>(fn)), doc);
    }
    /// A read-only property whose getter takes `self`.
    template <typename G>
        requires typed_callable<std::decay_t<G>>
    class_builder& def_property(const char* name, G&& getter, const char* doc = nullptr) {
        check(name, {"self"}, typed<G>::arity);
        return def_property(name, typed<G>::wrap(std::forward<G>(getter)), impl{}, doc);
    }
    /// A property with a getter taking `self` and a setter taking `self, value`.
    template <typename G, typename S>
        requires typed_callable<std::decay_t<G>> && typed_callable<std::decay_t<S>>
    class_builder& def_property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
        check(name, {"self"}, typed<G>::arity);
        check(name, {"self", "value"}, typed<S>::arity);
        return def_property(name, typed<G>::wrap(std::forward<G>(getter)), typed<S>::wrap(std::forward<S>(setter)),
                            doc);
    }
    class_builder& attr(const char* name, nb::handle value);
    class_builder& doc(const char* text);

    /// Creates the class with `types.new_class` (so metaclasses and
    /// `__init_subclass__` behave as for a class statement) and defines it on
    /// the module.
    nb::object finish(std::vector<nb::handle> bases = {}, nb::handle metaclass = nb::handle());

    const std::string& name() const { return name_; }

private:
    friend class record_builder;
    nb::object method(const char* name, params ps, impl fn, const char* doc, unsigned flags);
    void check(const char* name, const params& ps, size_t arity) const;

    nb::module_ module_;
    std::string module_name_, name_;
    nb::dict ns_;
};

// ---------------------------------------------------------- record types

/// A dataclass made by `record_builder`, with a fast constructor for C++ callers.
///
/// `make` takes values in field order, or by field name; fields left out take their defaults (a factory
/// is called). When the class has no `__post_init__` the instance dictionary is filled directly, which
/// is what the generated `__init__` does without running its bytecode; otherwise the class is called.
/// Wrong counts, unknown names and missing required fields raise the TypeError `__init__` would.
/// Keep one in a static: it holds plain references for the life of the process.
class record_type {
public:
    record_type() = default;
    nb::handle cls() const { return cls_; }
    operator nb::handle() const { return cls_; }
    nb::object make(std::initializer_list<nb::handle> values) const;
    nb::object make(std::initializer_list<std::pair<const char*, nb::handle>> values) const;

private:
    friend class record_builder;
    struct slot {
        PyObject* name;             // interned
        PyObject* default_value;    // or null
        PyObject* default_factory;  // or null
    };
    nb::object build(PyObject* const* values) const;  // one value (or null: left out) per field
    [[noreturn]] void missing(const std::vector<size_t>& fields) const;

    PyObject* cls_ = nullptr;
    std::vector<slot> fields_;
    bool direct_ = false;  // no __post_init__: fill the instance dictionary
};

/// Builds a record (a real dataclass, through `record`) with methods that carry its qualname:
///
///     static pyglue::record_type group;
///     group = pyglue::record_builder(m, "EntangledGroup")
///                 .doc("Represents a group of entangled entities")
///                 .fields({{"group_id", "str"}, {"entity_ids", "Set[str]"},
///                          pyglue::field::factory("metadata", "Dict[str, Any]", dict_type)})
///                 .def("size", {"self"}, [](nb::handle self) { return nb::len(self.attr("entity_ids")); })
///                 .finish();
class record_builder {
public:
    record_builder(nb::module_& m, const char* name) : methods_(m, name), module_(m), name_(name) {}

    record_builder& fields(std::vector<field> fs) {
        for (field& f : fs) fields_.push_back(std::move(f));
        return *this;
    }
    record_builder& doc(const char* text) {
        methods_.doc(text);
        return *this;
    }
    record_builder& attr(const char* name, nb::handle value) {
        methods_.attr(name, value);
        return *this;
    }
    record_builder& def(const char* name, params ps, impl fn, const char* doc = nullptr, unsigned flags = plain) {
        methods_.def(name, std::move(ps), std::move(fn), doc, flags);
        return *this;
    }
    template <typename F>
        requires typed_callable<std::decay_t<F>>
    record_builder& def(const char* name, params ps, F&& fn, const char* doc = nullptr, unsigned flags = plain) {
        methods_.def(name, std::move(ps), std::forward<F>(fn), doc, flags);
        return *this;
    }
    template <typename G>
        requires typed_callable<std::decay_t<G>>
    record_builder& def_property(const char* name, G&& getter, const char* doc = nullptr) {
        methods_.def_property(name, std::forward<G>(getter), doc);
        return *this;
    }

    /// Makes the dataclass, defines it on the module and returns its record_type.
    record_type finish();

private:
    class_builder methods_;  // holds the namespace: methods get "<Record>.<name>" qualnames
    nb::module_ module_;
    const char* name_;
    std::vector<field> fields_;
};

// ------------------------------------------------------------ small gaps

/// `from <module> import <name>` under a guard: the object, or a null object when the module cannot be
/// imported (ImportError) or has no such name. Other errors propagate.
nb::object guarded_import_from(const char* module, const char* name);

/// Attaches a method to an existing class (one of another module), as `cls.<name> = <function>`, with
/// the qualname "<cls.__qualname__>.<name>" and this module's name as its __module__. Returns it.
nb::object attach(nb::module_& m, nb::handle cls, const char* name, params ps, impl fn, const char* doc = nullptr,
                  unsigned flags = plain);
/// The same as a classmethod.
nb::object attach_classmethod(nb::module_& m, nb::handle cls, const char* name, params ps, impl fn,
                              const char* doc = nullptr);
template <typename F>
    requires typed_callable<std::decay_t<F>>
nb::object attach(nb::module_& m, nb::handle cls, const char* name, params ps, F&& fn, const char* doc = nullptr,
                  unsigned flags = plain) {
    detail::check_arity(name, ps, typed<F>::arity);
    return attach(m, cls, name, std::move(ps), typed<F>::wrap(std::forward<F>(fn)), doc, flags | typed<F>::flags);
}
template <typename F>
    requires typed_callable<std::decay_t<F>>
nb::object attach_classmethod(nb::module_& m, nb::handle cls, const char* name, params ps, F&& fn,
                              const char* doc = nullptr) {
    detail::check_arity(name, ps, typed<F>::arity);
    return attach_classmethod(m, cls, name, std::move(ps), typed<F>::wrap(std::forward<F>(fn)), doc);
}

/// An awaitable that has already finished with `value`: `await`, asyncio.run and create_task take it (it
/// is a collections.abc.Coroutine), and one never awaited is dropped without a warning. It holds no
/// state, so one object may be returned again and again.
nb::object completed(nb::handle value = nb::none());

/// True when `found` (an attribute looked up on `self`) is the function `own` bound to `self`: the
/// module's own method, not replaced by a subclass, a patch or an instance attribute.
bool is_own_method(nb::handle found, nb::handle self, nb::handle own);

/// Native state owned by a Python object, held in one private attribute as a capsule that deletes it
/// with the object:
///
///     static const pyglue::native_state<cache> state{"_native"};
///     state.emplace(self, capacity);           // in __init__
///     cache& c = state.get(self);               // in methods; TypeError if self holds none
template <typename T>
class native_state {
public:
    constexpr explicit native_state(const char* attr) : attr_(attr) {}

    template <typename... Args>
    T& emplace(nb::handle self, Args&&... args) const {
        T* value = new T(std::forward<Args>(args)...);
        PyObject* capsule = PyCapsule_New(
            value, tag(), [](PyObject* c) noexcept { delete static_cast<T*>(PyCapsule_GetPointer(c, tag())); });
        if (!capsule) {
            delete value;
            throw nb::python_error();
        }
        nb::object held = nb::steal(capsule);
        self.attr(attr_) = held;
        return *value;
    }

    T& get(nb::handle self) const {
        nb::object held = find_attr(self, nb::str(attr_));
        void* p =
            held.is_valid() && PyCapsule_IsValid(held.ptr(), tag()) ? PyCapsule_GetPointer(held.ptr(), tag()) : nullptr;
        if (!p) raise(PyExc_TypeError, pyglue::type_name(self) + " object holds no native state");
        return *static_cast<T*>(p);
    }

private:
    static const char* tag() { return typeid(T).name(); }
    const char* attr_;
};

}  // namespace pyglue
