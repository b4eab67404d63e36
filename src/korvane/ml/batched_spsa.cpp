// korvane.ml.batched_spsa: SPSA gradients of a whole mini-batch loss from one batch submission.
//
// ParallelSPSAEstimator builds every sample's circuit at theta + c_k delta and theta - c_k delta (2B
// circuits) and awaits one `execute_batch` of its circuit batch manager; SubsampledSPSAEstimator does the same
// for k samples drawn from the batch (2k circuits). Neither applies a step: a_k is reported in the metadata.
//
// Invariants:
// - The model's layer is `model.variational_layer` when present, else the model. Perturbed vectors are
//   assigned to its `parameters` only while circuits are built, without a suspension point, and the saved
//   copy is assigned back also when a build fails.
// - Draws are NumPy's own calls on its global generator: delta = np.random.choice([-1, 1], size=P); the
//   subsample np.random.choice(B, size=k, replace=False) before delta.
// - `get_gain_parameters` and `_process_result` are reached through the instance; counters advance only once
//   both batch losses exist. The batch manager must return exactly one result per circuit (RuntimeError
//   otherwise).
// - The counts fallback of `_process_result` refuses keys longer than 24 bits (ValueError) and keys outside
//   the outcome vector (IndexError) before allocating or writing.
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Filled in by the module's init function at the bottom. parallel_init looks CircuitBatchManager
// up through this_module at each construction, so rebinding that module attribute changes the
// default manager of estimators made later.
pyglue::module_ref this_module;
pyglue::kept<> numpy;
pyglue::kept<> parallel_class;
pyglue::logger logger("korvane.ml.batched_spsa");

// The vector holds 2^q doubles: at 24 bits that is 16,777,216 entries, or 128 MiB, and each
// further bit doubles it.
constexpr int max_fallback_bits = 24;

/// The next item, or an invalid object when the iterator is exhausted.
nb::object next_of(nb::handle it) {
    // PyIter_Next returns null both at the end and on failure. The pending error tells them apart,
    // so an exception raised inside the iterator is not mistaken for a shorter sequence.
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid() && PyErr_Occurred()) throw nb::python_error();
    return item;
}

nb::object layer_of(nb::handle model) {
    return nb::hasattr(model, "variational_layer"_n.handle()) ? nb::object(model.attr("variational_layer"_n))
                                                              : nb::borrow(model);
}

nb::object rademacher(size_t size) {
    // The size is the parameter count P. Since the draw comes from NumPy's global generator,
    // np.random.seed makes it repeatable, and other code drawing from that generator shifts the
    // sequence.
    return numpy.handle().attr("random"_n).attr("choice"_n)(nb::make_tuple(-1, 1), nb::arg("size") = size);
}

nb::object norm_of(nb::handle v) { return numpy.handle().attr("linalg"_n).attr("norm"_n)(v); }

/// Circuits for every row at plus, then minus; the saved vector is assigned back whatever happens.
std::pair<nb::list, nb::list> build_perturbed(nb::handle layer, nb::handle rows, nb::handle saved, nb::handle plus,
                                              nb::handle minus) {
    // Builds go row by row in one pass over `rows`: for x0, x1 the order is +x0, -x0, +x1, -x1,
    // yet the lists come out as [+x0, +x1] and [-x0, -x1]. Entry i of both lists therefore belongs
    // to the same sample.
    nb::list plus_circuits, minus_circuits;
    try {
        for (nb::handle x : rows) {
            // The vector is assigned before each build because the previous build left the
            // opposite perturbation in the layer.
            layer.attr("parameters"_n) = plus;
            plus_circuits.append(layer.attr("build_circuit"_n)(x));
            layer.attr("parameters"_n) = minus;
            minus_circuits.append(layer.attr("build_circuit"_n)(x));
        }
    } catch (...) {
        // Covers a failure in the iteration over `rows` as well as in a build or an assignment.
        // The original exception carries on once the layer has its vector back.
        layer.attr("parameters"_n) = saved;
        throw;
    }
    // What goes back is the copy made by perturb, not the object the attribute held before. This
    // has to happen before the caller awaits, or other code on the loop would see perturbed
    // parameters.
    layer.attr("parameters"_n) = saved;
    return {plus_circuits, minus_circuits};
}

