// pyglue/annotate.cpp: annotations on pyglue function objects.
#include "pyglue/annotate.hpp"

namespace pyglue {

void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> annotations) {
    // borrow refers to the function's own dict, so the assignments below update it in place and
    // earlier annotations stay.
    nb::dict ann = nb::borrow<nb::dict>(fn.attr("__annotations__"));
    for (const auto& [name, value] : annotations) ann[name] = value;
    nb::object sig = fn.attr("__signature__");
    nb::list params;
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        nb::object name = p.attr("name");
        // Parameter objects are immutable, so an annotated one is replaced by a copy; the rest are
        // passed on unchanged.
        params.append(ann.contains(name) ? p.attr("replace")(nb::arg("annotation") = ann[name]) : nb::borrow(p));
    }
    nb::object ret = ann.contains("return") ? nb::object(ann["return"]) : sig.attr("empty");
    fn.attr("__signature__") = sig.attr("replace")(nb::arg("parameters") = params, nb::arg("return_annotation") = ret);
}

}  // namespace pyglue
