// korvane._testing.pyglue_core: exercises the pyglue toolkit from Python tests.
#include "pyglue/pyglue.hpp"

namespace nb = nanobind;
using pyglue::call;

NB_MODULE(pyglue_core, m) {
    // Arguments.
    pyglue::def(m, "take_int", {"value"}, [](const call& a) { return nb::int_(pyglue::to_int(a[0], "value")); });
    pyglue::def(m, "take_float", {"value"}, [](const call& a) { return nb::float_(pyglue::to_float(a[0], "value")); });
    pyglue::def(m, "take_str", {"value"}, [](const call& a) { return pyglue::expect_str(a[0], "value"); });
    pyglue::def(m, "take_list", {"value"}, [](const call& a) { return pyglue::expect_list(a[0], "value"); });
    pyglue::def(m, "take_dict", {"value"}, [](const call& a) { return pyglue::expect_dict(a[0], "value"); });

    // Function objects: every parameter kind; returns the bound arguments.
    pyglue::def(
        m, "signature_probe", {"a", "/", "b", {"c", nb::int_(3)}, "*args", {"d", nb::none()}, "e", "**kwargs"},
        [](const call& a) {
            nb::list out;
            for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
            return nb::tuple(out);
        },
        "Return the bound arguments.");

    // Records and enumerations.
    nb::dict methods;
    methods["total"] = pyglue::function("total", {"self"}, [](const call& a) {
        return a[0].attr("x") + a[0].attr("y");
    }, nullptr, pyglue::plain, "korvane._testing.pyglue_core", "Point.total");
    pyglue::record(m, "Point", {{"x", "int"}, {"y", "int", nb::int_(0)}, pyglue::field::factory("tags", "list", nb::module_::import_("builtins").attr("list"))}, methods);
    pyglue::enumeration(m, "Color", {{"RED", nb::str("red")}, {"GREEN", nb::str("green")}, {"CRIMSON", nb::str("red")}});

    // Classes: a plain class and an abstract base with an abstract coroutine-free method.
    pyglue::class_builder counter(m, "Counter");
    counter.doc("Counts calls.")
        .def("__init__", {"self", {"start", nb::int_(0)}}, [](const call& a) {
            a[0].attr("count") = pyglue::to_int_object(a[1], "start");
            return nb::none();
        })
        .def("step", {"self"}, [](const call& a) {
            a[0].attr("count") = a[0].attr("count") + a[0].attr("increment")();
            return a[0].attr("count");
        }, "Add increment() to count.")
        .def("increment", {"self"}, [](const call&) { return nb::int_(1); })
        .def_property("doubled", [](const call& a) { return a[0].attr("count") * nb::int_(2); })
        .def_static("make", {}, [](const call&) { return nb::module_::import_("korvane._testing.pyglue_core").attr("Counter")(); })
        .finish();

    nb::object abcmeta = nb::module_::import_("abc").attr("ABCMeta");
    pyglue::class_builder shape(m, "Shape");
    shape.def("area", {"self"}, [](const call&) { return nb::none(); }, nullptr, pyglue::abstract)
        .def("describe", {"self"}, [](const call& a) {
            return nb::str("area={}").format(a[0].attr("area")());
        })
        .finish({}, abcmeta);

    // Logging, optional imports, text.
    static pyglue::logger log("korvane._testing.pyglue_core");
    pyglue::def(m, "log_info", {"msg"}, [](const call& a) {
        log.info(pyglue::to_string(a[0], "msg"));
        return nb::none();
    });
    pyglue::guarded_import(m, "json", "HAS_JSON");
    pyglue::guarded_import(m, "korvane_no_such_module", "HAS_MISSING", "missing");
    pyglue::def(m, "need_missing", {}, [m](const call&) {
        pyglue::require(m.attr("HAS_MISSING"), "Missing is required. Install with: pip install missing");
        return nb::none();
    });
    pyglue::def(m, "float_repr", {"value"}, [](const call& a) {
        return nb::str(pyglue::float_repr(pyglue::to_float(a[0], "value")).c_str());
    });
    pyglue::def(m, "format_float", {"value", "spec"}, [](const call& a) {
        return nb::str(pyglue::format_float(pyglue::to_float(a[0], "value"), pyglue::to_string(a[1], "spec").c_str()).c_str());
    });
    pyglue::def(m, "raise_cpp", {"kind"}, [](const call& a) -> nb::object {
        std::string k = pyglue::to_string(a[0], "kind");
        if (k == "value") throw std::invalid_argument("bad value");
        if (k == "index") throw std::out_of_range("bad index");
        if (k == "key") throw nb::key_error("bad key");
        throw std::runtime_error("boom");
    });
}