// Must run before batch_losses, which splits by position. With B = 3 and only 5 results, the minus
// half would hold 2 entries and its sum would quietly miss a sample.
void check_result_count(nb::handle results, size_t expected) {
    const size_t got = nb::len(results);
    if (got != expected)
        pyglue::raise(PyExc_RuntimeError, "Batch manager returned " + std::to_string(got) + " results for " +
                                              std::to_string(expected) + " circuits");
}

/// Sum of loss(process_result(model, r), y) over the pairs of results and targets, from `start`.
nb::object batch_loss(nb::handle self, nb::handle model, nb::handle results, nb::handle targets,
                      nb::handle loss_function, nb::object sum) {
    // Looked up on the instance, so a subclass that overrides `_process_result` is honoured, and
    // fetched once for the whole loop.
    nb::object process = self.attr("_process_result"_n);
    nb::object it_r = nb::iter(results), it_y = nb::iter(targets);
    while (true) {
        // Pairs by position and ends with the shorter side, as Python's zip does; the result is
        // pulled first, so no target is consumed once the results run out.
        nb::object r = next_of(it_r);
        if (!r.is_valid()) break;
        nb::object y = next_of(it_y);
        if (!y.is_valid()) break;
        // The loss is called as loss_function(prediction, target). With no pairs at all, the start
        // value is returned unchanged.
        sum = pyglue::add(sum, loss_function(process(model, r), y));
    }
    return sum;
}

/// The shared start of an estimate: the model stored, its layer resolved, the parameters saved, the gains of
/// the current iteration and one Rademacher delta drawn.
struct perturbation {
    // These are owning references kept in the estimator's coroutine frame, so they outlive the
    // await: c_k and delta are needed again for the gradient, and a_k for the metadata.
    nb::object layer, saved, c_k, a_k, delta, plus, minus;
};

perturbation perturb(nb::handle self, nb::handle model) {
    perturbation p;
    // process_result prefers this stored model to its own argument, and it is read again after the
    // await. An overlapping estimate on the same estimator would replace it in between, hence the
    // rule of one estimate at a time.
    self.attr("_current_full_model"_n) = model;
    p.layer = layer_of(model);
    // A copy is needed because the layer's `parameters` are about to be reassigned; both perturbed
    // vectors are also computed from it.
    p.saved = p.layer.attr("parameters"_n).attr("copy"_n)();
    // Uses the iteration count before it advances, so the first estimate asks for the gains of
    // iteration 0. An override must return something indexable with c_k first and a_k second.
    nb::object gains = self.attr("get_gain_parameters"_n)(self.attr("iteration"_n));
    p.c_k = gains[0];
    p.a_k = gains[1];
    // len() counts the first axis, so the parameters are expected to be a flat vector with one
    // sign per entry.
    p.delta = rademacher(nb::len(p.saved));
    // With saved = [0.5, 1.0], c_k = 0.1 and delta = [1, -1], the step is [0.1, -0.1], giving plus
    // = [0.6, 0.9] and minus = [0.4, 1.1].
    nb::object step = pyglue::multiply(p.c_k, p.delta);
    p.plus = pyglue::add(p.saved, step);
    p.minus = pyglue::subtract(p.saved, step);
    return p;
}

/// Mean losses of the plus results (the first `half`) and the minus results (the rest): each sum starts at
/// `zero` and is divided by `divisor`.
std::pair<nb::object, nb::object> batch_losses(nb::handle self, nb::handle model, nb::handle results, size_t half,
                                               nb::handle targets, nb::handle loss_function, nb::handle zero,
                                               nb::handle divisor) {
    // Relies on the submission order, plus circuits first: with half = 3, results 0 to 2 are plus
    // and 3 to 5 are minus. The results object must support slicing.
    nb::object plus_results = pyglue::slice(results, nb::int_(0), nb::int_(Py_ssize_t(half)));
    nb::object minus_results = pyglue::slice(results, nb::int_(Py_ssize_t(half)), nb::none());
    // Braced initialisation evaluates left to right, so the plus losses are computed before the
    // minus losses. The targets are walked once per half and must therefore be iterable more than
    // once.
    return {
        pyglue::true_divide(batch_loss(self, model, plus_results, targets, loss_function, nb::borrow(zero)), divisor),
        pyglue::true_divide(batch_loss(self, model, minus_results, targets, loss_function, nb::borrow(zero)), divisor)};
}

