// korvane.torch.gradients: QuantumExecution, a torch.autograd.Function whose backward pass applies the
// parameter-shift rule through a PyTorchCircuitExecutor, and the hand-driven gradient methods
// ParameterShiftGradient, AdjointGradient and select_gradient_method.
//
// Invariants:
// - torch and torch.autograd.Function are imported under a guard at load (HAS_TORCH); only then are
//   UnifiedCircuit, BackendManager and PyTorchCircuitExecutor imported and QuantumExecution derived from
//   Function. Without torch the four public names are None. Constructors read HAS_TORCH at each call.
// - Every circuit runs through executor.execute(circuit, parameters), looked up at each call, one after another:
//   the unshifted run (when the method makes one), then plus before minus per name, shift pi / 2.
// - The shift rule is exact only for a name used by exactly one gate of the form exp(-i theta G / 2) with
//   G^2 = I (RX, RY, RZ, MS); a name used twice, a scaled angle or a GPI/GPI2 phase gives a wrong gradient
//   without an error.
// - Parameter dictionaries are built afresh per execution; the caller's dict and tensor are never changed.
#include "model/circuit_kinds.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <numbers>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// With this shift the half difference is the exact derivative of a sinusoid: for f(t) = cos t,
// (cos(t + pi/2) - cos(t - pi/2)) / 2 = (-sin t - sin t) / 2 = -sin t.
const double shift = std::numbers::pi / 2;

// Bound at load. Constructors and methods look up torch, HAS_TORCH and ParameterShiftGradient
// through it when they run.
pyglue::module_ref this_module;

nb::object torch_module() { return this_module.attr("torch"_n); }

/// (plus - minus) / 2.0, element by element.
nb::object half_difference(nb::handle plus, nb::handle minus) {
    const nb::object two = nb::float_(2.0);
    return pyglue::true_divide(pyglue::subtract(plus, minus), two);
}

// ------------------------------------------------------------------ QuantumExecution

/// {param_names[j]: parameters[j]} in name order, a repeated name keeping its later position.
nb::dict parameter_dict(nb::handle parameters, nb::handle param_names) {
    nb::dict out;
    const size_t n = nb::len(param_names);
    // The names set the length: extra parameter entries are ignored, and too few raise an index
    // error. Names [a, b, a] with values [1, 2, 3] give {a: 3, b: 2}. Indexing a 1-D tensor gives
    // zero-dimensional tensors, which the executor's execute reduces to floats.
    for (size_t j = 0; j < n; ++j) out[param_names[nb::int_(j)]] = parameters[nb::int_(j)];
    return out;
}

// Receives the context first and then the four arguments of apply, so the count checked is 5.
// Everything the backward pass needs is stored on ctx before the circuit runs.
nb::object execution_forward(nb::tuple args) {
    if (nb::len(args) != 5)
        pyglue::raise(PyExc_TypeError,
                      "forward() takes exactly 5 positional arguments (" + std::to_string(nb::len(args)) + " given)");
    nb::handle ctx = args[0], circuit = args[1], parameters = args[2], executor = args[3];
    nb::list param_names = pyglue::expect_list(args[4], "param_names");
    // save_for_backward takes tensors only, so the circuit, the executor and the name list are
    // kept as plain attributes of ctx instead.
    ctx.attr("save_for_backward"_n)(parameters);
    ctx.attr("circuit"_n) = circuit;
    ctx.attr("executor"_n) = executor;
    ctx.attr("param_names"_n) = param_names;
    return executor.attr("execute"_n)(circuit, parameter_dict(parameters, param_names));
}

