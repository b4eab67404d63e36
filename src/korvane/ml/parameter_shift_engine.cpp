// korvane.ml.parameter_shift_engine: the gradient record and the circuit-based gradient estimators.
//
// Every estimator takes a circuit builder (parameter vector -> backend-interface circuit), a loss function
// (ExecutionResult -> number) and a float parameter vector, and awaits `backend.execute_circuit(circuit)` with
// the circuit alone, so the backend's default shot count applies.
//
// Invariants:
// - The caller's vector is never modified: every shifted point is a fresh `copy()`; the unshifted point is
//   built from the caller's own object.
// - Loss arithmetic goes through the number protocol, and `function_value` is the loss function's own object.
// - The parameter-shift quotient is [f(t + s) - f(t - s)] / (2 sin s), with s read from `shift` at each
//   single-parameter evaluation; a shift whose sine is (nearly) zero is refused with ValueError at
//   construction and at evaluation. At the default s = pi/2, 2 sin s is exactly 2.0.
// - `_compute_single_gradient`, `compute_gradients` and `_compute_fisher_matrix` are reached through
//   attribute lookup on the instance, so subclass overrides apply; `numpy.random.choice` is read from NumPy
//   at each draw (`time.time` and `asyncio.gather` are resolved once).
// - The Fisher matrix of NaturalGradientComputer is the classical Fisher information of the measured
//   distribution, from one unshifted and two (+-pi/2) shifted runs per parameter.
#include "korvane/ml/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

// Estimates gradients, Hessian diagonals and Fisher matrices of a circuit loss by running the
// circuit at shifted copies of the parameter vector. Data takes one path: a point, the circuit
// builder, a backend run, then the loss function or, for the Fisher matrix, the outcome
// probabilities. The parameter-shift engine builds its full, stochastic and second-order estimates
// on one per-parameter method; the natural-gradient class joins an engine of its own with a Fisher
// matrix and a linear solve. Module setup must bind `this_module` and `numpy` before a method is
// called, because the methods read both.
pyglue::module_ref this_module;
pyglue::kept<> numpy;
pyglue::logger logger("korvane.ml.parameter_shift_engine");

// 2 sin s is largest at this shift, so an error in either loss is amplified least by the division.
constexpr double default_shift = std::numbers::pi / 2;  // 1.5707963267948966

/// A copy of `parameters` with element `index` moved by `delta` (NumPy indexing: -1 is the last entry).
nb::object shifted(nb::handle parameters, nb::handle index, double delta) {
    // The copy keeps the caller's dtype as well as protecting the caller's vector: a NumPy integer
    // array would truncate the sum when it is stored, hence the need for a float vector. Example:
    // [0.1, 0.2] with index 1 and delta 0.5 gives [0.1, 0.7].
    nb::object v = parameters.attr("copy"_n)();
    nb::object item = v[index];
    v[index] = pyglue::add(item, nb::float_(delta));
    return v;
}

// Reads `backend` from the owner at each run, so a backend assigned between two runs is used from
// the next one on. What comes back still has to be awaited; callers pass it to pyglue::await.
nb::object run(nb::handle owner, nb::handle circuit) {
    return owner.attr("backend"_n).attr("execute_circuit"_n)(circuit);
}

/// The shift after checking that the parameter-shift quotient is defined for it.
double checked_shift(double s) {
    // The negated comparison also refuses NaN, and an infinite shift, whose sine is NaN. The
    // tolerance is needed because the sine of the double nearest pi is about 1.2e-16, not 0, and
    // would pass a plain test against zero.
    if (!(std::fabs(std::sin(s)) >= 1e-9))
        pyglue::raise(PyExc_ValueError, "shift amount " + pyglue::float_repr(s) +
                                            " has sin(shift) = 0; the parameter-shift rule needs sin(shift) != 0");
    return s;
}