// ------------------------------------------------------------------ GradientResult

pyglue::record_type gradient_result;

// The field order is a contract: both estimators build the record from a positional list of six
// values, so a field added or moved here needs the same change in each `make` call.
void define_gradient_result(nb::module_& m) {
    gradient_result = pyglue::record_builder(m, "GradientResult")
                          .doc("Result from gradient computation")
                          .fields({{"gradients", "np.ndarray"},
                                   {"function_value", "float"},
                                   {"n_circuit_executions", "int"},
                                   {"computation_time_ms", "float"},
                                   {"method", "str", nb::str("spsa_parallel_batch")},
                                   {"metadata", "Optional[Dict[str, Any]]", nb::none()}})
                          .finish();
}

// ------------------------------------------------------------------ ParallelSPSAEstimator

void parallel_init(nb::handle self, nb::handle backend, nb::handle batch_manager, double c_decay, double a_decay,
                   double c_initial, double a_initial) {
    self.attr("backend"_n) = backend;
    // The replacement manager is built with the backend alone, so it has no concurrency bound. A
    // manager passed in keeps its own backend, whatever `backend` is here.
    self.attr("batch_manager"_n) =
        pyglue::to_bool(batch_manager) ? nb::borrow(batch_manager) : this_module.attr("CircuitBatchManager"_n)(backend);
    // The gain settings live as instance attributes and are read again at each get_gain_parameters
    // call, so changing one takes effect from the next estimate.
    self.attr("c_decay"_n) = nb::float_(c_decay);
    self.attr("a_decay"_n) = nb::float_(a_decay);
    self.attr("c_initial"_n) = nb::float_(c_initial);
    self.attr("a_initial"_n) = nb::float_(a_initial);
    self.attr("iteration"_n) = nb::int_(0);
    self.attr("total_circuits"_n) = nb::int_(0);
    self.attr("total_time_ms"_n) = nb::float_(0.0);
}

nb::object get_gain_parameters(nb::handle self, nb::int_ iteration) {
    // The added 1 keeps k at 1 or more for iterations counted from 0, which avoids dividing by a
    // power of zero. With the defaults, iteration 0 gives c_k = 0.1 and a_k = 0.01; iteration 9
    // gives k = 10, c_k of about 0.0793 and a_k of about 0.0025.
    const double k = pyglue::to_float(pyglue::add(iteration, nb::int_(1)));
    const double c_k =
        pyglue::to_float(self.attr("c_initial"_n)) / std::pow(k, pyglue::to_float(self.attr("c_decay"_n)));
    const double a_k =
        pyglue::to_float(self.attr("a_initial"_n)) / std::pow(k, pyglue::to_float(self.attr("a_decay"_n)));
    return nb::make_tuple(c_k, a_k);
}

