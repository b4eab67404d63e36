// pyglue/objects.cpp: dataclass records, enumerations and Python classes with C++ methods.
#include "pyglue/objects.hpp"
#include "pyglue/support.hpp"

namespace pyglue {

// ---------------------------------------------------------------- records

namespace {

/// The names an annotation sees: `typing`'s public names, overridden by the module's own.
nb::dict annotation_namespace(nb::module_& m) {
    nb::module_ typing = nb::module_::import_("typing");
    nb::dict ns;
    for (nb::handle n : typing.attr("__all__")) ns[n] = typing.attr(n);
    ns.update(m.attr("__dict__"));  // a copy: eval adds __builtins__ to its globals
    return ns;
}

}  // namespace

nb::object record(nb::module_& m, const char* name, const std::vector<field>& fields, nb::dict methods) {
    static lazy_import make_dataclass("dataclasses", "make_dataclass");
    static lazy_import field_fn("dataclasses", "field");
    static lazy_import eval_fn("builtins", "eval");
    nb::dict ns = annotation_namespace(m);
    nb::list specs;
    for (const field& f : fields) {
        nb::object type = eval_fn(f.type, ns);
        nb::dict kw;
        if (f.default_value.is_valid()) kw["default"] = f.default_value;
        if (f.default_factory.is_valid()) kw["default_factory"] = f.default_factory;
        if (!f.repr) kw["repr"] = false;
        if (!f.compare) kw["compare"] = false;
        if (f.kw_only) kw["kw_only"] = true;
        nb::object spec = field_fn(**kw);
        specs.append(nb::make_tuple(f.name, type, spec));
    }
    nb::object module_name = m.attr("__name__");
    methods["__module__"] = module_name;
    methods["__qualname__"] = name;
    nb::object cls = make_dataclass(name, specs, nb::arg("namespace") = methods);
    cls.attr("__module__") = module_name;
    m.attr(name) = cls;
    return cls;
}

// ----------------------------------------------------------- enumerations

nb::object enumeration(nb::module_& m, const char* name,
                       const std::vector<std::pair<const char*, nb::object>>& members) {
    static lazy_import enum_cls("enum", "Enum");
    nb::list items;
    for (const auto& [member, value] : members) items.append(nb::make_tuple(member, value));
    nb::object cls = enum_cls(name, items, nb::arg("module") = m.attr("__name__"), nb::arg("qualname") = name);
    m.attr(name) = cls;
    return cls;
}

void enum_table::bind(nb::handle cls) {
    cls_ = nb::borrow(cls).release().ptr();
    members_.clear();
    for (nb::handle member : nb::iter(cls)) members_.push_back(nb::borrow(member).release().ptr());
}

// ---------------------------------------------------------------- classes

class_builder::class_builder(nb::module_& m, const char* name)
    : module_(m), module_name_(nb::cast<std::string>(m.attr("__name__"))), name_(name) {
    ns_["__module__"] = module_name_.c_str();
    ns_["__qualname__"] = name;
}

nb::object class_builder::method(const char* name, params ps, impl fn, const char* doc, unsigned flags) {
    std::string qualname = name_ + "." + name;
    return function(name, std::move(ps), std::move(fn), doc, flags, module_name_.c_str(), qualname.c_str());
}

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
    static lazy_import new_class("types", "new_class");
    nb::list base_list;
    for (nb::handle b : bases) base_list.append(b);
    nb::dict kwds;
    if (metaclass.is_valid()) kwds["metaclass"] = metaclass;
    nb::dict ns = ns_;
    nb::object fill = function("exec_body", {"ns"}, [ns](const call& a) {
        a[0].attr("update")(ns);
        return nb::none();
    });
    nb::object cls = new_class(name_.c_str(), nb::tuple(base_list), kwds, fill);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace pyglue
