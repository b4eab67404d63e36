// korvane.tensorflow.tf_spsa: gradient estimators for any forward function of TensorFlow tensors.
//
// Invariants:
// - Each estimator calls forward_fn(inputs, params) with the very `inputs` it was given, in a fixed order (SPSA:
//   plus then minus; parameter shift: per parameter, raised then lowered; finite differences: the base first),
//   and never changes `params`: every perturbed set is a new tensor.
// - The arithmetic is TensorFlow's own operators on the tensors, in the order a Python expression would apply
//   them, so results match the same expression written in Python bit for bit.
// - SPSA's sign tensor has the parameters' element type, so float64 parameters work.
// - A step of zero or one that is not finite is refused (ValueError) before forward_fn runs.
// - TensorFlow and NumPy are imported at load, unguarded; the global TensorFlow generator gives the SPSA draw.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <numbers>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::kept<> tf;

/// A copy of `params` whose entry i is params[i] + step.
nb::object with_entry_moved(nb::handle params, int64_t i, nb::handle step) {
    nb::list index, indices, updates;
    index.append(i);
    indices.append(index);
    updates.append(pyglue::add(params[nb::int_(i)], step));
    return tf.handle().attr("tensor_scatter_nd_update"_n)(params, indices, updates);
}

int64_t leading_extent(nb::handle params) {
    return pyglue::scalar<int64_t>(params.attr("shape"_n)[nb::int_(0)], "params");
}

/// ValueError for a step the quotients cannot divide by: zero, NaN or an infinity.
void check_step(double epsilon) {
    if (epsilon == 0.0 || !std::isfinite(epsilon))
        pyglue::raise(PyExc_ValueError, "epsilon must be a finite non-zero number, got " + pyglue::float_repr(epsilon));
}

nb::object spsa_gradient(nb::handle forward_fn, nb::handle params, nb::handle inputs, double epsilon) {
    check_step(epsilon);
    nb::handle t = tf.handle();
    nb::object dtype = params.attr("dtype"_n);
    nb::object delta = t.attr("random"_n)
                           .attr("uniform"_n)(nb::arg("shape") = params.attr("shape"_n), nb::arg("minval") = 0,
                                              nb::arg("maxval") = 1, nb::arg("dtype") = dtype);
    nb::object below = pyglue::rich_compare(delta, nb::float_(0.5), Py_LT);
    delta = t.attr("where"_n)(below, t.attr("constant"_n)(-1.0, dtype), t.attr("constant"_n)(1.0, dtype));
    nb::object step = pyglue::multiply(nb::float_(epsilon), delta);
    nb::object plus = pyglue::add(params, step), minus = pyglue::subtract(params, step);
    nb::object out_plus = forward_fn(inputs, plus);
    nb::object out_minus = forward_fn(inputs, minus);
    nb::object grad = pyglue::true_divide(pyglue::subtract(out_plus, out_minus),
                                          pyglue::multiply(nb::float_(epsilon + epsilon), delta));
    return t.attr("reduce_mean"_n)(grad, nb::arg("axis") = 0);
}

nb::object parameter_shift_gradient(nb::handle forward_fn, nb::handle params, nb::handle inputs, double shift) {
    const double s = std::sin(shift);
    if (!(std::fabs(s) >= 1e-9))
        pyglue::raise(PyExc_ValueError,
                      "shift must keep |sin(shift)| >= 1e-09 (the rule divides by 2 sin(shift)), "
                      "got " +
                          pyglue::float_repr(shift));
    nb::handle t = tf.handle();
    const nb::float_ up(shift), down(-shift), divisor(2.0 * s);
    const int64_t n = leading_extent(params);
    nb::list gradients;
    for (int64_t i = 0; i < n; ++i) {
        nb::object plus = with_entry_moved(params, i, up), minus = with_entry_moved(params, i, down);
        nb::object out_plus = forward_fn(inputs, plus);
        nb::object out_minus = forward_fn(inputs, minus);
        gradients.append(t.attr("reduce_mean"_n)(pyglue::true_divide(pyglue::subtract(out_plus, out_minus), divisor)));
    }
    return t.attr("stack"_n)(gradients);
}

