// korvane.tensorflow.dense_circuit_layer: QuantumDense, a Dense-like Keras layer on the base circuit layer.
//
// Invariants:
// - QuantumDense is a subclass of korvane.tensorflow.variational_layer.QuantumLayer; the base does all circuit
//   work and QuantumDense reads none of its attributes. It adds `activation`, `use_bias`, `bias` (None until
//   built, and for good without a bias) and `output_dim` (3 * n_qubits), and computes
//   activation(base(x) + bias).
// - The base constructor runs first, with keywords only, before any attribute of QuantumDense is set.
// - TensorFlow and the base module are imported at load, unguarded.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::kept<> tf, base_layer, activations;

void dense_init(nb::handle self, int64_t n_qubits, int64_t n_layers, nb::handle activation, bool use_bias,
                nb::str backend, int64_t shots, nb::dict kwargs) {
    nb::dict kw;
    kw["n_qubits"] = n_qubits;
    kw["n_layers"] = n_layers;
    kw["backend"] = backend;
    kw["shots"] = shots;
    for (auto [k, v] : kwargs) kw[k] = v;
    base_layer.handle().attr("__init__"_n)(self, **kw);
    self.attr("activation"_n) = activations.handle().attr("get"_n)(activation);
    self.attr("use_bias"_n) = use_bias;
    self.attr("bias"_n) = nb::none();
    self.attr("output_dim"_n) = n_qubits * 3;
}

void dense_build(nb::handle self, nb::handle input_shape) {
    base_layer.handle().attr("build"_n)(self, input_shape);
    if (!pyglue::scalar<bool>(self.attr("use_bias"_n), "use_bias")) return;
    nb::dict kw;
    kw["name"] = "bias";
    kw["shape"] = nb::make_tuple(self.attr("output_dim"_n));
    kw["initializer"] = "zeros";
    kw["trainable"] = true;
    kw["dtype"] = tf.handle().attr("float32"_n);
    self.attr("bias"_n) = self.attr("add_weight"_n)(**kw);
}

nb::object dense_call(nb::handle self, nb::handle inputs, nb::handle training) {
    nb::object output = base_layer.handle().attr("call"_n)(self, inputs, nb::arg("training") = training);
    if (pyglue::scalar<bool>(self.attr("use_bias"_n), "use_bias")) output = pyglue::add(output, self.attr("bias"_n));
    nb::object activation = self.attr("activation"_n);
    if (!activation.is_none()) output = activation(output);
    return output;
}

nb::object dense_get_config(nb::handle self) {
    nb::object config = base_layer.handle().attr("get_config"_n)(self);
    nb::dict own;
    own["activation"] = activations.handle().attr("serialize"_n)(self.attr("activation"_n));
    own["use_bias"] = self.attr("use_bias"_n);
    config.attr("update"_n)(own);
    return config;
}

nb::object dense_units(nb::handle self) { return self.attr("output_dim"_n); }

void define_quantum_dense(nb::module_& m) {
    pyglue::class_builder(m, "QuantumDense")
        .doc(
            "Quantum replacement for a Dense layer: the base circuit layer's 3 * n_qubits expectations, plus an "
            "optional trainable bias, then an optional activation: activation(circuit(x) + bias).")
        .def("__init__",
             {"self",
              "n_qubits",
              {"n_layers", nb::int_(2)},
              {"activation", nb::none()},
              {"use_bias", nb::bool_(false)},
              {"backend", nb::str("simulator")},
              {"shots", nb::int_(1024)},
              "**kwargs"},
             dense_init, "Create the layer; the circuit settings go to the base layer.")
        .def("build", {"self", "input_shape"}, dense_build, "Build layer.")
        .def("call", {"self", "inputs", {"training", nb::none()}}, dense_call, "Forward pass.")
        .def("get_config", {"self"}, dense_get_config, "Get configuration.")
        .def_property("units", dense_units, "Output units (for Dense compatibility).")
        .finish({base_layer.handle()});
}

}  // namespace

NB_MODULE(dense_circuit_layer, m) {
    m.doc() = "Quantum Dense Layer - TensorFlow";
    tf = pyglue::import("tensorflow");
    m.attr("tf"_n) = tf.handle();
    activations = tf.handle().attr("keras"_n).attr("activations"_n);
    pyglue::import_names(m, "korvane.tensorflow.variational_layer", {{"QuantumLayer", base_layer}});
    define_quantum_dense(m);
}
