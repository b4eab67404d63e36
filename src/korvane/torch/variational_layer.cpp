// korvane.torch.variational_layer: QuantumLayer, the PyTorch base circuit layer that QuantumLinear builds on.
//
// Per input row, with n = n_qubits and w = circuit_weights (n_layers, n, 2): RY(x_q) on every qubit, then for
// each layer l RY(w[l, q, 0]) and RZ(w[l, q, 1]) on every qubit and a CNOT ring (native/variational_ring.hpp).
// The output [batch, 3n] holds the exact <Z_q>, <X_q>, <Y_q> in column b * n + q for b = 0, 1, 2.
//
// Invariants:
// - The circuit runs on the native engine's adjoint path inside `_LayerExpectations`, a torch.autograd.Function:
//   forward runs one simulation per row, backward one forward and one backward sweep per row giving dx per row
//   and dw summed over rows. Rows are shared out over the engine's workers, GIL released.
// - The engine simulates in complex128; outputs and gradients take the dtype of circuit_weights.
// - Inputs (tensors, or anything torch.as_tensor reads) are fitted to width n (zeros appended, or columns from n on
// dropped) by torch operations, so the
//   gradient reaches the caller's tensor; a 1-D input is one row and gives a 1-D output.
// - The layer's own attributes are n_qubits, n_layers, backend, shots and circuit_weights; use_bias,
//   out_features and bias are left to subclasses.
// - PyTorch is imported at load, unguarded.
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "model/run_checks.hpp"
#include "native/variational_ring.hpp"

#include <nanobind/ndarray.h>

#include <numbers>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

constexpr int64_t max_qubits = 16;

pyglue::kept<> torch, module_class, parameter_class, function_class, pad_fn, expectations_fn;

// ------------------------------------------------------------------ the engine

using doubles_t = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

/// A C-contiguous float64 CPU copy of a tensor's values, without autograd history.
nb::object double_values(nb::handle t) {
    return t.attr("detach"_n)()
        .attr("to"_n)("cpu", torch.handle().attr("float64"_n))
        .attr("contiguous"_n)()
        .attr("numpy"_n)();
}

nb::object tensor_of(std::vector<double>&& v, nb::handle shape, nb::handle dtype) {
    nb::object t = torch.handle().attr("from_numpy"_n)(pyglue::numpy_array(std::move(v)));
    return t.attr("reshape"_n)(shape).attr("to"_n)(dtype);
}

/// forward(ctx, x, w, n, layers): x (batch, n) fitted, w (layers, n, 2).
nb::object expectations_forward(nb::handle ctx, nb::handle x, nb::handle w, int64_t n, int64_t layers) {
    nb::object xa = double_values(x), wa = double_values(w);
    const auto xd = nb::cast<doubles_t>(xa), wd = nb::cast<doubles_t>(wa);
    const native::variational_ring_run run{int(n), int(layers)};
    const size_t batch = xd.ndim() == 2 ? xd.shape(0) : 0;
    std::vector<double> out;
    {
        nb::gil_scoped_release unlocked;
        out = run.values(std::span(xd.data(), xd.size()), std::span(wd.data(), wd.size()), batch, native::engine());
    }
    ctx.attr("save_for_backward"_n)(x, w);
    ctx.attr("_n_qubits"_n) = n;
    ctx.attr("_n_layers"_n) = layers;
    return tensor_of(std::move(out), nb::make_tuple(batch, 3 * n), w.attr("dtype"_n));
}

/// backward(ctx, dy): dx (batch, n), dw (layers, n, 2), nothing for n and layers.
nb::object expectations_backward(nb::handle ctx, nb::handle dy) {
    const native::variational_ring_run run{pyglue::scalar<int>(ctx.attr("_n_qubits"_n), "_n_qubits"),
                                           pyglue::scalar<int>(ctx.attr("_n_layers"_n), "_n_layers")};
    nb::object saved = ctx.attr("saved_tensors"_n);
    nb::object x = saved[nb::int_(0)], w = saved[nb::int_(1)];
    nb::object xa = double_values(x), wa = double_values(w), dya = double_values(dy);
    const auto xd = nb::cast<doubles_t>(xa), wd = nb::cast<doubles_t>(wa), dyd = nb::cast<doubles_t>(dya);
    std::vector<double> dx, dw;
    {
        nb::gil_scoped_release unlocked;
        run.vjp(std::span(xd.data(), xd.size()), std::span(wd.data(), wd.size()), std::span(dyd.data(), dyd.size()),
                xd.shape(0), dx, dw, native::engine());
    }
    nb::object gx = tensor_of(std::move(dx), x.attr("shape"_n), x.attr("dtype"_n));
    nb::object gw = tensor_of(std::move(dw), w.attr("shape"_n), w.attr("dtype"_n));
    return nb::make_tuple(gx, gw, nb::none(), nb::none());
}

