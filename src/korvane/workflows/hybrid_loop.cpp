// korvane.workflows.hybrid_loop: parameter update rules, a convergence checker and the optimisation loop over
// a NumPy parameter vector whose loss and gradient the caller computes.
//
// Invariants:
// - Settings and running state are ordinary instance attributes, read again at each call; the loop reads
//   `loss_function`, `convergence_checker` and `parameter_updater` afresh at each use.
// - Updates never write into an array: each step makes new arrays and rebinds the state attributes. The
//   results equal NumPy's evaluation of the rule's formulas bit for bit: float64 C-contiguous ndarrays of
//   one shape with a float learning rate take one fused pass (compiled without FMA contraction, GIL
//   released), anything else goes through NumPy's own operators.
// - Coefficients are doubles computed as 1 - beta; bias corrections are Python's `1 - beta ** t`.
// - Nothing is logged, printed or caught; caller errors propagate unchanged.
#include "korvane/workflows/imports.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::workflows::imports;

// Bound in NB_MODULE and used at call time: loop_init and run_hybrid_loop look up the module's
// classes by name through it, so a class rebound in the module is the one they create.
pyglue::module_ref this_module;

// The fused passes and the NumPy fallbacks take their coefficients from these same constants,
// which keeps both paths equal. 1 - beta1 is 0.09999999999999998 as a double, so writing 0.1 in
// one place would change the last bits of the results.
constexpr double beta1 = 0.9, beta2 = 0.999, epsilon = 1e-8;
// Passes below this many elements keep the GIL: releasing it costs more than the loop.
constexpr size_t release_gil_from = size_t(1) << 15;

// ------------------------------------------------------------------ ParameterUpdate

void update_init(nb::handle self, double learning_rate, nb::str method) {
    // Only the rule's settings get real values here. The state stays None because the shape of the
    // parameters is not known until the first momentum or Adam step, which creates zeros to match.
    self.attr("learning_rate"_n) = nb::float_(learning_rate);
    self.attr("method"_n) = method;
    self.attr("velocity"_n) = nb::none();
    self.attr("m"_n) = nb::none();
    self.attr("v"_n) = nb::none();
    self.attr("t"_n) = nb::int_(0);
}

// The operands of one fused pass: every array an exact float64 C-contiguous ndarray of one shape.
class fused_operands {
public:
    // Stops at the first array that does not qualify and leaves ok_ false, with views_ only partly
    // filled. Callers must therefore test ok() before they use the index operator, size() or
    // shape(), and must pass at least one array.
    explicit fused_operands(std::initializer_list<nb::handle> arrays) {
        for (nb::handle a : arrays) {
            // An exact type test, not an isinstance test: a subclass of ndarray may define its own
            // operators, and only the NumPy path would honour them.
            if (Py_TYPE(a.ptr()) != (PyTypeObject*) imports::np_ndarray.get().ptr()) return;
            // Each view is held by pointer, so the view itself stays where it is when the vector
            // grows.
            views_.emplace_back(std::make_unique<pyglue::f64_view>(a));
            // Equal shapes are required because the passes walk all arrays with one flat index.
            // Shapes (3,) and (3, 1) would broadcast to (3, 3) in NumPy, so such a pair is turned
            // away here. The first array is compared with itself and passes.
            if (!views_.back()->ok() || views_.back()->shape() != views_.front()->shape()) return;
        }
        ok_ = true;
    }
    bool ok() const { return ok_; }
    // Indices follow the order of the constructor's list, so in[0] is the parameters and in[1] the
    // gradients in each step function below.
    const double* operator[](size_t i) const { return views_[i]->data(); }
    size_t size() const { return views_.front()->size(); }
    const std::vector<size_t>& shape() const { return views_.front()->shape(); }

private:
    std::vector<std::unique_ptr<pyglue::f64_view>> views_;
    bool ok_ = false;
};

// A Python float as a double, or nothing for any other object (which then takes NumPy's path).
std::optional<double> exact_float(nb::handle value) {
    // The exact check also turns away ints and subclasses of float, among them numpy.float64, so a
    // learning rate of 1 instead of 1.0 takes the NumPy path.
    if (!PyFloat_CheckExact(value.ptr())) return std::nullopt;
    return PyFloat_AS_DOUBLE(value.ptr());
}