nb::object finite_difference_gradient(nb::handle forward_fn, nb::handle params, nb::handle inputs, double epsilon) {
    check_step(epsilon);
    nb::handle t = tf.handle();
    const nb::float_ eps(epsilon);
    const int64_t n = leading_extent(params);
    nb::object base = forward_fn(inputs, params);
    nb::list gradients;
    for (int64_t i = 0; i < n; ++i) {
        nb::object out = forward_fn(inputs, with_entry_moved(params, i, eps));
        gradients.append(t.attr("reduce_mean"_n)(pyglue::true_divide(pyglue::subtract(out, base), eps)));
    }
    return t.attr("stack"_n)(gradients);
}

void annotate(nb::module_& m, const char* fn, const char* step) {
    nb::object callable = pyglue::import("typing").attr("Callable"_n);
    nb::object tensor = tf.handle().attr("Tensor"_n);
    nb::dict a;
    a["forward_fn"] = callable;
    a["params"] = tensor;
    a["inputs"] = tensor;
    a[step] = nb::borrow((PyObject*) &PyFloat_Type);
    a["return"] = tensor;
    m.attr(fn).attr("__annotations__"_n) = a;
}

void define_estimators(nb::module_& m) {
    pyglue::def(m, "spsa_gradient", {"forward_fn", "params", "inputs", {"epsilon", nb::float_(0.01)}}, spsa_gradient,
                "SPSA gradient estimation.\n\n"
                "grad = mean over axis 0 of [f(x, p + eps d) - f(x, p - eps d)] / (2 eps d), d a random sign tensor "
                "(entries -1 or +1, the parameters' dtype); two forward calls whatever the number of parameters.\n\n"
                "Args:\n    forward_fn: Forward function: (inputs, params) -> outputs; return a scalar or [batch, 1]\n"
                "    params: parameter tensor\n    inputs: passed unchanged to forward_fn\n"
                "    epsilon: perturbation size\n\nReturns:\n    The gradient estimate.");
    pyglue::def(m, "parameter_shift_gradient",
                {"forward_fn", "params", "inputs", {"shift", nb::float_(std::numbers::pi / 2)}},
                parameter_shift_gradient,
                "Parameter shift rule for quantum gradients.\n\n"
                "grad_i = mean of [f(x, p + s e_i) - f(x, p - s e_i)] / (2 sin s): exact for rotations generated by "
                "a Pauli operator, with 2 n forward calls. A function linear in p gives s / sin s (1.5707963267948966 "
                "at the default). A shift with |sin s| < 1e-09 raises ValueError before any call.\n\n"
                "Args:\n    forward_fn: Forward function: (inputs, params) -> outputs\n"
                "    params: parameter tensor [n_params]\n    inputs: passed unchanged to forward_fn\n"
                "    shift: shift size\n\nReturns:\n    The gradient [n_params].");
    pyglue::def(m, "finite_difference_gradient", {"forward_fn", "params", "inputs", {"epsilon", nb::float_(1e-05)}},
                finite_difference_gradient,
                "Simple finite difference gradient (for debugging).\n\n"
                "grad_i = mean of [f(x, p + eps e_i) - f(x, p)] / eps, with n + 1 forward calls.\n\n"
                "Args:\n    forward_fn: (inputs, params) -> outputs\n    params: parameter tensor [n_params]\n"
                "    inputs: passed unchanged to forward_fn\n    epsilon: step\n\nReturns:\n"
                "    The gradient [n_params].");
    annotate(m, "spsa_gradient", "epsilon");
    annotate(m, "parameter_shift_gradient", "shift");
    annotate(m, "finite_difference_gradient", "epsilon");
}

}  // namespace

NB_MODULE(tf_spsa, m) {
    m.doc() =
        "SPSA Gradient Estimation for Quantum Circuits\n\n"
        "SPSA: fast, two forward passes, usable for any circuit. Parameter shift: exact for certain gates, "
        "2n forward passes, more accurate but slower. Finite differences: simple but noisy, for debugging.";
    tf = pyglue::import("tensorflow");
    m.attr("tf"_n) = tf.handle();
    m.attr("np"_n) = pyglue::import("numpy");
    m.attr("Callable"_n) = pyglue::import("typing").attr("Callable"_n);
    define_estimators(m);
}