/// ValueError for parameters that are not one vector: each entry is one parameter, shifted on its own.
void check_vector(nb::handle parameters) {
    // The estimators loop over len(), which counts only the first axis: for a 2 x 3 array it is 2,
    // and each "parameter" would be a whole row shifted at once. NumPy's functions are used rather
    // than array attributes, so a plain list can be measured too.
    if (pyglue::scalar<int64_t>(numpy.handle().attr("ndim"_n)(parameters), "ndim") != 1)
        pyglue::raise(PyExc_ValueError, "parameters must be a one-dimensional array, got shape " +
                                            pyglue::str(numpy.handle().attr("shape"_n)(parameters)));
}

// ------------------------------------------------------------------ GradientResult

pyglue::record_type gradient_result;

// The `make` calls of the estimators pass their values by position, so this field order and their
// argument order must change together.
void define_gradient_result(nb::module_& m) {
    gradient_result = pyglue::record_builder(m, "GradientResult")
                          .doc("Result from gradient computation")
                          .fields({{"gradients", "np.ndarray"},
                                   {"function_value", "float"},
                                   {"n_circuit_executions", "int"},
                                   {"computation_time_ms", "float"}})
                          .finish();
}

// ------------------------------------------------------------------ QuantumParameterShiftEngine

void engine_init(nb::handle self, nb::handle backend, double shift_amount) {
    self.attr("backend"_n) = backend;
    // `shift` stays an ordinary attribute that can be reassigned later, which is why
    // single_gradient checks it again before use.
    self.attr("shift"_n) = nb::float_(checked_shift(shift_amount));
    self.attr("_cache"_n) = nb::dict();
}

/// The unshifted run after all others: loss of the caller's own vector.
pyglue::task function_value_of(nb::object owner, nb::object circuit_builder, nb::object loss_function,
                               nb::object parameters) {
    // The builder receives the caller's own object here, not a copy, so it must not write to its
    // argument.
    nb::object result = co_await pyglue::await(run(owner, circuit_builder(parameters)));
    co_return loss_function(result);
}

// Derives one partial derivative from two runs. Example: for the loss cos(t) and s = pi/2 the runs
// give -sin(t) and sin(t), and (-sin(t) - sin(t)) / 2 = -sin(t), the exact derivative rather than
// an approximation. The arguments are owned objects, not handles, because the coroutine still
// needs them after it has been suspended.
pyglue::task single_gradient(nb::object self, nb::object circuit_builder, nb::object loss_function,
                             nb::object parameters, nb::int_ param_idx) {
    // Read once, so both points and the divisor use the same s even if the attribute changes while
    // a run is awaited.
    const double s = checked_shift(pyglue::to_float(self.attr("shift"_n)));
    nb::object plus = shifted(parameters, param_idx, s);
    nb::object loss_plus = loss_function(co_await pyglue::await(run(self, circuit_builder(plus))));
    // Built only after the plus run has ended, so the two runs of one parameter do not overlap
    // even when several parameters are gathered.
    nb::object minus = shifted(parameters, param_idx, -s);
    nb::object loss_minus = loss_function(co_await pyglue::await(run(self, circuit_builder(minus))));
    nb::object gradient = pyglue::true_divide(pyglue::subtract(loss_plus, loss_minus), nb::float_(2 * std::sin(s)));
    // Callers add this 2 to their totals instead of assuming it, so an override that needs more
    // runs must report its own count here.
    co_return nb::make_tuple(gradient, 2);
}