/// Counts as the vector of outcome probabilities, the first character the most significant bit.
nb::object counts_vector(nb::handle counts) {
    nb::dict table = nb::cast<nb::dict>(counts);
    if (nb::len(table) == 0) pyglue::raise(PyExc_ValueError, "Cannot process result with empty counts");
    // Each count is converted once and the keys are held by reference, so the total and the later
    // weights come from the same numbers without a second walk of the dict.
    std::vector<std::pair<nb::object, double>> entries;  // (outcome, float(count)), in the table's order
    double total = 0.0;
    for (auto [key, value] : table) total += entries.emplace_back(nb::borrow(key), pyglue::to_float(value)).second;
    // A table whose counts sum to zero, such as {"00": 0}, has entries but no distribution;
    // stopping here keeps the division by `total` below from running on zero.
    if (!(total != 0.0)) pyglue::raise(PyExc_ValueError, "Cannot process result with empty counts");
    // The first key alone sets the width. The other keys are judged by their value: with q = 2,
    // "100" parses to 4 and is rejected because the vector has 4 entries, 0 to 3.
    const size_t q = nb::len(entries.front().first);
    if (q > size_t(max_fallback_bits))
        pyglue::raise(PyExc_ValueError, "Outcome keys of " + std::to_string(q) + " bits exceed the " +
                                            std::to_string(max_fallback_bits) + "-bit limit of the counts vector");
    // For {"00": 300, "10": 700} the total is 1000 and q is 2, so the result is [0.3, 0, 0.7, 0].
    // Outcomes that never occurred stay at 0.
    std::vector<double> output(size_t(1) << q, 0.0);
    for (const auto& [key, weight] : entries) {
        nb::object index = pyglue::int_of_text(nb::str(key), 2);
        int overflow = 0;
        const long long at = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // A return of -1 can mean an error, an overflow or a real -1. The error is ruled out here;
        // the other two are caught by the range test that follows.
        if (at == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow || at < 0 || uint64_t(at) >= output.size())
            pyglue::raise(PyExc_IndexError, "Outcome " + pyglue::repr(key) + " lies outside the " + std::to_string(q) +
                                                "-bit outcome vector");
        output[size_t(at)] = weight / total;
    }
    return pyglue::numpy_array(std::move(output));
}

nb::object process_result(nb::handle self, nb::handle model, nb::handle result) {
    // The model stored by perturb wins; the `model` argument counts only when no estimate has
    // stored one yet.
    nb::object full = pyglue::find_attr(self, "_current_full_model"_n);
    if (!full.is_valid()) full = nb::borrow(model);
    nb::object layer = layer_of(full);
    nb::object output;
    // The layer's own measurement processing takes priority, so counts_vector is a fallback for
    // layers without it.
    if (nb::hasattr(layer, "_process_measurements"_n.handle()))
        output = layer.attr("_process_measurements"_n)(result);
    else if (nb::hasattr(result, "counts"_n.handle()))
        output = counts_vector(result.attr("counts"_n));
    else
        pyglue::raise(PyExc_ValueError, "Cannot process result without counts or _process_measurements method");
    // `output_dim` is read from the full model, not its layer. It can only shorten the output: 4
    // probabilities with output_dim 2 become the first 2, without rescaling, while a larger value
    // leaves all 4.
    nb::object dim = pyglue::find_attr(full, "output_dim"_n);
    if (dim.is_valid() && pyglue::less(dim, nb::int_(nb::len(output))))
        output = output[nb::slice(nb::none(), dim, nb::none())];
    return output;
}