// The pass may run without the GIL, so it must work on raw pointers and plain doubles only and
// must not touch a Python object. The callers copy all they need into locals first.
template <class Pass>
void run_pass(size_t n, Pass&& pass) {
    if (n >= release_gil_from) {
        // The lock is taken back when this block ends, before the caller wraps up its result. With
        // the limit at 32768 elements, an array of 32767 still runs under the GIL.
        nb::gil_scoped_release release;
        pass();
    } else {
        pass();
    }
}

// The fused passes, one per rule, each element evaluated in the order NumPy's operators take. Outputs never
// alias inputs (they are fresh arrays); the clones let wider vector units run the same IEEE operations.
#define KORVANE_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

KORVANE_VECTOR_CLONES
void descent_pass(size_t n, const double* __restrict p, const double* __restrict g, double lr, double* __restrict out) {
    // The product is rounded before the subtraction, as with two separate NumPy operators. A fused
    // multiply-add would round once and could differ in the last bit.
    for (size_t i = 0; i < n; ++i) out[i] = p[i] - lr * g[i];
}

KORVANE_VECTOR_CLONES
void momentum_pass(size_t n, const double* __restrict p, const double* __restrict g, const double* __restrict vel,
                   double lr, double* __restrict out, double* __restrict vel_out) {
    // Computed from beta1 so that it is the same double the fallback in momentum_step passes to
    // NumPy.
    const double c = 1.0 - beta1;
    for (size_t i = 0; i < n; ++i) {
        // Starting from velocity 0, a gradient of 2 gives u of about 0.2; a second equal gradient
        // gives about 0.38, so the velocity approaches the gradient gradually.
        double u = beta1 * vel[i] + c * g[i];
        vel_out[i] = u;
        // The step uses the new velocity, not the old one, just as the fallback stores the
        // velocity and then reads it back for the step.
        out[i] = p[i] - lr * u;
    }
}

KORVANE_VECTOR_CLONES
void adam_pass(size_t n, const double* __restrict p, const double* __restrict g, const double* __restrict m,
               const double* __restrict v, double lr, double bc1, double bc2, double* __restrict out,
               double* __restrict m_out, double* __restrict v_out) {
    // bc1 and bc2 are the bias corrections for the current t. They are the same for all elements,
    // so adam_step works them out once and passes them in.
    const double c1 = 1.0 - beta1, c2 = 1.0 - beta2;
    for (size_t i = 0; i < n; ++i) {
        double gi = g[i];
        double mi = beta1 * m[i] + c1 * gi;
        // The parentheses matter: the gradient is squared first and then scaled, like gradients **
        // 2 in the fallback. Without them the product would round in another order.
        double vi = beta2 * v[i] + c2 * (gi * gi);
        m_out[i] = mi;
        v_out[i] = vi;
        // On a first step with gradient 2, m is 0.2 and v is 0.004; divided by the corrections 0.1
        // and 0.001 they become 2 and 4, so the step is lr * 2 / (2 + 1e-8), close to lr itself.
        // Epsilon is added outside the root and keeps a zero gradient with zero state from giving
        // 0 / 0.
        out[i] = p[i] - (lr * (mi / bc1)) / (std::sqrt(vi / bc2) + epsilon);
    }
}

#undef KORVANE_VECTOR_CLONES

// Plain descent has no state, so this takes the learning rate and not the updater object. The
// fused pass runs only if both the rate and the arrays qualify.
nb::object descent_step(nb::handle parameters, nb::handle gradients, nb::handle lr) {
    std::optional<double> rate = exact_float(lr);
    fused_operands in{parameters, gradients};
    // NumPy's operators handle whatever the fused pass does not, such as other dtypes,
    // non-contiguous arrays and broadcasting, and raise their own errors for shapes that do not
    // fit.
    if (!rate || !in.ok()) return pyglue::subtract(parameters, pyglue::multiply(lr, gradients));
    double* out;
    nb::object result = pyglue::new_f64(in.shape(), out);
    const double *p = in[0], *g = in[1];
    double r = *rate;
    run_pass(in.size(), [&] { descent_pass(in.size(), p, g, r, out); });
    return result;
}