// Makes one coroutine per non-frozen parameter, awaits them together, then adds the unshifted run.
// Example: four parameters with frozen_indices [1] give positions 0, 2 and 3, so 3 * 2 + 1 = 7
// executions, and gradients[1] keeps its 0.
pyglue::task compute_gradients(nb::object self, nb::object circuit_builder, nb::object loss_function,
                               nb::object parameters, std::optional<nb::list> frozen_indices) {
    // Checked before anything runs, so a wrong shape costs no circuit execution.
    check_vector(parameters);
    const double start = pyglue::wall_time();
    nb::object gradients = numpy.handle().attr("zeros_like"_n)(parameters);
    // Entries are compared with the positions 0 to n - 1, so a negative index freezes nothing;
    // duplicates collapse in the set.
    nb::set frozen = frozen_indices ? nb::set(*frozen_indices) : nb::set();
    const size_t n = nb::len(parameters);
    nb::object single = self.attr("_compute_single_gradient"_n);
    // asyncio.gather returns results in argument order, whichever run ends first. `positions` maps
    // the k-th result back to its parameter, so it must grow in step with `coroutines`.
    std::vector<size_t> positions;
    nb::list coroutines;
    for (size_t i = 0; i < n; ++i) {
        nb::int_ index(i);
        if (pyglue::contains(frozen, index)) continue;
        coroutines.append(single(circuit_builder, loss_function, parameters, index));
        positions.push_back(i);
    }
    // With every parameter frozen the list is empty, gather yields an empty result and only the
    // unshifted run is left. If one coroutine raises, the exception passes through here and no
    // GradientResult is made.
    nb::object results = co_await pyglue::await(imports::asyncio_gather(*nb::tuple(coroutines)));
    nb::object total = nb::int_(0);
    for (size_t k = 0; k < positions.size(); ++k) {
        nb::object pair = results[k];
        gradients[nb::int_(positions[k])] = nb::object(pair[0]);
        total = pyglue::add(total, nb::object(pair[1]));
    }
    nb::object value = co_await pyglue::await(function_value_of(self, circuit_builder, loss_function, parameters));
    total = pyglue::add(total, nb::int_(1));
    const double duration = pyglue::elapsed_ms(start);
    // The level is tested first so that the message is put together only when it will be logged.
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Computed " + std::to_string(positions.size()) + " gradients with " + pyglue::str(total) +
                     " circuit executions in " + pyglue::format_float(duration, ".2f") + "ms");
    co_return gradient_result.make({gradients, value, total, nb::float_(duration)});
}

// Awaits the drawn parameters one after another. Example: 10 parameters and batch_size 4 give 4 *
// 2 + 1 = 9 executions and leave six entries at 0. The drawn entries are stored without rescaling,
// so on average the vector is k/n times the full gradient, here 0.4.
pyglue::task compute_gradient_stochastic(nb::object self, nb::object circuit_builder, nb::object loss_function,
                                         nb::object parameters, nb::int_ batch_size) {
    check_vector(parameters);
    const double start = pyglue::wall_time();
    nb::object gradients = numpy.handle().attr("zeros_like"_n)(parameters);
    nb::int_ n(nb::len(parameters));
    // Capped at n because a draw without replacement cannot return more positions than there are;
    // NumPy raises for a larger size.
    nb::object k = pyglue::less(batch_size, n) ? nb::object(batch_size) : nb::object(n);
    nb::object drawn =
        numpy.handle().attr("random"_n).attr("choice"_n)(n, nb::arg("size") = k, nb::arg("replace") = false);
    nb::object total = nb::int_(0);
    for (nb::handle position : drawn) {
        nb::object index = nb::borrow(position);
        nb::object pair = co_await pyglue::await(
            self.attr("_compute_single_gradient"_n)(circuit_builder, loss_function, parameters, index));
        gradients[index] = nb::object(pair[0]);
        total = pyglue::add(total, nb::object(pair[1]));
    }
    nb::object value = co_await pyglue::await(function_value_of(self, circuit_builder, loss_function, parameters));
    total = pyglue::add(total, nb::int_(1));
    co_return gradient_result.make({gradients, value, total, nb::float_(pyglue::elapsed_ms(start))});
}