// Arguments are taken as owning objects by value because the coroutine frame must keep them alive
// across the suspension; plain handles would not.
pyglue::task parallel_estimate(nb::object self, nb::object model, nb::object batch_x, nb::object batch_y,
                               nb::object loss_function, nb::int_ shots) {
    const double start = pyglue::wall_time();
    const size_t b = nb::len(batch_x);
    const perturbation p = perturb(self, model);
    const size_t n = 2 * b;
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Building " + std::to_string(n) + " circuits for batch gradient...");
    auto [plus_circuits, minus_circuits] = build_perturbed(p.layer, batch_x, p.saved, p.plus, p.minus);
    // Concatenation fixes the layout that batch_losses depends on: the plus circuits at 0 to B-1,
    // the minus circuits at B to 2B-1.
    nb::list circuits = nb::cast<nb::list>(pyglue::add(plus_circuits, minus_circuits));
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("SPSA batch gradient: Submitting " + std::to_string(n) +
                    " circuits (batch_size=" + std::to_string(b) + ", perturbations=2)");
    // The layer already has its saved parameters again when this suspends. Everything is passed by
    // keyword, so a custom manager must accept the names circuits, shots and wait_for_results;
    // true is needed because finished results, not tasks, are processed next.
    nb::object results =
        co_await pyglue::await(self.attr("batch_manager"_n)
                                   .attr("execute_batch"_n)(nb::arg("circuits") = circuits, nb::arg("shots") = shots,
                                                            nb::arg("wait_for_results") = true));
    check_result_count(results, n);
    auto [loss_plus, loss_minus] =
        batch_losses(self, model, results, b, batch_y, loss_function, nb::float_(0.0), nb::int_(b));
    // SPSA divides the loss difference by each 2 c_k delta_i; as delta_i is 1 or -1, its inverse
    // equals itself and multiplying does the same. Losses 0.8 and 0.6 with c_k = 0.1 give 0.2 /
    // 0.2 = 1, so delta [1, -1] yields the gradient [1, -1].
    nb::object gradient = pyglue::multiply(
        pyglue::true_divide(pyglue::subtract(loss_plus, loss_minus), pyglue::multiply(nb::float_(2.0), p.c_k)),
        p.delta);
    // The reported value is the mean of the two perturbed losses, 0.7 for 0.8 and 0.6. It stands
    // in for the loss at the saved parameters, which is not measured, so no extra circuits are
    // spent.
    nb::object value = pyglue::true_divide(pyglue::add(loss_plus, loss_minus), nb::float_(2.0));
    // An estimate that fails earlier leaves the count as it was, so a retry gets the same built-in
    // gains, though a fresh delta.
    self.attr("iteration"_n) = pyglue::add(self.attr("iteration"_n), nb::int_(1));
    self.attr("total_circuits"_n) = pyglue::add(self.attr("total_circuits"_n), nb::int_(n));
    const double elapsed = pyglue::elapsed_ms(start);
    self.attr("total_time_ms"_n) = pyglue::add(self.attr("total_time_ms"_n), nb::float_(elapsed));
    // The level check also spares the norm and formatting work when the message would be dropped.
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("SPSA batch gradient: loss=" + pyglue::format(value, ".4f") +
                    ", ||\xe2\x88\x87||=" + pyglue::format(norm_of(gradient), ".4f") +
                    ", time=" + pyglue::format_float(elapsed, ".2f") + "ms, circuits=" + std::to_string(n) +
                    ", throughput=" + pyglue::format_float(double(n) / (elapsed / 1000), ".1f") + " circuits/s");
    nb::dict metadata;
    // This is the count after the increment, so the first estimate reports 1 although its c_k and
    // a_k were computed for iteration 0.
    metadata["iteration"] = self.attr("iteration"_n);
    metadata["c_k"] = p.c_k;
    metadata["a_k"] = p.a_k;
    metadata["batch_size"] = nb::int_(b);
    metadata["loss_plus"] = loss_plus;
    metadata["loss_minus"] = loss_minus;
    // The norm is of delta itself, not of the scaled step, so it equals sqrt(P): 2.0 for four
    // parameters.
    metadata["perturbation_norm"] = nb::float_(pyglue::to_float(norm_of(p.delta)));
    co_return gradient_result.make(
        {gradient, value, nb::int_(n), nb::float_(elapsed), nb::str("spsa_parallel_batch"), metadata});
}

void define_parallel(nb::module_& m) {
    pyglue::class_builder cls(m, "ParallelSPSAEstimator");
    cls.doc(
           "SPSA gradient of a mini-batch loss from one submission of 2B perturbed circuits.\n\n"
           "delta is np.random.choice([-1, 1], size=P) from NumPy's global generator. A falsy batch_manager\n"
           "(None, or one whose len() is 0) is replaced by CircuitBatchManager(backend). batch_y must hold one\n"
           "target per sample: the losses sum over the paired samples and divide by len(batch_x). One estimate\n"
           "at a time per estimator.")
        .def("__init__",
             {"self",
              "backend",
              {"batch_manager", nb::none()},
              {"c_decay", nb::float_(0.101)},
              {"a_decay", nb::float_(0.602)},
              {"c_initial", nb::float_(0.1)},
              {"a_initial", nb::float_(0.01)}},
             parallel_init)
        .def("get_gain_parameters", {"self", "iteration"}, get_gain_parameters,
             "(c_k, a_k) = (c_initial / k**c_decay, a_initial / k**a_decay), k = iteration + 1.")
        .def("estimate_batch_gradient",
             {"self", "model", "batch_x", "batch_y", "loss_function", {"shots", nb::int_(1000)}}, parallel_estimate,
             "SPSA gradient of the batch loss; the model is left with its parameters.")
        .def("_process_result", {"self", "model", "result"}, process_result,
             "The model output for one execution result.");
    // Kept because the subsampled estimator needs this class twice, as its base and for its
    // `__init__`.
    parallel_class = cls.finish();
}