nb::object momentum_step(nb::handle self, nb::handle parameters, nb::handle gradients) {
    // The zeros take shape and dtype from the parameters. An integer parameter array therefore
    // starts with integer zeros and goes through NumPy; the velocity that step stores is already
    // floating point, so later steps can qualify for the fused pass.
    if (self.attr("velocity"_n).is_none()) self.attr("velocity"_n) = imports::np_zeros_like(parameters);
    nb::object velocity = self.attr("velocity"_n);
    nb::object lr = self.attr("learning_rate"_n);
    std::optional<double> rate = exact_float(lr);
    // The velocity is checked along with the other two: if the parameters change shape without a
    // reset(), the operands no longer match and NumPy decides whether they broadcast or raise.
    fused_operands in{parameters, gradients, velocity};
    if (!rate || !in.ok()) {
        // Builds a new array instead of updating in place, so an array someone took from the
        // velocity attribute earlier keeps its values.
        self.attr("velocity"_n) = pyglue::add(pyglue::multiply(nb::float_(beta1), velocity),
                                              pyglue::multiply(nb::float_(1.0 - beta1), gradients));
        return pyglue::subtract(parameters, pyglue::multiply(lr, self.attr("velocity"_n)));
    }
    double *out, *vel_out;
    nb::object result = pyglue::new_f64(in.shape(), out);
    nb::object new_velocity = pyglue::new_f64(in.shape(), vel_out);
    const double *p = in[0], *g = in[1], *vel = in[2];
    const double r = *rate;
    // The lambda captures by reference, which is fine because run_pass calls it before this
    // function goes on. The new velocity becomes visible on the object only after the pass has
    // ended.
    run_pass(in.size(), [&] { momentum_pass(in.size(), p, g, vel, r, out, vel_out); });
    self.attr("velocity"_n) = new_velocity;
    return result;
}

nb::object adam_step(nb::handle self, nb::handle parameters, nb::handle gradients) {
    // m stands for both moments: they are created together here and cleared together by reset(),
    // so v is not tested separately.
    if (self.attr("m"_n).is_none()) {
        self.attr("m"_n) = imports::np_zeros_like(parameters);
        self.attr("v"_n) = imports::np_zeros_like(parameters);
    }
    // The new count is kept in a local at first. It starts at 1, which the corrections rely on:
    // with t = 0 they would be 1 - 1 = 0 and the moments would be divided by zero.
    nb::object t = pyglue::add(self.attr("t"_n), nb::int_(1));
    nb::object m = self.attr("m"_n), v = self.attr("v"_n), lr = self.attr("learning_rate"_n);
    // 1 - beta ** t, as Python evaluates it.
    nb::object correction1 = pyglue::subtract(nb::int_(1), pyglue::power(nb::float_(beta1), t));
    // With beta2 0.999 this is about 0.001 at t = 1 and about 0.632 at t = 1000, so the boost
    // given to the young second moment fades as steps add up.
    nb::object correction2 = pyglue::subtract(nb::int_(1), pyglue::power(nb::float_(beta2), t));
    // The corrections are checked too, because t is an ordinary attribute: a value of another type
    // set from outside can make them something other than a plain float.
    std::optional<double> rate = exact_float(lr), b1 = exact_float(correction1), b2 = exact_float(correction2);
    fused_operands in{parameters, gradients, m, v};
    if (!rate || !b1 || !b2 || !in.ok()) {
        self.attr("t"_n) = t;
        self.attr("m"_n) =
            pyglue::add(pyglue::multiply(nb::float_(beta1), m), pyglue::multiply(nb::float_(1.0 - beta1), gradients));
        // An element-wise power, which allocates one more array; the fused pass squares each
        // element on the fly instead.
        nb::object squared = pyglue::power(gradients, nb::int_(2));
        self.attr("v"_n) =
            pyglue::add(pyglue::multiply(nb::float_(beta2), v), pyglue::multiply(nb::float_(1.0 - beta2), squared));
        nb::object m_hat = pyglue::true_divide(self.attr("m"_n), correction1);
        nb::object v_hat = pyglue::true_divide(self.attr("v"_n), correction2);
        // The learning rate multiplies m_hat before the division, matching the grouping in
        // adam_pass. Dividing first would round differently.
        nb::object step = pyglue::true_divide(pyglue::multiply(self.attr("learning_rate"_n), m_hat),
                                              pyglue::add(imports::np_sqrt(v_hat), nb::float_(epsilon)));
        return pyglue::subtract(parameters, step);
    }
    double *out, *m_out, *v_out;
    // All three outputs are allocated before the state is touched, so if an allocation raises, t,
    // m and v still belong together from the previous step.
    nb::object result = pyglue::new_f64(in.shape(), out);
    nb::object new_m = pyglue::new_f64(in.shape(), m_out);
    nb::object new_v = pyglue::new_f64(in.shape(), v_out);
    const double *p = in[0], *g = in[1], *m0 = in[2], *v0 = in[3];
    const double r = *rate, bc1 = *b1, bc2 = *b2;
    run_pass(in.size(), [&] { adam_pass(in.size(), p, g, m0, v0, r, bc1, bc2, out, m_out, v_out); });
    // t, m and v are stored only once the pass is complete. They must move forward as a set,
    // because the corrections for step t assume moments built from t gradients.
    self.attr("t"_n) = t;
    self.attr("m"_n) = new_m;
    self.attr("v"_n) = new_v;
    return result;
}