// Computes the vector-Jacobian product with two circuit runs per name. The unshifted output is not
// needed, so the forward run is not repeated.
nb::object execution_backward(nb::handle ctx, nb::handle grad_output) {
    nb::object parameters = ctx.attr("saved_tensors"_n)[nb::int_(0)];
    nb::object circuit = ctx.attr("circuit"_n), executor = ctx.attr("executor"_n),
               param_names = ctx.attr("param_names"_n);
    nb::object torch = torch_module();
    nb::list grads;
    const size_t n = nb::len(param_names);
    const nb::object delta = nb::float_(shift);
    const nb::dict values = parameter_dict(parameters, param_names);  // copied for each shift
    for (size_t i = 0; i < n; ++i) {
        nb::object name = param_names[nb::int_(i)];
        // Two fresh copies per name, so exactly one entry is shifted and the others keep their
        // unshifted values. Shifting a shared dict would carry one name's shift into the next
        // derivative.
        nb::dict plus = pyglue::dict_copy(values), minus = pyglue::dict_copy(values);
        nb::object value = parameters[nb::int_(i)];
        plus[name] = pyglue::add(value, delta);
        minus[name] = pyglue::subtract(value, delta);
        nb::object result_plus = executor.attr("execute"_n)(circuit, plus);
        nb::object result_minus = executor.attr("execute"_n)(circuit, minus);
        // grad_output has one entry per output value, so the product is summed to one number per
        // name. With grad_output [1, 2] and half difference [0.1, 0.2] the entry is 0.1 + 0.4 =
        // 0.5.
        grads.append(torch.attr("sum"_n)(pyglue::multiply(grad_output, half_difference(result_plus, result_minus))));
    }
    // torch.stack raises on an empty list, so an empty name list gives zeros in the shape of
    // parameters. Otherwise the gradient has one entry per name, so param_names must cover every
    // position of parameters.
    nb::object grad = n ? nb::object(torch.attr("stack"_n)(grads)) : nb::object(torch.attr("zeros_like"_n)(parameters));
    // One slot for each argument of apply, in the same order: circuit, parameters, executor,
    // param_names. Autograd expects this count, so a new argument of forward needs a new slot
    // here.
    return nb::make_tuple(nb::none(), grad, nb::none(), nb::none());
}

// Needs the real torch Function class as its base, so NB_MODULE calls it only when that import
// succeeded.
void define_execution(nb::module_& m, nb::handle function_class) {
    pyglue::class_builder(m, "QuantumExecution")
        .doc(
            "Autograd function running a circuit through an executor; backward applies the parameter-shift rule "
            "(2 executions per name, plus before minus, shift pi/2).\n\n"
            "apply(circuit, parameters, executor, param_names): parameters is a 1-D tensor whose position j holds "
            "the value named param_names[j] (a list). The rule is exact only when each name enters exactly one "
            "RX, RY, RZ or MS gate unscaled.")
        .def_static("forward", {"*args"}, execution_forward,
                    "forward(ctx, circuit, parameters, executor, param_names): executor.execute with "
                    "{param_names[j]: parameters[j]}.")
        .def_static("backward", {"ctx", "grad_output"}, execution_backward,
                    "(None, gradient per name, None, None) by the parameter-shift rule.")
        .finish({function_class});
}

// ------------------------------------------------------------------ ParameterShiftGradient

void shift_init(nb::handle self, nb::handle executor) {
    pyglue::require(this_module.attr("HAS_TORCH"_n), "PyTorch is required for ParameterShiftGradient");
    self.attr("executor"_n) = executor;
}

// Runs the unshifted circuit first, then two shifted runs for each entry, so three parameters cost
// seven executions. An exception from the executor goes straight to the caller, and no partial
// gradients are returned.
nb::object shift_compute(nb::handle self, nb::handle circuit, nb::dict parameters) {
    nb::object executor = self.attr("executor"_n);
    nb::object output = executor.attr("execute"_n)(circuit, parameters);
    nb::dict gradients;
    const nb::object delta = nb::float_(shift);
    for (nb::handle pair : parameters.items()) {
        nb::handle name = pair[nb::int_(0)], value = pair[nb::int_(1)];
        // The shifts are written to copies, so the caller's dict keeps its values and every run
        // differs from it in one entry only.
        nb::object plus = parameters.attr("copy"_n)(), minus = parameters.attr("copy"_n)();
        plus[name] = pyglue::add(value, delta);
        minus[name] = pyglue::subtract(value, delta);
        nb::object result_plus = executor.attr("execute"_n)(circuit, plus);
        nb::object result_minus = executor.attr("execute"_n)(circuit, minus);
        // The derivative stays a vector with one entry per output value, unlike in
        // execution_backward, where it is summed against grad_output. Outputs [0.2] and [0.6] give
        // [-0.2].
        gradients[name] = half_difference(result_plus, result_minus);
    }
    return nb::make_tuple(output, gradients);
}

