// korvane.workflows.hybrid_patterns: wrappers that compose classical pre-processing, a circuit-building
// quantum stage and classical post-processing into one hybrid model.
//
// Invariants:
// - Every stage is the caller's callable, stored by reference and read afresh at each call; a stage is
//   skipped only when it is None. Every `__call__` goes through the object's main method.
// - A QuantumLayer owns its parameter array: update_parameters stores a copy and get_parameters hands out a
//   copy, while forward passes the stored array itself to the circuit builder. Initial parameters are
//   numpy.random.randn(n) * 0.1 on NumPy's global generator.
// - Nothing runs a circuit, logs, prints or catches; caller errors propagate unchanged.
#include "korvane/workflows/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"

#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::workflows::imports;

// Set in NB_MODULE; create_hybrid_model finds its class through it at call time.
pyglue::module_ref this_module;

// ------------------------------------------------------------------ QuantumClassicalHybrid

void hybrid_init(nb::handle self, nb::handle quantum_component, nb::handle classical_preprocessor,
                 nb::handle classical_postprocessor) {
    // The stages are stored as given and not checked. None is meaningful for the two classical
    // stages only; as quantum_component it is accepted here and raises when forward calls it.
    self.attr("quantum_component"_n) = quantum_component;
    self.attr("classical_preprocessor"_n) = classical_preprocessor;
    self.attr("classical_postprocessor"_n) = classical_postprocessor;
}

// Threads one value through the stages: each result replaces the input of the next. With both
// classical stages None the result is just quantum_component(x).
nb::object hybrid_forward(nb::handle self, nb::handle x) {
    nb::object value = nb::borrow(x);
    nb::object pre = self.attr("classical_preprocessor"_n);
    if (!pre.is_none()) value = pre(value);
    // No None test here, unlike the stages around it: the quantum stage is the one part a model
    // must have.
    value = self.attr("quantum_component"_n)(value);
    // Read only after the quantum stage has run, so a postprocessor that is replaced during that
    // call is already used for this input.
    nb::object post = self.attr("classical_postprocessor"_n);
    if (!post.is_none()) value = post(value);
    return value;
}

// The call operator looks up forward on the instance by name. Binding hybrid_forward to it
// directly would ignore a subclass's own forward.
void define_quantum_classical_hybrid(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumClassicalHybrid");
    cls.doc(
           "Base class for hybrid quantum-classical models.\n\n"
           "forward(x) is classical_postprocessor(quantum_component(classical_preprocessor(x))), a stage left\n"
           "out when it is None. Calling the model goes through forward, so subclasses may replace it.")
        .def("__init__",
             {"self",
              "quantum_component",
              {"classical_preprocessor", nb::none()},
              {"classical_postprocessor", nb::none()}},
             hybrid_init)
        .def("forward", {"self", "x"}, hybrid_forward, "The output of the chain of stages for input `x`.")
        .def(
            "__call__", {"self", "x"}, [](nb::handle self, nb::handle x) { return self.attr("forward"_n)(x); },
            "forward(x).");
    cls.finish();
}

// ------------------------------------------------------------------ QuantumPreprocessor

void preprocessor_init(nb::handle self, nb::handle encoding_circuit, nb::int_ n_qubits) {
    // Both are plain attributes. encode reads encoding_circuit at each call, so assigning a new
    // one takes effect at once; n_qubits does not influence encode.
    self.attr("encoding_circuit"_n) = encoding_circuit;
    self.attr("n_qubits"_n) = n_qubits;
}

// encode hands back the circuit function's result untouched, and calling the object looks up
// encode by name, so overriding encode changes both ways of use.
void define_quantum_preprocessor(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumPreprocessor");
    cls.doc(
           "Quantum preprocessing layer.\n\n"
           "Wraps a function that encodes classical data into a circuit; `n_qubits` is kept for the caller.")
        .def("__init__", {"self", "encoding_circuit", "n_qubits"}, preprocessor_init)
        .def(
            "encode", {"self", "data"},
            [](nb::handle self, nb::handle data) { return self.attr("encoding_circuit"_n)(data); },
            "encoding_circuit(data), as it comes.")
        .def(
            "__call__", {"self", "data"}, [](nb::handle self, nb::handle data) { return self.attr("encode"_n)(data); },
            "encode(data).");
    cls.finish();
}

// ------------------------------------------------------------------ QuantumLayer

