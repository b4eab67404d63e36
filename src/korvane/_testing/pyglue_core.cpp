// korvane._testing.pyglue_core: exercises the pyglue toolkit and the circuit bridge (model) from Python tests.
#include "native/linalg.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/atomic_file.hpp"
#include "model/backend_gates.hpp"
#include "model/core_circuit.hpp"
#include "pyglue/library_front.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using pyglue::call;

namespace {

// Returns what every parameter type made of its slot.
nb::tuple typed_probe(nb::handle h, nb::object o, nb::str s, nb::list l, nb::dict d, nb::int_ big, int64_t i, double f,
                      bool b, std::string text, std::optional<int64_t> maybe, nb::tuple rest, nb::dict kw) {
    // The test on maybe asks whether a value is held, not whether it is nonzero: 0 comes back as
    // 0, and an empty optional comes back as None.
    return nb::make_tuple(h, o, s, l, d, big, i, f, b, nb::str(text.c_str()),
                          maybe ? nb::object(nb::int_(*maybe)) : nb::none(), rest, kw);
}

// Shared by read_value and find_value, so both look up the same attribute and differ in how they
// treat its absence.
const pyglue::name value_name{"value"};
// These live at namespace scope because the lambdas that call make capture nothing. The module
// body assigns both during import, before Python code can call those lambdas.
pyglue::record_type sample_record, checked_record;

struct tally {
    int64_t count = 0;
};
// The link between a Tally object and its C++ counter: `__init__` emplaces the tally and bump
// fetches it, so bump relies on `__init__` having run on that object.
const pyglue::native_state<tally> tally_state{"_native"};
// remember writes to this one dictionary on every call, so entries from earlier calls still count
// towards the length it returns.
pyglue::kept<nb::dict> kept_registry;  // set at import
pyglue::module_ref self_module;

// writer(file object) for a mode, writer(temporary name) for mode None; then the commit.
void replace_atomically(nb::handle target, nb::handle writer, std::optional<std::string> mode) {
    // The order carries the guarantee: commit is reached only when writer returns normally. If
    // writer raises, the exception leaves through the destructor of out with no commit made.
    pyglue::atomic_file out(target);
    // Both arms must have one type for the conditional, hence the conversion of the path to
    // nb::object. Whatever writer returns is dropped.
    writer(mode ? out.open(mode->c_str()) : nb::object(out.path()));
    out.commit();
}

}  // namespace