nb::object shift_compute_batch(nb::handle self, nb::list circuits, nb::list parameters_list) {
    nb::list outputs, gradients_list;
    const size_t pairs = std::min(nb::len(circuits), nb::len(parameters_list));
    for (size_t i = 0; i < pairs; ++i) {
        // Called through the instance, so an override of compute_with_gradient applies to batches
        // too.
        nb::object pair = self.attr("compute_with_gradient"_n)(circuits[i], parameters_list[i]);
        outputs.append(pair[nb::int_(0)]);
        gradients_list.append(pair[nb::int_(1)]);
    }
    // Stacking needs at least one pair and outputs of equal shape. The gradients stay a list of
    // dicts because each circuit may have its own parameter names.
    return nb::make_tuple(torch_module().attr("stack"_n)(outputs), gradients_list);
}

void define_parameter_shift(nb::module_& m) {
    pyglue::class_builder(m, "ParameterShiftGradient")
        .doc(
            "Output and per-parameter derivative vectors by the parameter-shift rule (1 + 2n executions).\n\n"
            "Exact only when each parameter enters exactly one RX, RY, RZ or MS gate unscaled.")
        .def("__init__", {"self", "executor"}, shift_init, "Keep the executor.")
        .def("compute_with_gradient", {"self", "circuit", "parameters"}, shift_compute,
             "(output, {name: (f(+pi/2) - f(-pi/2)) / 2}) in the dict's order.")
        .def("compute_batch", {"self", "circuits", "parameters_list"}, shift_compute_batch,
             "(stacked outputs, list of gradient dicts) over the pairs; the shorter list ends the batch.")
        .finish();
}

// ------------------------------------------------------------------ AdjointGradient

void adjoint_init(nb::handle self, nb::handle executor) {
    pyglue::require(this_module.attr("HAS_TORCH"_n), "PyTorch is required for AdjointGradient");
    self.attr("executor"_n) = executor;
    // The fallback holds its own reference to the same executor, so replacing self.executor later
    // does not reach it. The class is looked up in the module here, once per object.
    self.attr("_fallback_gradient"_n) = this_module.attr("ParameterShiftGradient"_n)(executor);
}

