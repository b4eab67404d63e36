// korvane.layers.classical_minimal.decoding_block: Decoding Layer - v4.1, the classical postprocessing step
// that rescales measurement results and optionally projects them linearly (no bias, no activation).
//
// Invariants:
// - The projection weights are drawn once, by the first call, from that batch's width
//   (numpy.random.randn(input_dim, output_dim) * sqrt(2 / (input_dim + output_dim)), NumPy's own draw), or set by
//   the caller; they are held by reference and never redrawn. Weight creation precedes scaling, scaling
//   precedes projection.
// - `scaling` and the weights are read from the instance at each call; whole-batch NumPy steps only.
// - A negative `output_dim` is refused at construction; input_dim + output_dim of 0 is Python's
//   ZeroDivisionError, with no weights stored.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

pyglue::kept<> randn, clip, dot;

void decoding_init(nb::handle self, std::optional<int64_t> output_dim, nb::str scaling, nb::dict) {
    if (output_dim && *output_dim < 0)
        pyglue::raise(PyExc_ValueError, "output_dim must be non-negative, got " + std::to_string(*output_dim));
    self.attr("output_dim"_n) = output_dim ? nb::object(nb::int_(*output_dim)) : nb::none();
    self.attr("scaling"_n) = scaling;
    self.attr("projection_weights"_n) = nb::none();
    self.attr("_initialized"_n) = !output_dim.has_value();
}

void initialize_projection(nb::handle self, int64_t input_dim) {
    nb::object output = self.attr("output_dim"_n);
    if (output.is_none() || pyglue::to_bool(self.attr("_initialized"_n))) return;
    const int64_t output_dim = pyglue::to_int(output, "output_dim");
    const int64_t fan = input_dim + output_dim;
    if (fan == 0) pyglue::raise(PyExc_ZeroDivisionError, "float division by zero");
    const double scale = std::sqrt(2.0 / double(fan));
    nb::object draw = randn(input_dim, output_dim);
    self.attr("projection_weights"_n) = pyglue::multiply(draw, nb::float_(scale));
    self.attr("_initialized"_n) = true;
}

nb::object decode(nb::handle self, nb::handle inputs) {
    if (!pyglue::to_bool(self.attr("_initialized"_n))) {
        nb::object shape = inputs.attr("shape"_n);
        if (nb::len(shape) < 2)
            pyglue::raise(PyExc_ValueError,
                          "decoding needs a (batch_size, n_features) input to size its weights, "
                          "got shape " +
                              pyglue::str(shape));
        self.attr("_initialize_projection"_n)(shape[1]);
    }
    const std::string scaling = pyglue::str(self.attr("scaling"_n));
    nb::object scaled;
    if (scaling == "expectation") {
        nb::object shifted = pyglue::add(inputs, nb::float_(1.0));
        scaled = pyglue::true_divide(shifted, nb::float_(2.0));
    } else if (scaling == "probability") {
        scaled = clip(inputs, 0.0, 1.0);
    } else if (scaling == "none") {
        scaled = nb::borrow(inputs);
    } else {
        pyglue::raise(PyExc_ValueError, "Unknown scaling: " + scaling);
    }
    nb::object weights = self.attr("projection_weights"_n);
    return weights.is_none() ? scaled : dot(scaled, weights);
}

void set_weights(nb::handle self, nb::handle weights) {
    nb::object output = self.attr("output_dim"_n);
    if (output.is_none()) pyglue::raise(PyExc_ValueError, "Cannot set weights when output_dim is None");
    nb::object shape = weights.attr("shape"_n);
    if (nb::len(shape) != 2 || !nb::object(shape[1]).equal(output))
        pyglue::raise(PyExc_ValueError,
                      "Expected weights shape (*, " + pyglue::str(output) + "), got " + pyglue::str(shape));
    self.attr("projection_weights"_n) = weights;
    self.attr("_initialized"_n) = true;
}

nb::dict get_config(nb::handle self) {
    nb::dict config;
    config["output_dim"_n] = self.attr("output_dim"_n);
    config["scaling"_n] = self.attr("scaling"_n);
    return config;
}

void define_decoding_layer(nb::module_& m) {
    pyglue::class_builder(m, "DecodingLayer")
        .doc(
            "Decoding Layer - v4.1\n\n"
            "Rescales measurement results (\"expectation\": (x + 1) / 2, \"probability\": clipped to [0, 1],\n"
            "\"none\") and, when output_dim is given, projects them with one bias-free weight matrix drawn on the\n"
            "first call.")
        .def("__init__", {"self", {"output_dim", nb::none()}, {"scaling", nb::str("expectation")}, "**kwargs"},
             decoding_init)
        .def("_initialize_projection", {"self", "input_dim"}, initialize_projection,
             "Draw the (input_dim, output_dim) Glorot-normal weights if they are still due")
        .def("__call__", {"self", "inputs"}, decode, "The decoded batch")
        .def("set_weights", {"self", "weights"}, set_weights,
             "Install weights of shape (any, output_dim), by reference")
        .def(
            "get_weights", {"self"}, [](nb::handle self) { return self.attr("projection_weights"_n); },
            "The projection weights, or None")
        .def("get_config", {"self"}, get_config, "The layer's configuration")
        .finish();
}

}  // namespace

NB_MODULE(decoding_block, m) {
    m.doc() = "Decoding Layer - v4.1";
    nb::module_ np = nb::module_::import_("numpy");
    randn = np.attr("random"_n).attr("randn"_n);
    clip = np.attr("clip"_n);
    dot = np.attr("dot"_n);
    define_decoding_layer(m);
}