void layer_init(nb::handle self, nb::handle circuit_builder, nb::int_ n_qubits, nb::int_ n_parameters) {
    self.attr("circuit_builder"_n) = circuit_builder;
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("n_parameters"_n) = n_parameters;
    // Draws from the shared generator, so after a fixed seed the values depend on the order in
    // which layers are created and on any other draws in between. The factor 0.1 brings the
    // standard deviation from 1 down to 0.1; n_parameters of 0 gives an empty array.
    self.attr("parameters"_n) = pyglue::multiply(imports::np_random_randn(n_parameters), nb::float_(0.1));
}

void update_parameters(nb::handle self, nb::handle new_parameters) {
    // len() counts along the first axis only, so this compares the number of entries there and not
    // the full shape.
    const size_t n = nb::len(new_parameters);
    // The attribute is read at call time, so the limit is whatever n_parameters holds now, not
    // necessarily the value given at construction.
    nb::object expected = self.attr("n_parameters"_n);
    nb::int_ given(n);
    // Tested before anything is stored, so a rejected call leaves the old parameters in place.
    // With n_parameters 3 and four values the message reads "Expected 3 parameters, got 4".
    if (!expected.equal(given))
        pyglue::raise(PyExc_ValueError, "Expected " + pyglue::str(expected) + " parameters, got " + pyglue::str(given));
    // Relies on the argument's own copy method and does no conversion: a list is stored as a list,
    // while a tuple has no copy method and raises AttributeError. The attribute is rebound, so a
    // builder that kept the earlier array still sees the old values.
    self.attr("parameters"_n) = new_parameters.attr("copy"_n)();
}

// forward and get_parameters differ on purpose in what they hand out. A circuit builder that
// writes into its second argument changes the layer's parameters, whereas writing into the result
// of get_parameters has no effect on the layer.
void define_quantum_layer(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumLayer");
    cls.doc(
           "Quantum layer for hybrid models.\n\n"
           "Owns `n_parameters` trainable parameters, drawn as numpy.random.randn(n_parameters) * 0.1 on\n"
           "NumPy's global generator, and builds its circuit as circuit_builder(x, parameters).")
        .def("__init__", {"self", "circuit_builder", "n_qubits", "n_parameters"}, layer_init)
        .def(
            "forward", {"self", "x"},
            [](nb::handle self, nb::handle x) { return self.attr("circuit_builder"_n)(x, self.attr("parameters"_n)); },
            "circuit_builder(x, parameters) with the stored parameter array itself.")
        .def("update_parameters", {"self", "new_parameters"}, update_parameters,
             "Store a copy of `new_parameters`; ValueError unless it has n_parameters entries.")
        .def(
            "get_parameters", {"self"}, [](nb::handle self) { return self.attr("parameters"_n).attr("copy"_n)(); },
            "A copy of the parameters.")
        .def(
            "__call__", {"self", "x"}, [](nb::handle self, nb::handle x) { return self.attr("forward"_n)(x); },
            "forward(x).");
    cls.finish();
}

// ------------------------------------------------------------------ ClassicalPostprocessor

void define_classical_postprocessor(nb::module_& m) {
    // Follows the same pattern as the classes above: the function is read from the instance at
    // each process call, and calling the object goes through process, so both a new function and
    // an overridden process are picked up.
    pyglue::class_builder cls(m, "ClassicalPostprocessor");
    cls.doc("Classical postprocessing layer.\n\nWraps a function applied to the quantum stage's output.")
        .def("__init__", {"self", "processing_function"},
             [](nb::handle self, nb::handle fn) { self.attr("processing_function"_n) = fn; })
        .def(
            "process", {"self", "quantum_output"},
            [](nb::handle self, nb::handle output) { return self.attr("processing_function"_n)(output); },
            "processing_function(quantum_output), as it comes.")
        .def(
            "__call__", {"self", "quantum_output"},
            [](nb::handle self, nb::handle output) { return self.attr("process"_n)(output); },
            "process(quantum_output).");
    cls.finish();
}

// ------------------------------------------------------------------ create_hybrid_model

nb::object create_hybrid_model(nb::handle quantum_circuit, nb::handle preprocessing, nb::handle postprocessing) {
    // Looks the class up in the module when called, so a replacement assigned there is used. The
    // stages are passed on as they are, and None for a classical stage keeps its meaning of
    // leaving that stage out.
    return this_module.attr("QuantumClassicalHybrid"_n)(nb::arg("quantum_component") = quantum_circuit,
                                                        nb::arg("classical_preprocessor") = preprocessing,
                                                        nb::arg("classical_postprocessor") = postprocessing);
}