// ------------------------------------------------------------------ SubsampledSPSAEstimator

void subsampled_init(nb::handle self, nb::handle backend, nb::handle batch_manager, nb::int_ subsample_size,
                     nb::dict kwargs) {
    // Taken from the class, so `self` is passed explicitly. Extra keywords such as c_initial go
    // through to parallel_init, which also sets up the counters both estimators use.
    nb::object init = parallel_class.handle().attr("__init__"_n);
    pyglue::apply(init, nb::make_tuple(self, backend, batch_manager), kwargs);
    self.attr("subsample_size"_n) = subsample_size;
}

pyglue::task subsampled_estimate(nb::object self, nb::object model, nb::object batch_x, nb::object batch_y,
                                 nb::object loss_function, nb::int_ shots) {
    const double start = pyglue::wall_time();
    nb::int_ b(nb::len(batch_x));
    nb::object requested = self.attr("subsample_size"_n);
    // With subsample_size 5, a batch of 32 gives k = 5 and a batch of 3 gives k = 3. The cap is
    // required because drawing without replacement cannot yield more than B indices.
    nb::object k = pyglue::less(requested, b) ? requested : nb::object(b);
    // This draw comes before the one for delta inside perturb; swapping them would change the
    // results for a given seed.
    nb::object indices =
        numpy.handle().attr("random"_n).attr("choice"_n)(b, nb::arg("size") = k, nb::arg("replace") = false);
    // One index array selects from both, so each sample stays with its target even though the draw
    // is in random order.
    nb::object subset_x = batch_x[indices], subset_y = batch_y[indices];
    const size_t kk = nb::len(indices), bb = nb::len(batch_x);
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Subsampled " + std::to_string(kk) + "/" + std::to_string(bb) +
                     " samples for gradient estimation");
    const perturbation p = perturb(self, model);
    auto [plus_circuits, minus_circuits] = build_perturbed(p.layer, subset_x, p.saved, p.plus, p.minus);
    nb::list all_circuits = nb::cast<nb::list>(pyglue::add(plus_circuits, minus_circuits));
    const size_t n = 2 * kk;
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("SPSA subsampled gradient: " + std::to_string(n) + " circuits (subsample=" + std::to_string(kk) +
                    "/" + std::to_string(bb) + ")");
    // Unlike the full-batch estimator, this passes the circuits by position and leaves
    // wait_for_results out, so the manager's default must be to return finished results.
    nb::object results = co_await pyglue::await(
        self.attr("batch_manager"_n).attr("execute_batch"_n)(all_circuits, nb::arg("shots") = shots));
    check_result_count(results, n);
    // Both sums are divided by k, the subsample size, not by the full batch size, so the losses
    // are means over the drawn samples. For k = 5, results 0 to 4 are plus and 5 to 9 are minus.
    auto [loss_plus, loss_minus] = batch_losses(self, model, results, kk, subset_y, loss_function, nb::int_(0), k);
    nb::object gradient = pyglue::multiply(
        pyglue::true_divide(pyglue::subtract(loss_plus, loss_minus), pyglue::multiply(nb::float_(2.0), p.c_k)),
        p.delta);
    nb::object avg_loss = pyglue::true_divide(pyglue::add(loss_plus, loss_minus), nb::float_(2.0));
    self.attr("iteration"_n) = pyglue::add(self.attr("iteration"_n), nb::int_(1));
    self.attr("total_circuits"_n) = pyglue::add(self.attr("total_circuits"_n), nb::int_(n));
    const double elapsed = pyglue::elapsed_ms(start);
    self.attr("total_time_ms"_n) = pyglue::add(self.attr("total_time_ms"_n), nb::float_(elapsed));
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("SPSA subsampled: loss=" + pyglue::format(avg_loss, ".4f") +
                    ", ||\xe2\x88\x87||=" + pyglue::format(norm_of(gradient), ".4f") +
                    ", time=" + pyglue::format_float(elapsed, ".2f") + "ms, circuits=" + std::to_string(n));
    nb::dict metadata;
    metadata["iteration"] = self.attr("iteration"_n);
    metadata["subsample_size"] = nb::int_(kk);
    metadata["full_batch_size"] = nb::int_(bb);
    // Converted to double first, since integer division would give 0 for any partial subsample; 5
    // of 32 gives 0.15625.
    metadata["subsample_ratio"] = nb::float_(double(kk) / double(bb));
    metadata["c_k"] = p.c_k;
    metadata["a_k"] = p.a_k;
    co_return gradient_result.make(
        {gradient, avg_loss, nb::int_(n), nb::float_(elapsed), nb::str("spsa_subsampled"), metadata});
}

