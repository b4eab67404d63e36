// korvane.layers.quantum_core.damping_activation: the nonlinearity layer (amplitude damping, phase damping,
// parametric tanh), elementwise NumPy arithmetic on the caller's thread.
//
// Invariants:
// - The strength in force is read at the start of every call: strength_param[0] when `learnable` is true at
//   that moment, else `strength`. The damping modes clip it to [0, 1]; "parametric" uses it as it is.
// - Amplitude damping is one whole-array step, out[...] = where(x > 0, x * sqrt(1 - gamma), x * 0.1), stored
//   in the input's dtype (integers truncate toward zero), for (batch, n_features) inputs.
// - Phase-damping noise in training is numpy.random.randn(*inputs.shape), NumPy's own draw.
// - `nonlinearity_type` is read again before each comparison; no call changes the layer.
#include "korvane/layers/quantum_core/sync_call.hpp"

#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

pyglue::kept<> array_fn, float32, zeros_like, where, greater, copyto, np_tanh, randn;

const char* const modes[] = {"amplitude_damping", "phase_damping", "parametric"};

/// ValueError for a NaN strength, which no mode can compute with (infinities clip, or saturate tanh).
void check_strength(double strength) {
    if (std::isnan(strength)) pyglue::raise(PyExc_ValueError, "strength must be a number, got nan");
}

void nonlinearity_init(nb::handle self, int64_t n_qubits, nb::str nonlinearity_type, double strength, bool learnable,
                       nb::str backend, nb::dict) {
    const std::string mode = pyglue::str(nonlinearity_type);
    if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes))
        pyglue::raise(PyExc_ValueError, "Unknown nonlinearity type: " + mode +
                                            ". Use 'amplitude_damping', 'phase_damping', or 'parametric'");
    check_strength(strength);
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("nonlinearity_type"_n) = nonlinearity_type;
    self.attr("strength"_n) = strength;
    self.attr("learnable"_n) = learnable;
    self.attr("backend"_n) = backend;
    if (learnable) {
        nb::list values;
        values.append(strength);
        self.attr("strength_param"_n) = array_fn(values, "dtype"_a = float32.handle());
    }
    self.attr("executor"_n) = nb::none();
}

/// The strength in force, as the object the layer holds.
nb::object strength_in_force(nb::handle self) {
    if (pyglue::to_bool(self.attr("learnable"_n))) return nb::object(self.attr("strength_param"_n))[nb::int_(0)];
    return self.attr("strength"_n);
}

/// sqrt(1 - gamma) with gamma the strength clipped to [0, 1] (NaN stays NaN).
double damping_factor(nb::handle self) {
    const double s = pyglue::to_float(strength_in_force(self));
    const double gamma = std::isnan(s) ? s : std::min(std::max(s, 0.0), 1.0);
    return std::sqrt(1.0 - gamma);
}

pyglue::task call_async(nb::object self, nb::object inputs, bool training) {
    const pyglue::name* hook = nullptr;
    if (pyglue::str(self.attr("nonlinearity_type"_n)) == "amplitude_damping")
        hook = &"_amplitude_damping"_n;
    else if (pyglue::str(self.attr("nonlinearity_type"_n)) == "phase_damping")
        hook = &"_phase_damping"_n;
    else if (pyglue::str(self.attr("nonlinearity_type"_n)) == "parametric")
        hook = &"_parametric_evolution"_n;
    else
        pyglue::raise(PyExc_ValueError, "Unknown nonlinearity type: " + pyglue::str(self.attr("nonlinearity_type"_n)));
    co_return co_await pyglue::await(self.attr(*hook)(inputs, nb::bool_(training)));
}

/// ValueError unless `inputs` is (batch, n_features): fewer dimensions have no element pairs; more give each
/// pair a sub-array, whose truth value is ambiguous unless it holds exactly one element.
void check_matrix(nb::handle inputs) {
    nb::object shape = inputs.attr("shape"_n);
    const size_t ndim = nb::len(shape);
    if (ndim < 2)
        pyglue::raise(PyExc_ValueError,
                      "amplitude damping needs a (batch_size, n_features) input, got shape " + pyglue::str(shape));
    if (ndim == 2) return;
    int64_t pairs = 1, trailing = 1;
    for (size_t i = 0; i < ndim; ++i) (i < 2 ? pairs : trailing) *= pyglue::to_int(shape[i], "shape");
    if (pairs == 0 || trailing == 1) return;
    pyglue::raise(PyExc_ValueError, trailing == 0
                                        ? "The truth value of an empty array is ambiguous. Use `array.size > 0` to "
                                          "check that an array is not empty."
                                        : "The truth value of an array with more than one element is ambiguous. "
                                          "Use a.any() or a.all()");
}