// Differentiates the parameter-shift derivative numerically. Example: for the loss cos(t) at t = 0
// the derivatives at +0.01 and -0.01 are about -0.0099998 and 0.0099998, and their difference over
// 0.02 is about -0.99998, against the exact -1.
pyglue::task compute_hessian_diagonal(nb::object self, nb::object circuit_builder, nb::object loss_function,
                                      nb::object parameters) {
    check_vector(parameters);
    constexpr double epsilon = 0.01;
    nb::object hessian = numpy.handle().attr("zeros_like"_n)(parameters);
    const size_t n = nb::len(parameters);
    for (size_t i = 0; i < n; ++i) {
        nb::int_ index(i);
        // The outer step of 0.01 is independent of `shift`: the per-parameter method moves this
        // point again by +s and -s, so one diagonal entry takes the four points t + 0.01 +- s and
        // t - 0.01 +- s.
        nb::object plus = shifted(parameters, index, epsilon);
        nb::object grad_plus = nb::object(co_await pyglue::await(
            self.attr("_compute_single_gradient"_n)(circuit_builder, loss_function, plus, index)))[0];
        nb::object minus = shifted(parameters, index, -epsilon);
        nb::object grad_minus = nb::object(co_await pyglue::await(
            self.attr("_compute_single_gradient"_n)(circuit_builder, loss_function, minus, index)))[0];
        hessian[index] = pyglue::true_divide(pyglue::subtract(grad_plus, grad_minus), nb::float_(2 * epsilon));
    }
    co_return hessian;
}

void clear_cache(nb::handle self) { self.attr("_cache"_n).attr("clear"_n)(); }

// The underscore method is registered like the public ones, since the estimators find it by
// attribute lookup and a subclass can replace it only that way.
void define_engine(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumParameterShiftEngine");
    cls.doc(
           "Parameter-shift gradients of a circuit loss: [f(t + s) - f(t - s)] / (2 sin s) per parameter.\n\n"
           "Parameters must be a one-dimensional float vector: gradients have its dtype.")
        .def("__init__", {"self", "backend", {"shift_amount", nb::float_(default_shift)}}, engine_init)
        .def("compute_gradients",
             {"self", "circuit_builder", "loss_function", "parameters", {"frozen_indices", nb::none()}},
             compute_gradients,
             "Gradient of every non-frozen parameter, all parameters concurrently; 2 * computed + 1 executions.")
        .def("_compute_single_gradient", {"self", "circuit_builder", "loss_function", "parameters", "param_idx"},
             single_gradient, "(gradient, 2) for one parameter: the plus run, then the minus run.")
        .def("compute_gradient_stochastic",
             {"self", "circuit_builder", "loss_function", "parameters", {"batch_size", nb::int_(4)}},
             compute_gradient_stochastic,
             "Gradient of min(batch_size, n) parameters drawn by numpy.random.choice, one at a time.")
        .def("compute_hessian_diagonal", {"self", "circuit_builder", "loss_function", "parameters"},
             compute_hessian_diagonal,
             "Hessian diagonal as central differences (step 0.01) of parameter-shift derivatives; 4n executions.")
        .def("clear_cache", {"self"}, clear_cache, "Empty the (unused) cache dictionary.");
    cls.finish();
}

// ------------------------------------------------------------------ FiniteDifferenceGradient

void fd_init(nb::handle self, nb::handle backend, double epsilon) {
    self.attr("backend"_n) = backend;
    self.attr("epsilon"_n) = nb::float_(epsilon);
}

// Example: for a loss t * t at t = 3 with epsilon 1e-4, the quotient is (9.00060001 - 9) / 1e-4 =
// 6.0001. The extra 1e-4 over the exact 6 is the error of a one-sided difference, which shrinks
// with epsilon.
pyglue::task fd_compute_gradients(nb::object self, nb::object circuit_builder, nb::object loss_function,
                                  nb::object parameters) {
    check_vector(parameters);
    const double start = pyglue::wall_time();
    nb::object gradients = numpy.handle().attr("zeros_like"_n)(parameters);
    // Here the unshifted run comes first, since each difference subtracts it; the same value is
    // returned as the function value, so it costs no second run.
    nb::object base_loss = co_await pyglue::await(function_value_of(self, circuit_builder, loss_function, parameters));
    int64_t executions = 1;
    const size_t n = nb::len(parameters);
    for (size_t i = 0; i < n; ++i) {
        nb::int_ index(i);
        nb::object perturbed = shifted(parameters, index, pyglue::to_float(self.attr("epsilon"_n)));
        nb::object loss = loss_function(co_await pyglue::await(run(self, circuit_builder(perturbed))));
        // The division follows Python's rules: with a zero epsilon and losses that are Python
        // floats it raises ZeroDivisionError.
        gradients[index] = pyglue::true_divide(pyglue::subtract(loss, base_loss), self.attr("epsilon"_n));
        ++executions;
    }
    co_return gradient_result.make({gradients, base_loss, nb::int_(executions), nb::float_(pyglue::elapsed_ms(start))});
}