// The method is read at each call, so it can be changed between steps. Momentum keeps its state in
// velocity and Adam in m, v and t, so a switch leaves the other rule's state as it was. The
// unnamed last argument is loss_change.
nb::object update(nb::handle self, nb::handle parameters, nb::handle gradients, std::optional<double>) {
    nb::object method = self.attr("method"_n);
    if (method.equal("gradient_descent"_n.handle())) {
        if (gradients.is_none()) pyglue::raise(PyExc_ValueError, "Gradient descent requires gradients");
        return descent_step(parameters, gradients, self.attr("learning_rate"_n));
    }
    if (method.equal("momentum"_n.handle())) {
        if (gradients.is_none()) pyglue::raise(PyExc_ValueError, "Momentum requires gradients");
        return momentum_step(self, parameters, gradients);
    }
    if (method.equal("adam"_n.handle())) {
        if (gradients.is_none()) pyglue::raise(PyExc_ValueError, "Adam requires gradients");
        return adam_step(self, parameters, gradients);
    }
    // Reached only when no rule name matched. The None test for gradients sits inside each branch,
    // so an unknown method is reported as such even when gradients are missing too.
    pyglue::raise(PyExc_ValueError, "Unknown update method: " + pyglue::str(method));
}

// Learning rate and method are kept; the next momentum or Adam step creates its zeros again from
// the parameters it is given.
void update_reset(nb::handle self) {
    self.attr("velocity"_n) = nb::none();
    self.attr("m"_n) = nb::none();
    self.attr("v"_n) = nb::none();
    self.attr("t"_n) = nb::int_(0);
}

void define_parameter_update(nb::module_& m) {
    pyglue::class_builder cls(m, "ParameterUpdate");
    cls.doc(
           "Parameter update rules: \"gradient_descent\", \"momentum\" (velocity = 0.9 * velocity + (1 - 0.9) *\n"
           "gradients) and \"adam\" (beta1 0.9, beta2 0.999, epsilon 1e-8). The rule state (velocity, m, v, t)\n"
           "is created by the rule's first step and kept until reset(); every step returns a new array.")
        .def("__init__", {"self", {"learning_rate", nb::float_(0.01)}, {"method", nb::str("gradient_descent")}},
             update_init)
        .def("update", {"self", "parameters", {"gradients", nb::none()}, {"loss_change", nb::none()}}, update,
             "The parameters after one step of the current rule (a new array). `loss_change` is accepted and\n"
             "not used.")
        .def("reset", {"self"}, update_reset, "Drop the rule state: velocity, m and v become None, t 0.");
    cls.finish();
}

// ------------------------------------------------------------------ ConvergenceChecker

void checker_init(nb::handle self, double tolerance, nb::int_ patience, bool check_gradient) {
    self.attr("tolerance"_n) = nb::float_(tolerance);
    self.attr("patience"_n) = patience;
    self.attr("check_gradient"_n) = nb::bool_(check_gradient);
    // Infinity minus the tolerance is still infinity, so the first finite loss counts as an
    // improvement.
    self.attr("best_loss"_n) = nb::float_(INFINITY);
    self.attr("no_improvement_count"_n) = nb::int_(0);
    self.attr("loss_history"_n) = nb::list();
}