void define_expectations(nb::module_& m) {
    expectations_fn =
        pyglue::class_builder(m, "_LayerExpectations")
            .doc("The base layer's expectations on the native engine, differentiated by the adjoint method.")
            .def_static("forward", {"ctx", "x", "w", "n_qubits", "n_layers"}, expectations_forward,
                        "Expectations [batch, 3 * n_qubits] of fitted inputs x and weights w.")
            .def_static("backward", {"ctx", "dy"}, expectations_backward, "Vector-Jacobian products for x and w.")
            .finish({function_class.handle()});
}

// ------------------------------------------------------------------ QuantumLayer

void layer_init(nb::handle self, int64_t n_qubits, int64_t n_layers, nb::str backend, int64_t shots) {
    if (n_qubits < 1 || n_qubits > max_qubits)
        pyglue::raise(PyExc_ValueError, "n_qubits must be between 1 and " + std::to_string(max_qubits) + ", got " +
                                            std::to_string(n_qubits));
    if (n_layers < 0) pyglue::raise(PyExc_ValueError, "n_layers must be non-negative, got " + std::to_string(n_layers));
    if (!backend.equal(nb::str("simulator")))
        pyglue::raise(PyExc_ValueError,
                      "backend must be 'simulator' (the layer's own state-vector simulation), "
                      "got " +
                          pyglue::repr(backend));
    module_class.handle().attr("__init__"_n)(self);
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("n_layers"_n) = n_layers;
    self.attr("backend"_n) = backend;
    self.attr("shots"_n) = shots;
    const double pi = std::numbers::pi;
    nb::object w = torch.handle().attr("empty"_n)(n_layers, n_qubits, 2).attr("uniform_"_n)(-pi, pi);
    self.attr("circuit_weights"_n) = parameter_class(w);
}

nb::object layer_forward(nb::handle self, nb::handle inputs) {
    const int64_t n = pyglue::scalar<int64_t>(self.attr("n_qubits"_n), "n_qubits"),
                  layers = pyglue::scalar<int64_t>(self.attr("n_layers"_n), "n_layers");
    nb::object w = self.attr("circuit_weights"_n);
    // Lists and arrays become tensors; a tensor passes unchanged, keeping its autograd history.
    nb::object x = torch.handle().attr("as_tensor"_n)(inputs);
    const int64_t rank = pyglue::scalar<int64_t>(x.attr("ndim"_n), "ndim");
    if (rank != 1 && rank != 2)
        pyglue::raise(PyExc_ValueError,
                      "inputs must be 1-D or 2-D (batch, features), got " + std::to_string(rank) + "-D");
    if (rank == 1) x = x.attr("unsqueeze"_n)(0);
    x = x.attr("to"_n)(w.attr("dtype"_n));
    const int64_t width = pyglue::scalar<int64_t>(x.attr("shape"_n)[nb::int_(1)], "width");
    if (width < n)
        x = pad_fn(x, nb::make_tuple(0, n - width));
    else if (width > n)
        x = x[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                             nb::slice(nb::none(), nb::int_(n), nb::none()))];
    nb::object y = expectations_fn.handle().attr("apply"_n)(x, w, n, layers);
    return rank == 1 ? y.attr("squeeze"_n)(0) : y;
}

void define_quantum_layer(nb::module_& m) {
    pyglue::class_builder(m, "QuantumLayer")
        .doc(
            "PyTorch module of a variational circuit: angle-encoded inputs, n_layers of trainable RY/RZ rotations "
            "with a CNOT ring, and the exact <Z>, <X>, <Y> of every qubit as 3 * n_qubits outputs.\n\n"
            "The circuit is simulated exactly (complex128) on the native engine and differentiated by the adjoint "
            "method, so gradients reach the weights and the inputs; outputs take circuit_weights' dtype. shots is "
            "stored and reported only.")
        .def("__init__",
             {"self",
              "n_qubits",
              {"n_layers", nb::int_(2)},
              {"backend", nb::str("simulator")},
              {"shots", nb::int_(1024)}},
             layer_init, "Create the layer; n_qubits must lie in 1..16 and backend be 'simulator'.")
        .def("forward", {"self", "inputs"}, layer_forward,
             "Expectations [batch, 3 * n_qubits] (or [3 * n_qubits] for one row): <Z_q>, <X_q>, <Y_q> in blocks.")
        .finish({module_class.handle()});
}

}  // namespace

NB_MODULE(variational_layer, m) {
    m.doc() = "PyTorch base circuit layer with exact expectations and adjoint gradients.";
    torch = pyglue::import("torch");
    m.attr("torch"_n) = torch.handle();
    nb::object nn = torch.handle().attr("nn"_n);
    m.attr("nn"_n) = nn;
    module_class = nn.attr("Module"_n);
    parameter_class = nn.attr("Parameter"_n);
    function_class = torch.handle().attr("autograd"_n).attr("Function"_n);
    pad_fn = nn.attr("functional"_n).attr("pad"_n);
    define_expectations(m);
    define_quantum_layer(m);
}