void define_finite_difference(nb::module_& m) {
    pyglue::class_builder cls(m, "FiniteDifferenceGradient");
    cls.doc(
           "Forward-difference gradients (loss(t + epsilon e_i) - loss(t)) / epsilon; n + 1 sequential runs.\n\n"
           "Meaningful on exact backends: with sampled counts the difference is dominated by shot noise.")
        .def("__init__", {"self", "backend", {"epsilon", nb::float_(1e-4)}}, fd_init)
        .def("compute_gradients", {"self", "circuit_builder", "loss_function", "parameters"}, fd_compute_gradients,
             "Forward-difference gradient of every parameter.");
    cls.finish();
}

// ------------------------------------------------------------------ NaturalGradientComputer

/// Outcome probabilities of the runs, over the union of their keys (missing keys count 0).
struct distributions {
    // Gives each outcome key its column, in order of first appearance. Keys are not removed, so
    // columns of rows stored earlier stay valid.
    nb::dict key_index;
    // One row per `add`, in call order. A row is only as long as the number of keys known when it
    // was stored, so read it through `row`.
    std::vector<std::vector<double>> rows;

    void add(nb::handle result) {
        // Starting with a zero for each known key makes an outcome missing from this run count as
        // probability 0.
        std::vector<double> row(nb::len(key_index), 0.0);
        for (auto [key, value] : nb::cast<nb::dict>(result.attr("probabilities"_n))) {
            nb::object found = pyglue::find_item(key_index, key);
            size_t at;
            if (!found.is_valid()) {
                at = nb::len(key_index);
                // The new column is the old key count, and the push_back that follows keeps `row`
                // as long as `key_index`; without it row[at] would lie past the end.
                key_index[key] = nb::int_(at);
                row.push_back(0.0);
            } else {
                at = pyglue::scalar<size_t>(found, "position");
            }
            row[at] += pyglue::to_float(value);
        }
        rows.push_back(std::move(row));
    }
    // Pads an early row to the full key count. Example: runs {"0": 1.0} and {"0": 0.5, "1": 0.5}
    // store [1.0] and [0.5, 0.5], and row(0) gives [1.0, 0.0]. Call it after the last `add`, since
    // fisher_element indexes its vectors by the length of `p` and needs them equally long.
    std::vector<double> row(size_t r) const {
        std::vector<double> v = rows[r];
        v.resize(nb::len(key_index), 0.0);
        return v;
    }
};

/// sum_x d_i p(x) d_j p(x) / p(x) over outcomes with p(x) > 0; d_i p = (p_plus - p_minus) / 2.
double fisher_element(const std::vector<double>& p, const std::vector<double>& plus_i,
                      const std::vector<double>& minus_i, const std::vector<double>& plus_j,
                      const std::vector<double>& minus_j) {
    // Example: p = [0.5, 0.5], plus = [0, 1] and minus = [1, 0] give derivatives -0.5 and 0.5, so
    // the diagonal element is 0.25 / 0.5 + 0.25 / 0.5 = 1.
    double sum = 0.0;
    // Outcomes of probability 0 are left out to avoid a division by zero.
    for (size_t x = 0; x < p.size(); ++x)
        if (p[x] > 0) sum += (plus_i[x] - minus_i[x]) / 2 * ((plus_j[x] - minus_j[x]) / 2) / p[x];
    return sum;
}