// Records the loss first and then tries three reasons to stop in turn: patience used up, small
// gradient, small change. The state is updated before any of them can return, so the history
// includes the loss that ends a run.
bool check(nb::handle self, double loss, nb::handle, nb::handle gradients) {
    nb::object value = nb::float_(loss);
    self.attr("loss_history"_n).attr("append"_n)(value);
    // With best loss 1.0 and tolerance 0.01, a loss of 0.995 is not below 0.99 and counts as no
    // improvement. The best stays at 1.0, so small gains add up: a following 0.98 does count. A
    // NaN compares false and so uses up patience.
    if (pyglue::less(value, pyglue::subtract(self.attr("best_loss"_n), self.attr("tolerance"_n)))) {
        self.attr("best_loss"_n) = value;
        self.attr("no_improvement_count"_n) = nb::int_(0);
    } else {
        self.attr("no_improvement_count"_n) = pyglue::add(self.attr("no_improvement_count"_n), nb::int_(1));
    }
    // Stops once the count reaches the patience. With patience 0 even the first call returns true,
    // since 0 is not less than 0.
    if (!pyglue::less(self.attr("no_improvement_count"_n), self.attr("patience"_n))) return true;
    // The norm is computed last, so its cost arises only when the option is on and gradients were
    // passed.
    if (pyglue::to_bool(self.attr("check_gradient"_n)) && !gradients.is_none() &&
        pyglue::less(imports::linalg_norm(gradients), self.attr("tolerance"_n)))
        return true;
    nb::object history = self.attr("loss_history"_n);
    size_t n = nb::len(history);
    // The change needs two entries, so the first call after construction or reset() skips this
    // test.
    if (n > 1) {
        // A flat loss ends here at its second call, long before a patience of 10. Patience matters
        // for losses that jump about, say between 1.0 and 1.5, and for infinite ones, whose
        // difference is NaN and not below the tolerance. With tolerance 0 a flat loss also has to
        // wait for the patience.
        nb::object change = pyglue::absolute(pyglue::subtract(history[n - 1], history[n - 2]));
        if (pyglue::less(change, self.attr("tolerance"_n))) return true;
    }
    return false;
}

void checker_reset(nb::handle self) {
    self.attr("best_loss"_n) = nb::float_(INFINITY);
    self.attr("no_improvement_count"_n) = nb::int_(0);
    // A new list instead of clearing the old one, so a history taken out before the reset keeps
    // its entries.
    self.attr("loss_history"_n) = nb::list();
}

void define_convergence_checker(nb::module_& m) {
    pyglue::class_builder cls(m, "ConvergenceChecker");
    cls.doc(
           "Decides when an optimisation should stop: after `patience` calls without an improvement of the\n"
           "best loss by more than `tolerance`, when the gradient norm falls below `tolerance` (with\n"
           "`check_gradient`), or when the last two losses differ by less than `tolerance`.")
        .def(
            "__init__",
            {"self", {"tolerance", nb::float_(1e-6)}, {"patience", nb::int_(10)}, {"check_gradient", nb::bool_(false)}},
            checker_init)
        .def("check", {"self", "loss", {"parameters", nb::none()}, {"gradients", nb::none()}}, check,
             "Record `loss`; True when the optimisation should stop. `parameters` is not used.")
        .def("reset", {"self"}, checker_reset, "Forget the best loss, the count and the history.");
    cls.finish();
}

// ------------------------------------------------------------------ OptimizationLoop

void loop_init(nb::handle self, nb::handle loss_function, nb::handle parameter_updater, nb::handle convergence_checker,
               nb::int_ max_iterations) {
    self.attr("loss_function"_n) = loss_function;
    self.attr("parameter_updater"_n) = parameter_updater;
    // Decided by truth value, not by a test for None, so any falsy object is replaced by a
    // ConvergenceChecker with its default settings.
    self.attr("convergence_checker"_n) = pyglue::to_bool(convergence_checker)
                                             ? nb::borrow(convergence_checker)
                                             : this_module.attr("ConvergenceChecker"_n)();
    self.attr("max_iterations"_n) = max_iterations;
}