// Between half the target and the target nothing changes, which keeps the size from flipping back
// and forth. With target 0.1 and size 5, a variance of 0.12 gives 6, 0.04 gives 4 and 0.07 leaves
// 5. A NaN variance fails both comparisons and changes nothing.
void adjust_subsample_size(nb::handle self, double gradient_variance, double target_variance) {
    const int64_t old = pyglue::to_int(self.attr("subsample_size"_n), "subsample_size");
    const char* verb = nullptr;
    int64_t updated = old;
    if (gradient_variance > target_variance) {
        updated = std::min<int64_t>(old + 1, 10);
        verb = "Increasing";
    } else if (gradient_variance < 0.5 * target_variance) {
        updated = std::max<int64_t>(old - 1, 2);
        verb = "Decreasing";
    }
    // At a bound the clamped value equals the old one, for example 10 with a high variance, so
    // there is neither a log line nor a write.
    if (!verb || updated == old) return;
    logger.info(std::string(verb) + " subsample size: " + std::to_string(old) + " \xe2\x86\x92 " +
                std::to_string(updated) + " (variance=" + pyglue::format_float(gradient_variance, ".4f") + ")");
    self.attr("subsample_size"_n) = nb::int_(updated);
}

void define_subsampled(nb::module_& m) {
    pyglue::class_builder cls(m, "SubsampledSPSAEstimator");
    cls.doc(
           "Batch SPSA on k = min(subsample_size, B) samples drawn without replacement: 2k circuits.\n\n"
           "batch_x and batch_y must be NumPy arrays (indexed with an integer array).")
        .def("__init__",
             {"self", "backend", {"batch_manager", nb::none()}, {"subsample_size", nb::int_(5)}, "**kwargs"},
             subsampled_init)
        .def("estimate_batch_gradient",
             {"self", "model", "batch_x", "batch_y", "loss_function", {"shots", nb::int_(1000)}}, subsampled_estimate,
             "SPSA gradient of the subsample's loss; the model is left with its parameters.")
        .def("adjust_subsample_size", {"self", "gradient_variance", {"target_variance", nb::float_(0.1)}},
             adjust_subsample_size, "Move subsample_size by one within 2 to 10 from a measured gradient variance.");
    // Naming the base gives the subclass get_gain_parameters and _process_result, which perturb
    // and batch_loss reach through the instance.
    cls.finish({parallel_class.handle()});
}

}  // namespace

NB_MODULE(batched_spsa, m) {
    m.doc() =
        "Batch SPSA gradient estimators: GradientResult, ParallelSPSAEstimator (SPSABatchGradientEstimator)\n"
        "and SubsampledSPSAEstimator.";
    this_module.bind(m);
    // The C++ code calls NumPy through this kept reference, so rebinding the module's `np`
    // attribute does not affect the estimators.
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
    // Puts the name into this module, which is where parallel_init looks for it.
    pyglue::import_names(m, "korvane.ml.batch_pipeline", {"CircuitBatchManager"});
    m.attr("logger"_n) = logger.object();
    define_gradient_result(m);
    define_parallel(m);
    // The alias is the same class object, so isinstance checks agree under both names.
    m.attr("SPSABatchGradientEstimator"_n) = parallel_class.handle();
    // Must follow define_parallel, which sets parallel_class.
    define_subsampled(m);
}