void ngc_init(nb::handle self, nb::handle backend, double regularization) {
    self.attr("backend"_n) = backend;
    self.attr("regularization"_n) = nb::float_(regularization);
    // The class is looked up in the module at construction, so a replacement assigned there is
    // used. The engine keeps its own `backend` attribute: assigning `backend` on this object later
    // moves the Fisher runs but not the gradient runs.
    self.attr("parameter_shift_engine"_n) = this_module.attr("QuantumParameterShiftEngine"_n)(backend);
}

/// Runs the unshifted point, then +-pi/2 on each listed parameter, one run at a time.
pyglue::task measure_shifts(nb::object self, nb::object circuit_builder, nb::object parameters,
                            std::vector<size_t> indices, distributions* out) {
    // Fixes the row layout that the callers index: row 0 is the unshifted point, and the k-th
    // listed parameter has its plus run in row 1 + 2k and its minus run in row 2 + 2k. `out`
    // points into the caller's coroutine frame, so the caller must await this task before it uses
    // or leaves that object.
    out->add(co_await pyglue::await(run(self, circuit_builder(parameters))));
    for (size_t i : indices) {
        // The plus shift has to come first, and the runs have to stay sequential, because a row's
        // number is its only label.
        for (double delta : {std::numbers::pi / 2, -std::numbers::pi / 2}) {
            nb::object vector = shifted(parameters, nb::int_(i), delta);
            out->add(co_await pyglue::await(run(self, circuit_builder(vector))));
        }
    }
    co_return nb::none();
}

pyglue::task compute_fisher_matrix(nb::object self, nb::object circuit_builder, nb::object parameters) {
    const size_t n = nb::len(parameters);
    std::vector<double> fisher(n * n, 0.0);
    // An empty vector runs no circuit and yields a 0 x 0 matrix.
    if (n > 0) {
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        distributions d;
        co_await pyglue::await(measure_shifts(self, circuit_builder, parameters, all, &d));
        std::vector<std::vector<double>> rows;
        // The rows are padded only now, after the last run, when the set of outcome keys is final.
        for (size_t r = 0; r < d.rows.size(); ++r) rows.push_back(d.row(r));
        // Only the upper triangle is computed and then mirrored, as the element is symmetric in i
        // and j. Example: for n = 2 there are five rows, and F[0, 1] uses row 0 with rows 1, 2 for
        // parameter 0 and rows 3, 4 for parameter 1.
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i; j < n; ++j)
                fisher[i * n + j] = fisher[j * n + i] =
                    fisher_element(rows[0], rows[1 + 2 * i], rows[2 + 2 * i], rows[1 + 2 * j], rows[2 + 2 * j]);
    }
    nb::object matrix = numpy.handle().attr("zeros"_n)(nb::make_tuple(n, n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) matrix[nb::make_tuple(i, j)] = nb::float_(fisher[i * n + j]);
    co_return matrix;
}

pyglue::task compute_parameter_overlap(nb::object self, nb::object circuit_builder, nb::object parameters, nb::int_ i,
                                       nb::int_ j) {
    const int64_t a = pyglue::scalar<int64_t>(i, "i"), b = pyglue::scalar<int64_t>(j, "j");
    const int64_t n = int64_t(nb::len(parameters));
    // Checked before the casts to size_t, which would turn -1 into a huge index; negative
    // positions are therefore refused here, not counted from the end.
    if (a < 0 || a >= n || b < 0 || b >= n)
        pyglue::raise(PyExc_IndexError, "parameter index out of range for " + std::to_string(n) + " parameters");
    std::vector<size_t> indices{size_t(a)};
    // A diagonal element needs its parameter measured only once: three runs instead of five.
    if (b != a) indices.push_back(size_t(b));
    distributions d;
    co_await pyglue::await(measure_shifts(self, circuit_builder, parameters, indices, &d));
    // The second parameter's plus row: row 3 when it was measured separately, or row 1 when i
    // equals j and both factors share the same runs.
    const size_t jr = b == a ? 1 : 3;
    co_return nb::float_(fisher_element(d.row(0), d.row(1), d.row(2), d.row(jr), d.row(jr + 1)));
}