pyglue::task amplitude_damping(nb::object self, nb::object inputs, bool) {
    check_matrix(inputs);
    const double factor = damping_factor(self);
    nb::object out = zeros_like(inputs);
    nb::object positive = greater(inputs, 0);
    nb::object kept = pyglue::multiply(inputs, nb::float_(factor));
    nb::object leaked = pyglue::multiply(inputs, nb::float_(0.1));
    copyto(out, where(positive, kept, leaked), "casting"_a = "unsafe");
    co_return out;
}

pyglue::task phase_damping(nb::object self, nb::object inputs, bool training) {
    const double factor = damping_factor(self);
    nb::object damped = pyglue::multiply(inputs, nb::float_(factor));
    if (!training) co_return damped;
    const double s = pyglue::to_float(strength_in_force(self));
    const double gamma = std::isnan(s) ? s : std::min(std::max(s, 0.0), 1.0);
    nb::object shape = inputs.attr("shape"_n);
    nb::object draw = pyglue::apply(randn, nb::tuple(shape));
    nb::object noise = pyglue::multiply(draw, nb::float_(gamma));
    nb::object spread = pyglue::multiply(noise, nb::float_(0.1));
    co_return pyglue::add(damped, spread);
}

pyglue::task parametric_evolution(nb::object self, nb::object inputs, bool) {
    nb::object angle = strength_in_force(self);
    co_return np_tanh(pyglue::multiply(inputs, angle));
}

void set_strength(nb::handle self, double strength) {
    check_strength(strength);
    if (pyglue::to_bool(self.attr("learnable"_n))) {
        nb::object param = self.attr("strength_param"_n);
        param[nb::int_(0)] = nb::float_(strength);
    } else {
        self.attr("strength"_n) = strength;
    }
}

nb::dict get_config(nb::handle self) {
    nb::dict config;
    for (const pyglue::name* key : {&"n_qubits"_n, &"nonlinearity_type"_n, &"strength"_n, &"learnable"_n, &"backend"_n})
        config[*key] = self.attr(*key);
    return config;
}

void define_nonlinearity(nb::module_& m) {
    pyglue::class_builder(m, "QuantumNonlinearity")
        .doc(
            "Nonlinearity layer named after quantum channels\n\n"
            "\"amplitude_damping\": x * sqrt(1 - gamma) for x > 0, else 0.1 * x; \"phase_damping\":\n"
            "x * sqrt(1 - gamma), plus 0.1 * gamma * N(0, 1) noise in training; \"parametric\": tanh(strength * x).\n"
            "gamma is the strength clipped to [0, 1].\n\n"
            "The constructor refuses a nonlinearity_type outside the three modes and a NaN strength (ValueError);\n"
            "an attribute assigned later is read as it is at each call.")
        .def("__init__",
             {"self",
              "n_qubits",
              {"nonlinearity_type", nb::str("amplitude_damping")},
              {"strength", nb::float_(0.1)},
              {"learnable", nb::bool_(false)},
              {"backend", nb::str("ionq")},
              "**kwargs"},
             nonlinearity_init)
        .def("call_async", {"self", "inputs", {"training", nb::bool_(false)}}, call_async,
             "The nonlinearity of nonlinearity_type applied to inputs")
        .def("__call__", {"self", "inputs", {"training", nb::bool_(false)}}, korvane::quantum_core::run_call_async,
             "Synchronous forward pass on the thread's event loop (not inside a running loop)")
        .def("_amplitude_damping", {"self", "inputs", {"training", nb::bool_(false)}}, amplitude_damping,
             "Damped leaky rectifier of a (batch_size, n_features) input, in the input's dtype")
        .def("_phase_damping", {"self", "inputs", {"training", nb::bool_(false)}}, phase_damping,
             "Uniform damping, with Gaussian noise in training")
        .def("_parametric_evolution", {"self", "inputs", {"training", nb::bool_(false)}}, parametric_evolution,
             "tanh(inputs * strength)")
        .def("set_strength", {"self", "strength"}, set_strength,
             "Set the strength in force (strength_param[0] of a learnable layer); NaN is refused (ValueError)")
        .def("get_config", {"self"}, get_config, "The layer's configuration")
        .finish();
}

}  // namespace

NB_MODULE(damping_activation, m) {
    m.doc() = "Quantum nonlinearity layer";
    nb::module_ np = nb::module_::import_("numpy");
    array_fn = np.attr("array"_n);
    float32 = np.attr("float32"_n);
    zeros_like = np.attr("zeros_like"_n);
    where = np.attr("where"_n);
    greater = np.attr("greater"_n);
    copyto = np.attr("copyto"_n);
    np_tanh = np.attr("tanh"_n);
    randn = np.attr("random"_n).attr("randn"_n);
    define_nonlinearity(m);
}
