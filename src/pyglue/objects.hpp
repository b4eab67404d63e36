// pyglue/objects.hpp: dataclass records, enumerations and Python classes with C++ methods.
#pragma once

#include "pyglue/function.hpp"
#include "pyglue/support.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace pyglue {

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
    field& hidden() { repr = false, compare = false; return *this; }  ///< repr=False, compare=False
    field& keyword_only() { kw_only = true; return *this; }

    const char* name;
    const char* type;
    nb::object default_value, default_factory;
    bool repr = true, compare = true, kw_only = false;
};

/// A real dataclass made by `dataclasses.make_dataclass`, defined on `m`.
/// `methods` (pyglue functions and other attributes) go into its namespace.
/// An annotation that does not evaluate raises the error it gave.
nb::object record(nb::module_& m, const char* name, const std::vector<field>& fields, nb::dict methods = {});

// ----------------------------------------------------------- enumerations

/// A real `enum.Enum` made with the functional API and defined on `m`.
/// A member whose value repeats an earlier one is an alias of it.
nb::object enumeration(nb::module_& m, const char* name,
                       const std::vector<std::pair<const char*, nb::object>>& members);

/// The members of an enumeration in definition order (aliases excluded), for
/// converting between Python members and native indices.
class enum_table {
public:
    void bind(nb::handle cls);
    nb::handle cls() const { return cls_; }
    nb::handle member(size_t i) const { return members_[i]; }
    size_t size() const { return members_.size(); }
    /// Index of `value` if it is one of the members (identity), else -1.
    int index(nb::handle value) const {
        for (size_t i = 0; i < members_.size(); ++i)
            if (members_[i] == value.ptr()) return (int) i;
        return -1;
    }

private:
    PyObject* cls_ = nullptr;
    std::vector<PyObject*> members_;  // strong references, kept for the life of the process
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
    class_builder& attr(const char* name, nb::handle value);
    class_builder& doc(const char* text);

    /// Creates the class with `types.new_class` (so metaclasses and
    /// `__init_subclass__` behave as for a class statement) and defines it on
    /// the module.
    nb::object finish(std::vector<nb::handle> bases = {}, nb::handle metaclass = nb::handle());

    const std::string& name() const { return name_; }

private:
    nb::object method(const char* name, params ps, impl fn, const char* doc, unsigned flags);

    nb::module_ module_;
    std::string module_name_, name_;
    nb::dict ns_;
};

}  // namespace pyglue