void define_create_hybrid_model(nb::module_& m) {
    pyglue::def(m, "create_hybrid_model",
                {"quantum_circuit", {"preprocessing", nb::none()}, {"postprocessing", nb::none()}}, create_hybrid_model,
                "A QuantumClassicalHybrid of the three callables, unwrapped.");
}

// ------------------------------------------------------------------ annotations

/// The declared types of every operation's arguments and results (annotations only: nothing is checked).
void annotate_all(nb::module_& m) {
    // Everything this function looks up must already be on the module: np, UnifiedCircuit, the
    // classes and create_hybrid_model. That is why it runs last.
    nb::module_ typing = nb::module_::import_("typing");
    const nb::object array = m.attr("np"_n).attr("ndarray"_n), circuit = m.attr("UnifiedCircuit"_n);
    // Used for the classical stages, which may be None; the quantum stage gets the plain Callable.
    const nb::object callable = typing.attr("Callable"_n), optional_callable = typing.attr("Optional"_n)[callable];
    // Builds a precise Callable type from argument types and a result: function_of({array, array},
    // circuit) becomes Callable[[ndarray, ndarray], UnifiedCircuit].
    auto function_of = [&](std::initializer_list<nb::handle> arguments, nb::handle result) {
        nb::list args;
        for (nb::handle a : arguments) args.append(a);
        // Subscripting with two items means passing one tuple as the key, and the argument types
        // must form a list inside it.
        return nb::object(callable[nb::make_tuple(args, result)]);
    };
    const nb::handle int_ = pyglue::builtin(&PyLong_Type), none = nb::none();
    // Fetches the function from the class itself, so the annotations belong to the class and hold
    // for all instances.
    auto method = [&](const char* cls, const char* name) { return m.attr(cls).attr(name); };

    pyglue::annotate(method("QuantumClassicalHybrid", "__init__"), {{"quantum_component", callable},
                                                                    {"classical_preprocessor", optional_callable},
                                                                    {"classical_postprocessor", optional_callable}});
    // The call operator only passes on to forward, so both get the same types; the pairs below
    // follow the same rule.
    for (const char* name : {"forward", "__call__"})
        pyglue::annotate(method("QuantumClassicalHybrid", name), {{"x", array}, {"return", array}});

    // The encoder takes the data alone, while QuantumLayer's builder further down takes the input
    // and the parameters, hence one array here and two there.
    pyglue::annotate(method("QuantumPreprocessor", "__init__"),
                     {{"encoding_circuit", function_of({array}, circuit)}, {"n_qubits", int_}});
    for (const char* name : {"encode", "__call__"})
        pyglue::annotate(method("QuantumPreprocessor", name), {{"data", array}, {"return", circuit}});

    pyglue::annotate(
        method("QuantumLayer", "__init__"),
        {{"circuit_builder", function_of({array, array}, circuit)}, {"n_qubits", int_}, {"n_parameters", int_}});
    for (const char* name : {"forward", "__call__"})
        pyglue::annotate(method("QuantumLayer", name), {{"x", array}, {"return", circuit}});
    // Returns nothing, so the annotation is None itself, as in a Python signature written with ->
    // None.
    pyglue::annotate(method("QuantumLayer", "update_parameters"), {{"new_parameters", array}, {"return", none}});
    pyglue::annotate(method("QuantumLayer", "get_parameters"), {{"return", array}});

    pyglue::annotate(method("ClassicalPostprocessor", "__init__"),
                     {{"processing_function", function_of({array}, array)}});
    for (const char* name : {"process", "__call__"})
        pyglue::annotate(method("ClassicalPostprocessor", name), {{"quantum_output", array}, {"return", array}});

    // The return type is the class object from this module, so it must have been defined before
    // this point.
    pyglue::annotate(m.attr("create_hybrid_model"_n), {{"quantum_circuit", callable},
                                                       {"preprocessing", optional_callable},
                                                       {"postprocessing", optional_callable},
                                                       {"return", m.attr("QuantumClassicalHybrid"_n)}});
}

}  // namespace

NB_MODULE(hybrid_patterns, m) {
    m.doc() = "Hybrid model patterns: classical pre-processing, a quantum stage and classical post-processing.";
    this_module.bind(m);
    // annotate_all reads np.ndarray through this attribute, and UnifiedCircuit through the import
    // that follows, so both must come before it.
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    define_quantum_classical_hybrid(m);
    define_quantum_preprocessor(m);
    define_quantum_layer(m);
    define_classical_postprocessor(m);
    define_create_hybrid_model(m);
    // Must stay after all define calls, because it fetches their methods by name and a missing one
    // would raise and make the import fail.
    annotate_all(m);
}
