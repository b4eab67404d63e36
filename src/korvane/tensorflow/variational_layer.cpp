// korvane.tensorflow.variational_layer: QuantumLayer, the Keras base circuit layer that QuantumDense builds on.
//
// Per input row, with n = n_qubits and w = circuit_weights (n_layers, n, 2): RY(x_q) on every qubit, then for
// each layer l RY(w[l, q, 0]) and RZ(w[l, q, 1]) on every qubit and CNOT(q, q + 1) for q < n - 1, closed by
// CNOT(n - 1, 0) when n >= 3. The output is float32 [batch, 3n], column b * n + q holding the exact <Z_q>,
// <X_q>, <Y_q> for b = 0, 1, 2.
//
// Invariants:
// - The circuit runs on the native engine's adjoint path: one forward simulation per row gives the outputs,
//   and under tf.custom_gradient one forward and one backward sweep per row give the vector-Jacobian
//   product for the inputs and the weights. Rows are shared out over the engine's workers, GIL released.
// - `call` decides only on static shapes or through tf.cond, so it runs eagerly and under tf.function
//   (model.fit) alike; the engine is reached through tf.numpy_function.
// - The layer's own attributes are n_qubits, n_layers, backend, shots and circuit_weights; the names
//   activation, use_bias, bias, output_dim and units are left to subclasses.
// - TensorFlow and Keras are imported at load, unguarded.
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "native/variational_ring.hpp"
#include "korvane/tensorflow/feature_width.hpp"

#include <nanobind/ndarray.h>

#include <numbers>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

constexpr int64_t max_qubits = 16;

pyglue::kept<> tf, numpy, layer_class, random_uniform;

// ------------------------------------------------------------------ the circuit on the engine

/// A C-contiguous float64 copy of an array (TensorFlow hands float32).
nb::ndarray<const double, nb::c_contig, nb::device::cpu> doubles(nb::handle a) {
    nb::object arr = numpy.handle().attr("ascontiguousarray"_n)(a, numpy.handle().attr("float64"_n));
    return nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(arr);
}

nb::object float32_array(std::vector<double>&& v, size_t rows, size_t cols) {
    return pyglue::numpy_array(std::move(v))
        .attr("reshape"_n)(rows, cols)
        .attr("astype"_n)(numpy.handle().attr("float32"_n));
}

/// The engine's outputs for inputs x (batch, n) and weights w (layers, n, 2); with dy (batch, 3n) also
/// the vector-Jacobian product: dx (batch, n) and dw (layers, n, 2).
struct engine_run {
    int n, layers;

    nb::object values(nb::handle x_in, nb::handle w_in) const {
        const auto x = doubles(x_in), w = doubles(w_in);
        const size_t batch = x.ndim() == 2 ? x.shape(0) : 0;
        std::vector<double> out;
        {
            nb::gil_scoped_release unlocked;
            out = native::variational_ring_run{n, layers}.values(
                std::span(x.data(), x.size()), std::span(w.data(), w.size()), batch, native::engine());
        }
        return float32_array(std::move(out), batch, 3 * size_t(n));
    }

    nb::object vjp(nb::handle x_in, nb::handle w_in, nb::handle dy_in) const {
        const auto x = doubles(x_in), w = doubles(w_in), dy = doubles(dy_in);
        const size_t batch = x.ndim() == 2 ? x.shape(0) : 0;
        std::vector<double> dx, dw;
        {
            nb::gil_scoped_release unlocked;
            native::variational_ring_run{n, layers}.vjp(std::span(x.data(), x.size()), std::span(w.data(), w.size()),
                                                        std::span(dy.data(), dy.size()), batch, dx, dw,
                                                        native::engine());
        }
        const size_t nw = dw.size();
        nb::object dw_arr = float32_array(std::move(dw), 1, nw).attr("reshape"_n)(layers, n, 2);
        return nb::make_tuple(float32_array(std::move(dx), batch, size_t(n)), dw_arr);
    }
};

/// The layer's outputs for fitted float32 inputs x and weights w, differentiable in both.
nb::object quantum_expectations(int n, int layers, nb::object x, nb::object w) {
    const engine_run run{n, layers};
    nb::object values_np = pyglue::function("layer_expectations", {"x", "w"},
                                            [run](nb::handle a, nb::handle b) { return run.values(a, b); });
    nb::object vjp_np = pyglue::function("layer_vjp", {"x", "w", "dy"},
                                         [run](nb::handle a, nb::handle b, nb::handle c) { return run.vjp(a, b, c); });
    nb::object forward =
        pyglue::function("quantum_expectations", {"x", "w"}, [values_np, vjp_np, n](nb::object x, nb::object w) {
            nb::object f32 = tf.handle().attr("float32"_n);
            nb::list inp;
            inp.append(x), inp.append(w);
            nb::object y = tf.handle().attr("numpy_function"_n)(values_np, inp, f32);
            nb::list shape;
            shape.append(x.attr("shape"_n)[nb::int_(0)]), shape.append(3 * n);
            y.attr("set_shape"_n)(shape);
            nb::object grad = pyglue::function("quantum_expectations_grad", {"dy"}, [vjp_np, x, w](nb::object dy) {
                nb::object f = tf.handle().attr("float32"_n);
                nb::list args;
                args.append(x), args.append(w), args.append(dy);
                nb::list tout;
                tout.append(f), tout.append(f);
                nb::object r = tf.handle().attr("numpy_function"_n)(vjp_np, args, tout);
                nb::object dx = r[nb::int_(0)], dw = r[nb::int_(1)];
                dx.attr("set_shape"_n)(x.attr("shape"_n));
                dw.attr("set_shape"_n)(w.attr("shape"_n));
                return nb::make_tuple(dx, dw);
            });
            return nb::make_tuple(y, grad);
        });
    return tf.handle().attr("custom_gradient"_n)(forward)(x, w);
}