// Each iteration runs loss, gradients, check, update and callback in that order. The check comes
// before the update, so a run that the checker ends returns the very parameters that gave the last
// loss.
nb::dict run(nb::handle self, nb::handle initial_parameters, nb::handle gradient_function, nb::handle callback) {
    // The loop works on a copy, so the loss function and the callback are not handed the caller's
    // own array.
    nb::object parameters = initial_parameters.attr("copy"_n)();
    nb::list history;
    // Read once before the loop, so changing max_iterations from a callback does not affect the
    // current run. Zero or less skips the loop and gives loss None, an empty history and 0
    // iterations.
    int64_t count = pyglue::to_saturated_int(self.attr("max_iterations"_n), "max_iterations");
    bool stopped = false;
    for (int64_t i = 0; i < count; ++i) {
        nb::object loss = self.attr("loss_function"_n)(parameters);
        // Keeps the object the loss function returned, unconverted; ConvergenceChecker keeps its
        // own history of plain floats.
        history.append(loss);
        nb::object gradients = gradient_function.is_none() ? nb::none() : gradient_function(parameters);
        if (pyglue::to_bool(self.attr("convergence_checker"_n).attr("check"_n)(loss, parameters, gradients))) {
            stopped = true;
            break;
        }
        // When the iterations run out, this update has been applied after the last loss was taken,
        // so the returned loss belongs to the parameters before that final step.
        parameters = self.attr("parameter_updater"_n).attr("update"_n)(parameters, nb::arg("gradients") = gradients);
        // The callback gets the updated parameters with the loss from before the update. It is not
        // called in the iteration where the checker stops the run.
        if (!callback.is_none()) callback(nb::int_(i), parameters, loss);
    }
    size_t n = nb::len(history);
    // None if no iteration ran. The conversion to float below is still fine then, because it is
    // tried only when the checker stopped the loop, and by that time a loss has been appended.
    nb::object last = n ? nb::object(history[n - 1]) : nb::none();
    // A run counts as converged only when the checker ended it on a finite loss: a NaN or infinite loss
    // exhausts the patience too, and that is divergence.
    bool converged = stopped && std::isfinite(pyglue::to_float(last));
    nb::dict result;
    result["parameters"_n] = parameters;
    result["loss"_n] = last;
    result["loss_history"_n] = history;
    // Counts loss evaluations, including the one that led to the stop, so it can be one more than
    // the number of updates.
    result["iterations"_n] = nb::int_(n);
    result["converged"_n] = nb::bool_(converged);
    return result;
}

void define_optimization_loop(nb::module_& m) {
    pyglue::class_builder cls(m, "OptimizationLoop");
    cls.doc(
           "Minimises `loss_function` over a parameter array: each iteration evaluates the loss and the\n"
           "gradients, asks the convergence checker whether to stop and otherwise takes one update step.\n"
           "The updater's and the checker's state carry over from one run to the next (neither is reset).")
        .def("__init__",
             {"self",
              "loss_function",
              "parameter_updater",
              {"convergence_checker", nb::none()},
              {"max_iterations", nb::int_(100)}},
             loop_init)
        .def("run", {"self", "initial_parameters", {"gradient_function", nb::none()}, {"callback", nb::none()}}, run,
             "Run at most max_iterations iterations from a copy of `initial_parameters`; returns a dict of\n"
             "parameters, loss, loss_history, iterations and converged (the checker ended the run on a finite\n"
             "loss). `callback(i, parameters, loss)` follows each update.");
    cls.finish();
}

// ------------------------------------------------------------------ run_hybrid_loop