// Uses the backend's own gradient when the attribute exists and otherwise, or after an exception
// on that path, starts over with the parameter-shift rule. Both paths return the same kind of
// pair, so callers cannot tell from its form which one ran.
nb::object adjoint_compute(nb::handle self, nb::handle circuit, nb::dict parameters) {
    nb::object executor = self.attr("executor"_n);
    nb::object backend = executor.attr("backend"_n);
    nb::object adjoint = pyglue::find_attr(backend, "adjoint_gradient"_n);
    if (adjoint.is_valid()) {
        try {
            // Inside the try on purpose of control flow: a failure of this run also leads to the
            // fallback, which executes the unshifted circuit again.
            nb::object output = executor.attr("execute"_n)(circuit, parameters);
            nb::object gradients = adjoint(circuit, parameters);
            nb::object torch = torch_module();
            nb::handle tensor_class = torch.attr("Tensor"_n);
            nb::dict converted;
            for (nb::handle pair : gradients.attr("items"_n)()) {
                nb::object key = pair[nb::int_(0)], value = pair[nb::int_(1)];
                // Tensors pass through with their own dtype and device; only other values, such as
                // floats or arrays, become new float32 tensors.
                converted[key] =
                    nb::isinstance(value, tensor_class)
                        ? value
                        : nb::object(torch.attr("tensor"_n)(value, nb::arg("dtype") = torch.attr("float32"_n)));
            }
            return nb::make_tuple(output, converted);
        } catch (nb::python_error& e) {
            // An ordinary Exception is dropped here and control falls through to the fallback
            // below. KeyboardInterrupt and SystemExit are rethrown. An error raised by the
            // fallback itself is outside the try and reaches the caller.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return self.attr("_fallback_gradient"_n).attr("compute_with_gradient"_n)(circuit, parameters);
}

void define_adjoint(nb::module_& m) {
    pyglue::class_builder(m, "AdjointGradient")
        .doc(
            "Output and gradients from the backend's adjoint_gradient(circuit, parameters) when it offers one; "
            "the parameter-shift rule when it does not or when that path raises.")
        .def("__init__", {"self", "executor"}, adjoint_init, "Keep the executor and a parameter-shift fallback.")
        .def("compute_with_gradient", {"self", "circuit", "parameters"}, adjoint_compute, "(output, {name: gradient}).")
        .finish();
}

// ------------------------------------------------------------------ select_gradient_method

std::string select_gradient_method(nb::handle circuit, nb::str backend_name, bool prefer_adjoint) {
    // Comes first, so a circuit of another kind is rejected before its gates are read.
    model::require_circuit_kind(circuit, model::circuit_kind::core, "select_gradient_method");
    int64_t parameterized = 0;
    // Counts gates, not parameters: a gate with three angles adds one, and a gate whose parameters
    // are empty adds nothing.
    for (nb::handle gate : circuit.attr("gates"_n))
        if (pyglue::to_bool(gate.attr("parameters"_n))) ++parameterized;
    nb::object lowered = backend_name.attr("lower"_n)();
    const bool simulator = pyglue::contains(lowered, nb::str("simulator"));
    // All three conditions must hold, and the limit is strict: 10 parameterized gates give
    // "parameter_shift", 11 can give "adjoint". The choice rests on the name alone; whether the
    // backend really has adjoint_gradient is found out in adjoint_compute.
    return parameterized > 10 && prefer_adjoint && simulator ? "adjoint" : "parameter_shift";
}

void define_select(nb::module_& m) {
    pyglue::def(m, "select_gradient_method", {"circuit", "backend_name", {"prefer_adjoint", nb::bool_(true)}},
                select_gradient_method,
                "'adjoint' for more than 10 parameterized gates on a backend whose name contains 'simulator' "
                "(any case) when prefer_adjoint is set, else 'parameter_shift'.");
}

/// Without torch the public names stay present and are None.
void unbind_public_names(nb::module_& m) {
    m.attr("QuantumExecution"_n) = nb::none();
    m.attr("ParameterShiftGradient"_n) = nb::none();
    m.attr("AdjointGradient"_n) = nb::none();
    m.attr("select_gradient_method"_n) = nb::none();
}

}  // namespace

NB_MODULE(gradients, m) {
    m.doc() = "Parameter-shift autograd function and gradient methods for circuits run by a PyTorch executor.";
    this_module.bind(m);
    bool has_torch = pyglue::guarded_import(m, "torch", "HAS_TORCH");
    nb::object function_class;
    if (has_torch) {
        // Resolved separately from torch because QuantumExecution needs this class as its base
        // when it is defined.
        function_class = pyglue::guarded_import_from("torch.autograd", "Function");
        if (!function_class.is_valid()) {
            // A torch without a usable Function counts as no torch at all. The module attributes
            // are reset as well, because the constructors read HAS_TORCH from the module and not
            // this local variable.
            has_torch = false;
            m.attr("torch"_n) = nb::none();
            m.attr("HAS_TORCH"_n) = false;
        }
    }
    if (has_torch) {
        pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
        pyglue::import_names(m, "korvane.backends", {"BackendManager"});
        // Loads the autograd_runner module as a side effect, so its own guarded torch import runs
        // at this point.
        pyglue::import_names(m, "korvane.torch.autograd_runner", {"PyTorchCircuitExecutor"});
        define_execution(m, function_class);
    }
    define_parameter_shift(m);
    define_adjoint(m);
    define_select(m);
    // Comes last because the define calls above bind three of these names even without torch;
    // earlier None values would be overwritten.
    if (!has_torch) unbind_public_names(m);
}