// ------------------------------------------------------------------ QuantumLayer

void layer_init(nb::handle self, int64_t n_qubits, int64_t n_layers, nb::str backend, int64_t shots, nb::dict kwargs) {
    if (n_qubits < 1 || n_qubits > max_qubits)
        pyglue::raise(PyExc_ValueError, "n_qubits must be between 1 and " + std::to_string(max_qubits) + ", got " +
                                            std::to_string(n_qubits));
    if (n_layers < 0) pyglue::raise(PyExc_ValueError, "n_layers must be non-negative, got " + std::to_string(n_layers));
    if (!backend.equal(nb::str("simulator")))
        pyglue::raise(PyExc_ValueError,
                      "backend must be 'simulator' (the layer's own state-vector simulation), "
                      "got " +
                          pyglue::repr(backend));
    layer_class.handle().attr("__init__"_n)(self, **kwargs);
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("n_layers"_n) = n_layers;
    self.attr("backend"_n) = backend;
    self.attr("shots"_n) = shots;
}

void layer_build(nb::handle self, nb::handle input_shape) {
    const double pi = std::numbers::pi;
    nb::dict kw;
    kw["name"] = "circuit_weights";
    kw["shape"] = nb::make_tuple(self.attr("n_layers"_n), self.attr("n_qubits"_n), 2);
    kw["initializer"] = random_uniform(nb::arg("minval") = -pi, nb::arg("maxval") = pi);
    kw["trainable"] = true;
    kw["dtype"] = "float32";
    self.attr("circuit_weights"_n) = self.attr("add_weight"_n)(**kw);
    layer_class.handle().attr("build"_n)(self, input_shape);
}

nb::object layer_call(nb::handle self, nb::handle inputs, nb::handle /*training*/) {
    const int n = pyglue::scalar<int>(self.attr("n_qubits"_n), "n_qubits"),
              layers = pyglue::scalar<int>(self.attr("n_layers"_n), "n_layers");
    nb::object x = korvane::tensorflow::fit_width(tf, inputs, n);
    x = tf.handle().attr("cast"_n)(x, tf.handle().attr("float32"_n));
    nb::object w = tf.handle().attr("convert_to_tensor"_n)(self.attr("circuit_weights"_n));
    return quantum_expectations(n, layers, x, w);
}

nb::object layer_compute_output_shape(nb::handle self, nb::handle input_shape) {
    return nb::make_tuple(input_shape[nb::int_(0)], 3 * pyglue::scalar<int64_t>(self.attr("n_qubits"_n), "n_qubits"));
}

nb::object layer_get_config(nb::handle self) {
    nb::object config = layer_class.handle().attr("get_config"_n)(self);
    nb::dict own;
    own["n_qubits"] = self.attr("n_qubits"_n);
    own["n_layers"] = self.attr("n_layers"_n);
    own["backend"] = self.attr("backend"_n);
    own["shots"] = self.attr("shots"_n);
    config.attr("update"_n)(own);
    return config;
}

void define_quantum_layer(nb::module_& m) {
    pyglue::class_builder(m, "QuantumLayer")
        .doc(
            "Keras layer of a variational circuit: angle-encoded inputs, n_layers of trainable RY/RZ rotations "
            "with a CNOT ring, and the exact <Z>, <X>, <Y> of every qubit as 3 * n_qubits outputs.\n\n"
            "The circuit is simulated exactly on the native engine and differentiated by the adjoint method, "
            "so gradients reach the weights and the inputs; shots is stored and reported only.")
        .def("__init__",
             {"self",
              "n_qubits",
              {"n_layers", nb::int_(2)},
              {"backend", nb::str("simulator")},
              {"shots", nb::int_(1024)},
              "**kwargs"},
             layer_init, "Create the layer; n_qubits must lie in 1..16 and backend be 'simulator'.")
        .def("build", {"self", "input_shape"}, layer_build, "Create the weight circuit_weights.")
        .def("call", {"self", "inputs", {"training", nb::none()}}, layer_call,
             "Expectations [batch, 3 * n_qubits]: <Z_q>, <X_q>, <Y_q> in column blocks.")
        .def("compute_output_shape", {"self", "input_shape"}, layer_compute_output_shape, "Output shape.")
        .def("get_config", {"self"}, layer_get_config, "Layer configuration.")
        .finish({layer_class.handle()});
}

}  // namespace

NB_MODULE(variational_layer, m) {
    m.doc() = "Keras base circuit layer with exact expectations and adjoint gradients.";
    numpy = pyglue::import("numpy");
    tf = pyglue::import("tensorflow");
    m.attr("tf"_n) = tf.handle();
    nb::object keras = tf.handle().attr("keras"_n);
    m.attr("keras"_n) = keras;
    layer_class = keras.attr("layers"_n).attr("Layer"_n);
    random_uniform = keras.attr("initializers"_n).attr("RandomUniform"_n);
    define_quantum_layer(m);
}
