// korvane.torch.linear_circuit_layer: QuantumLinear, a drop-in for nn.Linear on the base circuit layer.
//
// Invariants:
// - QuantumLinear derives from korvane.torch.variational_layer.QuantumLayer and reaches the base's __init__
//   and forward through super(), so a class between them in the MRO takes part.
// - out_features is 3 * n_qubits; use_bias is read again at every forward, and without it forward returns
//   the very object the base returned.
// - torch, torch.nn, numpy and the base are imported at load, unguarded.
#include "pyglue/pyglue.hpp"

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::kept<> torch, parameter_class, super_type, quantum_layer, quantum_linear;

void linear_init(nb::handle self, int64_t n_qubits, int64_t n_layers, bool bias, nb::str backend, int64_t shots) {
    super_type(quantum_linear.handle(), self)
        .attr("__init__"_n)(nb::arg("n_qubits") = n_qubits, nb::arg("n_layers") = n_layers,
                            nb::arg("backend") = backend, nb::arg("shots") = shots);
    self.attr("use_bias"_n) = bias;
    const int64_t out = n_qubits * 3;
    self.attr("out_features"_n) = out;
    if (bias)
        self.attr("bias"_n) = parameter_class(torch.handle().attr("zeros"_n)(out), nb::arg("requires_grad") = true);
    else
        self.attr("register_parameter"_n)("bias", nb::none());
}

nb::object linear_forward(nb::handle self, nb::handle inputs) {
    nb::object output = super_type(quantum_linear.handle(), self).attr("forward"_n)(inputs);
    if (nb::bool_(self.attr("use_bias"_n))) output = output + self.attr("bias"_n);
    return output;
}

}  // namespace

NB_MODULE(linear_circuit_layer, m) {
    m.doc() = "QuantumLinear: a circuit layer in place of nn.Linear, with an optional trainable bias.";
    torch = pyglue::import("torch");
    m.attr("torch"_n) = torch.handle();
    nb::object nn = torch.handle().attr("nn"_n);
    m.attr("nn"_n) = nn;
    m.attr("np"_n) = pyglue::import("numpy");
    parameter_class = nn.attr("Parameter"_n);
    super_type = pyglue::import("builtins").attr("super"_n);
    pyglue::import_names(m, "korvane.torch.variational_layer", {{"QuantumLayer", quantum_layer}});
    quantum_linear =
        pyglue::class_builder(m, "QuantumLinear")
            .doc(
                "Circuit layer in place of nn.Linear: 3 * n_qubits outputs (<Z>, <X>, <Y> per qubit) of the base "
                "QuantumLayer, plus a trainable bias of out_features zeros when bias is true.")
            .def("__init__",
                 {"self",
                  "n_qubits",
                  {"n_layers", nb::int_(2)},
                  {"bias", nb::bool_(false)},
                  {"backend", nb::str("simulator")},
                  {"shots", nb::int_(1024)}},
                 linear_init, "Create the layer; see QuantumLayer for n_qubits, n_layers, backend and shots.")
            .def("forward", {"self", "inputs"}, linear_forward, "The base's outputs, plus the bias when use_bias.")
            .finish({quantum_layer.handle()});
}