// Awaits the gradient first, then the Fisher matrix, each with its own runs. Example: one
// parameter with F = 0.25 and g = 0.5 gives about 0.5 / 0.25 = 2.
pyglue::task compute_natural_gradients(nb::object self, nb::object circuit_builder, nb::object loss_function,
                                       nb::object parameters) {
    const double start = pyglue::wall_time();
    nb::object grad_result = co_await pyglue::await(
        self.attr("parameter_shift_engine"_n).attr("compute_gradients"_n)(circuit_builder, loss_function, parameters));
    nb::object fisher = co_await pyglue::await(self.attr("_compute_fisher_matrix"_n)(circuit_builder, parameters));
    const size_t n = nb::len(parameters);
    // The small multiple of the identity is added to the diagonal so that the system can be solved
    // when F itself is singular, for instance when a parameter does not affect the outcome
    // probabilities.
    nb::object regularized = pyglue::add(
        fisher, pyglue::multiply(self.attr("regularization"_n), nb::object(numpy.handle().attr("eye"_n)(n))));
    nb::object gradients = grad_result.attr("gradients"_n);
    nb::object natural;
    nb::object linalg = numpy.handle().attr("linalg"_n);
    try {
        natural = linalg.attr("solve"_n)(regularized, gradients);
    } catch (nb::python_error& e) {
        // Only NumPy's LinAlgError leads to the fallback to the plain gradient; other Python
        // errors go on to the caller.
        if (!e.matches(linalg.attr("LinAlgError"_n))) throw;
        logger.warning("Fisher matrix singular, using standard gradients");
        natural = gradients;
    }
    const double duration = pyglue::elapsed_ms(start);
    // The Fisher runs are added by formula, not reported by the method: for n = 3 the total is 7 +
    // 7 = 14, and for n = 0 it is the single unshifted run. An override of
    // `_compute_fisher_matrix` that runs a different number of circuits does not change this term.
    nb::object executions = pyglue::add(grad_result.attr("n_circuit_executions"_n), nb::int_(n > 0 ? 2 * n + 1 : 0));
    co_return gradient_result.make({natural, grad_result.attr("function_value"_n), executions, nb::float_(duration)});
}

void define_natural_gradient_computer(nb::module_& m) {
    pyglue::class_builder cls(m, "NaturalGradientComputer");
    cls.doc(
           "Natural gradient: solves (F + regularization I) x = g, g the parameter-shift gradient and F the\n"
           "classical Fisher information of the measured distribution (2n + 1 runs, counted in the result).\n\n"
           "The shift rule for probabilities holds when each parameter drives one Pauli rotation.")
        .def("__init__", {"self", "backend", {"regularization", nb::float_(1e-8)}}, ngc_init)
        .def("compute_natural_gradients", {"self", "circuit_builder", "loss_function", "parameters"},
             compute_natural_gradients, "Natural gradient as a GradientResult.")
        .def("_compute_fisher_matrix", {"self", "circuit_builder", "parameters"}, compute_fisher_matrix,
             "The n x n Fisher matrix from one unshifted and two shifted runs per parameter.")
        .def("_compute_parameter_overlap", {"self", "circuit_builder", "parameters", "i", "j"},
             compute_parameter_overlap, "One Fisher element F[i, j] from its own runs.");
    cls.finish();
}

}  // namespace

NB_MODULE(parameter_shift_engine, m) {
    m.doc() =
        "Gradient estimators over backend-interface circuits: GradientResult, QuantumParameterShiftEngine,\n"
        "FiniteDifferenceGradient and NaturalGradientComputer.";
    // Bound before the classes are defined; the natural-gradient constructor later finds the
    // engine class through it.
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
    m.attr("logger"_n) = logger.object();
    define_gradient_result(m);
    define_engine(m);
    define_finite_difference(m);
    define_natural_gradient_computer(m);
}