// Central differences of `loss_function` at `parameters`: (f(x + h e_k) - f(x - h e_k)) / (2 h) with
// h = 1e-6 * max(1, |x_k|), each evaluation on a fresh float64 copy.
nb::object central_difference(nb::handle loss_function, nb::handle parameters) {
    // Converting to float64 lets integer parameters be shifted by a fraction, and C order lets one
    // flat index k reach every entry of an array of any shape.
    nb::object base =
        imports::np_array(parameters, nb::arg("dtype") = imports::np_float64.get(), nb::arg("order") = "C");
    double* grad;
    pyglue::f64_view x(base);
    nb::object result = pyglue::new_f64(x.shape(), grad);
    for (size_t k = 0, n = x.size(); k < n; ++k) {
        double xk = x.data()[k];
        // The step grows with the entry, so that it does not vanish in rounding: for x_k = 1000 it
        // is 0.001, while entries of size 1 or less use 1e-6.
        double h = 1e-6 * std::fmax(1.0, std::fabs(xk));
        double f[2];
        for (int side = 0; side < 2; ++side) {
            // The copy is made anew for both sides, so a loss function that changes or keeps its
            // argument affects neither base nor the other evaluation.
            nb::object shifted = base.attr("copy"_n)();
            pyglue::f64_view view(shifted, true);
            view.mutable_data()[k] = side == 0 ? xk + h : xk - h;
            f[side] = pyglue::to_float(loss_function(shifted));
        }
        // For f = x * x at x = 3, h is 3e-6, the two values differ by 3.6e-5, and dividing by 6e-6
        // gives the slope 6.
        grad[k] = (f[0] - f[1]) / (2.0 * h);
    }
    return result;
}

nb::object run_hybrid_loop(nb::handle loss_function, nb::handle initial_parameters, double learning_rate,
                           nb::int_ max_iterations, double tolerance, nb::handle gradient_function) {
    // Updater and checker are created for each call, so no moments, counts or best loss carry over
    // from an earlier run.
    nb::object updater = this_module.attr("ParameterUpdate"_n)(nb::arg("learning_rate") = nb::float_(learning_rate),
                                                               nb::arg("method") = "adam");
    nb::object checker = this_module.attr("ConvergenceChecker"_n)(nb::arg("tolerance") = nb::float_(tolerance),
                                                                  nb::arg("patience") = 10);
    nb::object loop = this_module.attr("OptimizationLoop"_n)(
        nb::arg("loss_function") = loss_function, nb::arg("parameter_updater") = updater,
        nb::arg("convergence_checker") = checker, nb::arg("max_iterations") = max_iterations);
    nb::object gradients = nb::borrow(gradient_function);
    // Any falsy gradient_function selects the central differences, not just None.
    if (!pyglue::to_bool(gradient_function)) {
        // The lambda owns a reference to the loss function, since the Python function object built
        // from it may outlive this call's borrowed handle.
        nb::object loss = nb::borrow(loss_function);
        gradients = pyglue::function(
            "central_difference", {"parameters"},
            [loss](nb::handle parameters) { return central_difference(loss, parameters); },
            "Central-difference gradient of the loop's loss function.", pyglue::plain, "korvane.workflows.hybrid_loop");
    }
    // No callback is passed, and the checker above keeps check_gradient off, so these runs end by
    // patience, by a small change in loss or by max_iterations.
    return loop.attr("run"_n)(nb::arg("initial_parameters") = initial_parameters,
                              nb::arg("gradient_function") = gradients);
}

void define_run_hybrid_loop(nb::module_& m) {
    pyglue::def(m, "run_hybrid_loop",
                {"loss_function",
                 "initial_parameters",
                 {"learning_rate", nb::float_(0.01)},
                 {"max_iterations", nb::int_(100)},
                 {"tolerance", nb::float_(1e-6)},
                 {"gradient_function", nb::none()}},
                run_hybrid_loop,
                "Minimise `loss_function` from `initial_parameters` with Adam and a ConvergenceChecker(tolerance,\n"
                "patience=10); returns OptimizationLoop.run's dict.\n\n"
                "Without `gradient_function` the gradients are central differences of the loss, with step\n"
                "h = 1e-6 * max(1, |x_k|) per entry and 2 extra loss evaluations per parameter and iteration.\n"
                "That suits deterministic losses only: on a shot-noisy loss the differences are dominated by\n"
                "the noise, so pass a gradient function (parameter shift, SPSA) there.");
}

}  // namespace

NB_MODULE(hybrid_loop, m) {
    m.doc() = "Hybrid optimisation loop: parameter update rules, a convergence checker and the loop driving them.";
    // Must be bound before a loop is built: the functions above fetch their classes through it
    // when called. That lookup happens late, so the order of the define calls does not matter to
    // them.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    define_parameter_update(m);
    define_convergence_checker(m);
    define_optimization_loop(m);
    define_run_hybrid_loop(m);
}