// Runs at import, from top to bottom. Most entries pass their arguments to one toolkit helper and
// hand back its result, so a Python test sees that helper's conversions and errors directly.
// Lambdas without captures depend on the namespace-scope state that this body fills along the way.
NB_MODULE(pyglue_core, m) {
    // Arguments.
    pyglue::def(m, "take_int", {"value"}, [](const call& a) { return nb::int_(pyglue::to_int(a[0], "value")); });
    // Calls to_float without an argument name; take_float_arg passes one, so the pair covers both
    // ways of calling it.
    pyglue::def(m, "take_float", {"value"}, [](const call& a) { return nb::float_(pyglue::to_float(a[0])); });
    pyglue::def(m, "take_float_arg", {"value"},
                [](const call& a) { return nb::float_(pyglue::to_float(a[0], "value")); });
    // The branches return different nanobind types, so the lambda has to spell out nb::object as
    // its result. kind picks the C++ type that scalar is instantiated with, and a kind that
    // matches no test falls through to the complex case.
    pyglue::def(m, "take_scalar", {"value", "kind"}, [](nb::handle value, std::string kind) -> nb::object {
        if (kind == "float") return nb::float_(pyglue::scalar<double>(value, "value"));
        if (kind == "int") return nb::int_(pyglue::scalar<int64_t>(value, "value"));
        if (kind == "int32") return nb::int_(pyglue::scalar<int32_t>(value, "value"));
        if (kind == "size") return nb::int_(pyglue::scalar<size_t>(value, "value"));
        if (kind == "bool") return nb::bool_(pyglue::scalar<bool>(value, "value"));
        const std::complex<double> z = pyglue::scalar<std::complex<double>>(value, "value");
        // PyComplex_FromDoubles gives a new reference, or null with a Python error set, which is
        // why its result goes through checked instead of being wrapped directly.
        return pyglue::checked(PyComplex_FromDoubles(z.real(), z.imag()));
    });
    pyglue::def(m, "take_str", {"value"}, [](const call& a) { return pyglue::expect_str(a[0], "value"); });
    pyglue::def(m, "take_list", {"value"}, [](const call& a) { return pyglue::expect_list(a[0], "value"); });
    pyglue::def(m, "take_dict", {"value"}, [](const call& a) { return pyglue::expect_dict(a[0], "value"); });

    // Typed parameters and results.
    pyglue::def(m, "typed_probe",
                {"h", "o", "s", "l", "d", "big", "i", "f", "b", "text", {"maybe", nb::none()}, "*rest", "**kw"},
                typed_probe);
    pyglue::def(m, "typed_none", {}, [] {});
    // The parameter is an integer and the result a C++ bool: 3 gives True, while 0 and -3 give
    // False.
    pyglue::def(m, "typed_bool", {"value"}, [](int64_t v) { return v > 0; });
    pyglue::def(m, "typed_int", {"value"}, [](int64_t v) { return v * 2; });
    pyglue::def(m, "typed_float", {"value"}, [](double v) { return v / 2; });
    pyglue::def(m, "typed_text", {"value"}, [](std::string v) { return v + "!"; });
    // Zero is the one input that yields an empty optional; 7 comes back as 7 and -1 as -1.
    pyglue::def(m, "typed_optional", {"value"}, [](int64_t v) { return v ? std::optional<int64_t>(v) : std::nullopt; });
    // The callable takes one parameter while the list names two, a and b, with "*" as a marker
    // between them. The inner function is built only when mismatched_arity is called, so importing
    // the module does not meet the mismatch.
    pyglue::def(m, "mismatched_arity", {},
                [] { pyglue::function("two_slots", {"a", "*", "b"}, [](nb::handle) { return nb::none(); }); });

    // Module state: names, kept objects, this module read at call time, imported names.
    kept_registry = nb::dict();
    // Must come before the first call of module_setting, which reads its attribute through
    // self_module each time and so sees a name that a test has rebound on the module.
    self_module.bind(m);
    pyglue::def(m, "read_value", {"obj"}, [](nb::handle obj) { return obj.attr(value_name); });
    pyglue::def(m, "find_value", {"obj"}, [](nb::handle obj) {
        // Absence is signalled by a null object, not by None, so the validity test keeps a missing
        // attribute apart from one whose value is None.
        nb::object v = pyglue::find_attr(obj, value_name);
        return v.is_valid() ? v : nb::str("<missing>");
    });
    pyglue::def(m, "remember", {"key", "value"}, [](nb::handle key, nb::handle value) {
        // Stores first and then looks the key up again through find_item, so the result also
        // proves that the lookup works. On an empty registry the first key returns 1, the same key
        // again still 1, and a second key 2. An unhashable key raises at the assignment.
        kept_registry.get()[key] = value;
        nb::object found = pyglue::find_item(kept_registry, key);
        return found.is_valid() ? nb::len(kept_registry.get()) : size_t(0);
    });
    pyglue::def(m, "module_setting", {"name"}, [](std::string name) { return self_module.attr(name.c_str()); });
    pyglue::import_names(m, "collections", {"OrderedDict", "deque"});

    // Member lookups by identity.
    pyglue::def(m, "member_index", {"cls", "value"}, [](nb::handle cls, nb::handle value) {
        // Built afresh on each call, with positions counted from 0 in iteration order: for a class
        // that yields A, B, C, passing B gives 1. The key is the object's address, so an equal but
        // distinct object is a different key.
        pyglue::identity_index index;
        int i = 0;
        for (nb::handle member : nb::iter(cls)) index.add(member.ptr(), i++);
        return index.find(value.ptr());
    });
    pyglue::def(m, "core_kind", {"member"}, [](nb::handle member) -> std::optional<std::string> {
        // The result is dereferenced only after the emptiness test; a member without a kind
        // becomes None in Python.
        auto kind = model::find_core_gate_kind(member);
        if (!kind) return std::nullopt;
        return std::string(native::info(*kind).name);
    });
    pyglue::def(m, "backend_kind", {"member"}, [](nb::handle member) -> std::optional<std::string> {
        // The same lookup as core_kind, made against the backend's own set of gate kinds, so one
        // member may have a name in one and None in the other.
        auto kind = model::backend::find_gate_kind(member);
        if (!kind) return std::nullopt;
        return std::string(model::backend::info(*kind).name);
    });

    // Record builder and fast construction.
    nb::object list_type = pyglue::import("builtins").attr("list"_n);
    // The finished type is kept so that the make_sample functions below can construct instances
    // from C++ without looking the class up by name.
    sample_record =
        pyglue::record_builder(m, "Sample")
            .doc("A weighed sample.")
            .fields({{"name", "str"},
                     {"weight", "float", nb::float_(1.0)},
                     pyglue::field::factory("tags", "List[str]", list_type)})
            .def("heavier", {"self", "other"},
                 [](nb::handle self, nb::handle other) { return self.attr("weight"_n) > other.attr("weight"_n); })
            .def_property(
                "label",
                [](nb::handle self) { return nb::str("{}:{}").format(self.attr("name"_n), self.attr("weight"_n)); })
            .finish();
    // The hook marks the instance with seen, which lets a test tell whether construction through
    // make ran `__post_init__`.
    checked_record = pyglue::record_builder(m, "Checked")
                         .fields({{"value", "int"}})
                         .def("__post_init__", {"self"}, [](nb::handle self) { self.attr("seen"_n) = true; })
                         .finish();
    // Positional values follow the order of the fields, so these two fill name and weight, and
    // tags is left to its factory.
    pyglue::def(m, "make_sample", {"name", "weight"},
                [](nb::handle name, nb::handle weight) { return sample_record.make({name, weight}); });
    // Values keyed by field name; weight and tags are left out and depend on their default and
    // factory.
    pyglue::def(m, "make_sample_named", {"name"}, [](nb::handle name) { return sample_record.make({{"name", name}}); });
    pyglue::def(m, "make_checked", {"value"}, [](nb::handle value) { return checked_record.make({value}); });
    // Each path breaks one rule of construction: colour is not a field, name is omitted although
    // it has no default, and any other how passes four positional values for three fields.
    pyglue::def(m, "make_sample_wrongly", {"how"}, [](std::string how) {
        nb::str x("x");
        if (how == "unknown") return sample_record.make({{"name", x}, {"colour", x}});
        if (how == "missing") return sample_record.make({{"weight", nb::float_(2.0)}});
        return sample_record.make({x, x, x, x});
    });

    // Small gaps: guarded from-imports, attached methods, a finished awaitable, native state.
    pyglue::def(m, "import_from", {"module", "name"}, [](std::string module, std::string name) {
        // A null object stands for a name that could not be had, and the test sees it as the text
        // "<missing>".
        nb::object found = pyglue::guarded_import_from(module.c_str(), name.c_str());
        return found.is_valid() ? found : nb::str("<missing>");
    });
    // `from module import name` and `a, b = value`, as the statements give them.
    pyglue::def(m, "from_import", {"module", "name"},
                [](std::string module, std::string name) { return pyglue::import_from(module.c_str(), name.c_str()); });
    pyglue::def(m, "unpack_pair", {"value"}, [](nb::handle value) {
        // The two parts are returned as a new tuple, so the result has the same shape whatever
        // kind of pair went in.
        auto [a, b] = pyglue::unpack_pair(value);
        return nb::make_tuple(a, b);
    });
    // The module is captured by value because the lambda outlives this body; the copy holds its
    // own reference for later calls.
    pyglue::def(m, "attach_shout", {"cls"}, [m](nb::handle cls) mutable {
        // The attached method reads word from the instance at call time: with word "hi", shout()
        // gives "hi!" and shout("?") gives "hi?".
        pyglue::attach(m, cls, "shout", {"self", {"suffix", nb::str("!")}},
                       [](nb::handle self, std::string suffix) { return pyglue::str(self.attr("word"_n)) + suffix; });
    });
    pyglue::def(m, "finished", {{"value", nb::none()}}, [](nb::handle value) { return pyglue::completed(value); });
    pyglue::class_builder tally_cls(m, "Tally");
    tally_cls.def("__init__", {"self", {"start", nb::int_(0)}},
                  [](nb::handle self, int64_t start) { tally_state.emplace(self).count = start; });
    // Pre-increment, so the new count is returned: a Tally started at 5 gives 6 on the first bump.
    tally_cls.def("bump", {"self"}, [](nb::handle self) { return ++tally_state.get(self).count; });
    tally_cls.finish();

    // Function objects: every parameter kind; returns the bound arguments.
    pyglue::def(
        m, "signature_probe", {"a", "/", "b", {"c", nb::int_(3)}, "*args", {"d", nb::none()}, "e", "**kwargs"},
        [](const call& a) {
            // Gathered by index instead of by name, so the tuple shows the slots in the order in
            // which the call holds them. A list collects them first because tuples cannot grow.
            nb::list out;
            for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
            return nb::tuple(out);
        },
        "Return the bound arguments.");

    // Records and enumerations.
    nb::dict methods;
    // The function is made on its own and handed to the record in a dictionary, so its module and
    // qualified name are given explicitly; otherwise nothing here would tie it to Point. With x 2
    // and y left at 0, total gives 2.
    methods["total"] = pyglue::function(
        "total", {"self"}, [](const call& a) { return a[0].attr("x"_n) + a[0].attr("y"_n); }, nullptr, pyglue::plain,
        "korvane._testing.pyglue_core", "Point.total");
    pyglue::record(m, "Point",
                   {{"x", "int"},
                    {"y", "int", nb::int_(0)},
                    pyglue::field::factory("tags", "list", nb::module_::import_("builtins").attr("list"_n))},
                   methods);
    // RED and CRIMSON share the value "red" on purpose: under the rules of Python's enum module a
    // repeated value makes the later name an alias of the first.
    pyglue::enumeration(m, "Color",
                        {{"RED", nb::str("red")}, {"GREEN", nb::str("green")}, {"CRIMSON", nb::str("red")}});
    // PyUnicode_Type is Python's str type, passed here as an extra argument that Color leaves out.
    pyglue::enumeration(m, "Shade", {{"DARK", nb::str("dark")}, {"LIGHT", nb::str("light")}},
                        nb::handle((PyObject*) &PyUnicode_Type));

    // Classes: a plain class and an abstract base with an abstract coroutine-free method.
    pyglue::class_builder counter(m, "Counter");
    // The count lives in an ordinary instance attribute, so the methods, the property and any
    // Python subclass read and write the same value.
    counter.doc("Counts calls.")
        .def("__init__", {"self", {"start", nb::int_(0)}},
             [](const call& a) {
                 // The count stays a Python object and the later additions use Python's
                 // arithmetic. The explicit None is needed because Python rejects an `__init__`
                 // that returns anything else.
                 a[0].attr("count"_n) = pyglue::to_int_object(a[1], "start");
                 return nb::none();
             })
        .def(
            "step", {"self"},
            [](const call& a) {
                // increment is looked up on the object, so a subclass that overrides it changes
                // step: from 0 the base class gives 1, and an override returning 5 gives 5.
                a[0].attr("count"_n) = a[0].attr("count"_n) + a[0].attr("increment"_n)();
                return a[0].attr("count"_n);
            },
            "Add increment() to count.")
        .def("increment", {"self"}, [](const call&) { return nb::int_(1); })
        .def("add", {"self", {"n", nb::int_(1)}},
             [](nb::handle self, int64_t n) { self.attr("count"_n) = self.attr("count"_n) + nb::int_(n); })
        .def_property("doubled", [](const call& a) { return a[0].attr("count"_n) * nb::int_(2); })
        .def_static(
            "make", {},
            [](const call&) { return nb::module_::import_("korvane._testing.pyglue_core").attr("Counter"_n)(); })
        .finish();

    // Python enforces abstract methods through this metaclass, so Shape must be finished with it
    // for the abstract flag on area to block instantiation.
    nb::object abcmeta = nb::module_::import_("abc").attr("ABCMeta"_n);
    pyglue::class_builder shape(m, "Shape");
    // describe reaches area through the object, so it works with the subclass's version: an area
    // of 4 gives "area=4".
    shape.def(
             "area", {"self"}, [](const call&) { return nb::none(); }, nullptr, pyglue::abstract)
        .def("describe", {"self"}, [](const call& a) { return nb::str("area={}").format(a[0].attr("area"_n)()); })
        .finish({}, abcmeta);

    // Logging, optional imports, text.
    static pyglue::logger log("korvane._testing.pyglue_core");
    pyglue::def(m, "log_info", {"msg"}, [](const call& a) {
        // log is a static local, so the lambda can use it without capturing it and it still exists
        // when Python calls after import.
        log.info(pyglue::to_string(a[0], "msg"));
        return nb::none();
    });
    pyglue::guarded_import(m, "json", "HAS_JSON");
    // The failing counterpart of the json import above; need_missing later reads the flag it
    // leaves in HAS_MISSING.
    pyglue::guarded_import(m, "korvane_no_such_module", "HAS_MISSING", "missing");
    pyglue::def(m, "need_missing", {}, [m](const call&) {
        // The flag is read from the module on each call, so a test can change HAS_MISSING in
        // Python and see the outcome follow.
        pyglue::require(m.attr("HAS_MISSING"_n), "Missing is required. Install with: pip install missing");
        return nb::none();
    });
    pyglue::def(m, "float_repr", {"value"},
                [](const call& a) { return nb::str(pyglue::float_repr(pyglue::to_float(a[0])).c_str()); });
    pyglue::def(m, "format_float", {"value", "spec"}, [](const call& a) {
        // The temporary string behind the spec pointer lives until the end of the full expression,
        // so it is still valid while format_float reads it.
        return nb::str(pyglue::format_float(pyglue::to_float(a[0]), pyglue::to_string(a[1], "spec").c_str()).c_str());
    });
    pyglue::def(m, "stable_descending_order", {"keys"}, [](nb::list keys) {
        nb::list out;
        // The loop yields positions in keys, not the keys themselves.
        for (size_t i : pyglue::stable_descending_order(keys)) out.append(nb::int_(i));
        return out;
    });
    // Measured from 0, so the result is the whole clock reading in seconds. Only the difference
    // between two calls has a meaning.
    pyglue::def(m, "monotonic_seconds", {}, [] { return pyglue::seconds_between(0, pyglue::monotonic_ns()); });
    pyglue::def(m, "is_function", {"obj"}, [](const call& a) { return nb::bool_(pyglue::is_function(a[0])); });
    // One C++ exception type per kind, so a test can check which Python exception each becomes.
    // The result type is written out because no path returns a value to deduce it from.
    pyglue::def(m, "raise_cpp", {"kind"}, [](const call& a) -> nb::object {
        std::string k = pyglue::to_string(a[0], "kind");
        if (k == "value") throw std::invalid_argument("bad value");
        if (k == "index") throw std::out_of_range("bad index");
        if (k == "key") throw nb::key_error("bad key");
        if (k == "linalg") throw native::no_convergence("Eigenvalues did not converge");
        throw std::runtime_error("boom");
    });
    pyglue::def(m, "raise_from", {"exc", "cause"}, [](nb::handle exc, nb::handle cause) -> nb::object {
        pyglue::raise_from(exc, cause.is_none() ? nb::handle() : cause);  // None: no cause
    });
    pyglue::def(m, "raise_in_handler", {"exc", "caught"},
                [](nb::handle exc, nb::handle caught) -> nb::object { pyglue::raise_in_handler(exc, caught); });
    // Unlike the two functions above, this one returns: the caller gets exc itself back, with its
    // context set, and can inspect it without catching anything. The borrow is needed because a
    // handle owns no reference.
    pyglue::def(m, "chain_context", {"exc", "caught"}, [](nb::handle exc, nb::handle caught) {
        pyglue::chain_context(exc, caught);
        return nb::borrow(exc);
    });
    // mode has no default, so the caller passes None explicitly to receive the temporary name.
    pyglue::def(m, "replace_atomically", {"target", "writer", "mode"}, replace_atomically);
    pyglue::def(m, "import_if_available", {"module"}, [](std::string module) {
        nb::object found = pyglue::import_if_available(module.c_str());
        return found.is_valid() ? found : nb::object(nb::str("<missing>"));
    });
    pyglue::def(m, "masked_text", {"value"}, [](nb::handle value) { return pyglue::masked_text(value); });
    pyglue::def(m, "masked_secrets", {"value"}, [](nb::handle value) { return pyglue::masked_secrets(value); });
    pyglue::def(m, "names_secret", {"name"}, [](std::string name) { return nb::bool_(pyglue::names_secret(name)); });
    // None selects the overload without a config, so the helper is never handed None in its place.
    pyglue::def(m, "masked_error", {"error", {"config", nb::none()}}, [](nb::handle error, nb::handle config) {
        return config.is_none() ? pyglue::masked_error(error) : pyglue::masked_error(error, config);
    });
    // fn is called inside the callback, so an exception it raises passes through
    // with_masked_errors on its way out. Capturing by reference is enough because the callback
    // runs before this call returns.
    pyglue::def(m, "call_masked", {"fn"},
                [](nb::handle fn) { return pyglue::with_masked_errors([&] { return nb::object(fn()); }); });

    // Arrays allocated through NumPy, square-matrix checks, traces of products.
    pyglue::def(m, "new_complex_array", {"rows", "cols"}, [](int64_t rows, int64_t cols) {
        native::cplx* data = nullptr;
        nb::object out = pyglue::new_complex_array({size_t(rows), size_t(cols)}, data);
        // data was set by new_complex_array through its reference parameter and points into the
        // array's memory, so these writes show in the returned object. Elements are numbered in
        // memory order: for 2 by 3, k runs to 5 and element 4 is 4-4j. Both sizes are cast to
        // size_t above, so they must not be negative.
        for (int64_t k = 0; k < rows * cols; ++k) data[k] = native::cplx(double(k), -double(k));
        return out;
    });
    pyglue::def(m, "new_real_array", {"rows"}, [](int64_t rows) {
        double* data = nullptr;
        nb::object out = pyglue::new_real_array({size_t(rows)}, data);
        // Three rows give 0.0, 0.5 and 1.0, values a double holds exactly, so a test can compare
        // them for equality.
        for (int64_t k = 0; k < rows; ++k) data[k] = 0.5 * double(k);
        return out;
    });
    // One dimension is enough as the answer because the matrix has already been checked to be
    // square.
    pyglue::def(m, "square_side", {"matrix"},
                [](nb::handle matrix) { return nb::int_(pyglue::square_complex_matrix(matrix).shape(0)); });
    pyglue::def(m, "real_trace_of_product", {"a", "b"}, pyglue::real_trace_of_product);
}
