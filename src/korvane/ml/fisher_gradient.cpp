// korvane.ml.fisher_gradient: natural gradients through a cached, analytically built Fisher-style matrix.
//
// NaturalGradientEstimator returns (F + regularization I)^-1 g. g is a central difference of the caller's loss
// (a function of the parameter vector) with step delta: (loss(t + delta e_i) - loss(t - delta e_i)) / (2 delta);
// each of the 2n evaluations also runs the builder's circuit on the backend, whose result is not read. For a
// rotation-gate expectation this differs from the parameter-shift derivative by 2/pi at delta = pi/2.
// F is a heuristic built without running anything (1 + 0.1 |t_i| on the diagonal, 0.1 exp(-|i - j| / n)
// elsewhere) and reports n executions although none runs.
//
// Invariants:
// - The cache is keyed by MD5("{circuit_fn.__name__}_{n}") (not for security), not by parameter values: a later
//   call reuses the first call's matrix, and builders sharing a name share an entry; a builder without
//   `__name__` raises AttributeError after the gradient phase. Use named builder functions.
// - Eviction is first-in-first-out by insertion; a hit returns a copy, a miss the cached record itself.
// - `_compute_qfim` has no suspension point; private methods are reached through the instance; every
//   attribute is read at each use.
#include "korvane/ml/imports.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

// This handle and the next are filled by the module entry at import, before an estimator can be
// created, so the methods use them without checking.
pyglue::kept<> numpy;
pyglue::kept<> gradient_result;
pyglue::logger logger("korvane.ml.fisher_gradient");

constexpr double default_delta = std::numbers::pi / 2;

// Python dictionaries iterate in insertion order, so this is the oldest key. The dictionary must
// not be empty, since PyIter_Next then gives null without setting an error; compute_qfim calls
// this right after an insertion.
nb::object next_key(nb::handle dict) {
    nb::object it = nb::iter(dict);
    nb::object key = pyglue::checked(PyIter_Next(it.ptr()));
    return key;
}

// ------------------------------------------------------------------ QFIMResult

pyglue::record_type qfim_result;

void define_qfim_result(nb::module_& m) {
    qfim_result = pyglue::record_builder(m, "QFIMResult")
                      .doc("Result from QFIM computation")
                      .fields({{"qfim", "np.ndarray"},
                               {"computation_time_ms", "float"},
                               {"n_circuit_executions", "int"},
                               {"cache_hit", "bool", nb::bool_(false)}})
                      .finish();
}

// ------------------------------------------------------------------ NaturalGradientEstimator

void estimator_init(nb::handle self, nb::handle backend, nb::handle regularization, nb::int_ cache_size,
                    nb::handle parameter_shift_delta, bool use_qfim_cache) {
    // Both numbers are converted before the first attribute is set, so a value that is no number
    // raises and leaves the instance untouched.
    const double lambda = pyglue::to_float(regularization), delta = pyglue::to_float(parameter_shift_delta);
    self.attr("backend"_n) = backend;
    self.attr("regularization"_n) = nb::float_(lambda);
    self.attr("cache_size"_n) = cache_size;
    self.attr("parameter_shift_delta"_n) = nb::float_(delta);
    self.attr("use_qfim_cache"_n) = nb::bool_(use_qfim_cache);
    self.attr("qfim_cache"_n) = nb::dict();
    self.attr("cache_hits"_n) = nb::int_(0);
    self.attr("cache_misses"_n) = nb::int_(0);
    logger.info("Initialized natural gradient estimator: regularization=" + pyglue::float_repr(lambda) +
                ", cache_size=" + pyglue::str(cache_size));
}

// The loss is computed after the backend has finished, so a failing circuit also stops the loss
// evaluation. loss_fn is called directly and its value is not awaited: it has to return the number
// itself and not a coroutine.
pyglue::task evaluate_loss(nb::object self, nb::object circuit_fn, nb::object parameters, nb::object loss_fn,
                           nb::int_ shots) {
    nb::object circuit = circuit_fn(parameters);
    co_await pyglue::await(self.attr("backend"_n).attr("execute_circuit"_n)(circuit, shots));
    co_return loss_fn(parameters);
}

// Starts 2n evaluations together, two per parameter, and combines them once they are all in. An
// error in one of them is raised from the gather and no partial gradient is returned.
pyglue::task parameter_shift_gradient(nb::object self, nb::object circuit_fn, nb::object parameters, nb::object loss_fn,
                                      nb::int_ shots) {
    const size_t n = nb::len(parameters);
    const double step = pyglue::to_float(self.attr("parameter_shift_delta"_n));
    nb::object delta = nb::float_(step);
    nb::object gradient = numpy.handle().attr("zeros"_n)(n);
    nb::object evaluate = self.attr("_evaluate_loss"_n);
    nb::list evaluations;
    for (size_t i = 0; i < n; ++i) {
        nb::int_ index(i);
        for (int sign : {1, -1}) {
            // A separate copy per evaluation is needed because the evaluations overlap: with one
            // shared vector they would see each other's shifts. The parameters must therefore
            // offer copy(), as a NumPy array does.
            nb::object v = parameters.attr("copy"_n)();
            nb::object item = v[index];
            // The plus shift goes first, so parameter i owns results 2i (plus) and 2i + 1 (minus).
            // The division loop below depends on this order, and gather keeps it whatever order
            // the evaluations finish in.
            v[index] = sign > 0 ? pyglue::add(item, delta) : pyglue::subtract(item, delta);
            evaluations.append(evaluate(circuit_fn, v, loss_fn, shots));
        }
    }
    nb::object losses = co_await pyglue::await(imports::asyncio_gather(*nb::tuple(evaluations)));
    nb::object twice = nb::float_(2 * step);
    // For a loss of t squared at t = 3 with a step of 0.5, the pair is 12.25 and 6.25, and their
    // difference of 6 over 2 * 0.5 gives 6, the exact slope.
    for (size_t i = 0; i < n; ++i)
        gradient[nb::int_(i)] =
            pyglue::true_divide(pyglue::subtract(nb::object(losses[2 * i]), nb::object(losses[2 * i + 1])), twice);
    co_return nb::make_tuple(gradient, 2 * n);
}

std::string get_cache_key(nb::handle self, nb::handle circuit_fn, nb::handle parameters) {
    (void) self;
    // A builder named ansatz with four parameters gives the text ansatz_4.
    const std::string text = pyglue::str(circuit_fn.attr("__name__"_n)) + "_" + std::to_string(nb::len(parameters));
    // The flag declares that the digest is not used for security, which lets Python builds that
    // restrict MD5 still provide it.
    nb::object digest = imports::hashlib_md5(nb::bytes(text.data(), text.size()), nb::arg("usedforsecurity") = false);
    return nb::cast<std::string>(digest.attr("hexdigest"_n)());
}

// Looks in the cache, and on a miss builds the matrix and stores it. As nothing is awaited in
// between, two overlapping estimates on one loop cannot both build the same entry while the cache
// is on and keeps it.
pyglue::task compute_qfim(nb::object self, nb::object circuit_fn, nb::object parameters, nb::int_ shots) {
    (void) shots;
    nb::dict cache = nb::cast<nb::dict>(self.attr("qfim_cache"_n));
    if (pyglue::to_bool(self.attr("use_qfim_cache"_n))) {
        nb::object key = self.attr("_get_cache_key"_n)(circuit_fn, parameters);
        nb::object cached = pyglue::find_item(cache, key);
        if (cached.is_valid()) {
            self.attr("cache_hits"_n) = pyglue::add(self.attr("cache_hits"_n), nb::int_(1));
            if (logger.enabled(pyglue::logger::DEBUG))
                logger.debug("QFIM cache hit (key=" + pyglue::str(key).substr(0, 8) + "...)");
            // The copy protects the cached matrix from changes made by the caller. Time and
            // executions are reported as zero, so a hit adds nothing to the total in
            // estimate_natural_gradient.
            co_return qfim_result.make(
                {cached.attr("qfim"_n).attr("copy"_n)(), nb::float_(0.0), nb::int_(0), nb::bool_(true)});
        }
        // Counted only with the cache switched on; without it both counters stand still and the
        // hit rate does not change.
        self.attr("cache_misses"_n) = pyglue::add(self.attr("cache_misses"_n), nb::int_(1));
    }
    const double start = pyglue::wall_time();
    const size_t n = nb::len(parameters);
    double* f = nullptr;
    nb::object matrix = pyglue::new_real_array({n, n}, f);
    // The buffer is filled row by row, with element (i, j) at i * n + j. A parameter of -2 gives a
    // diagonal entry of 1.2; the absolute value keeps these entries at 1 or above for finite
    // parameters.
    for (size_t i = 0; i < n; ++i)
        f[i * n + i] = 1.0 + 0.1 * std::fabs(pyglue::to_float(nb::object(parameters[nb::int_(i)])));
    // Works out the upper triangle and writes each value to its mirror position too, so the matrix
    // is exactly symmetric. For n = 4, neighbours get 0.1 * exp(-0.25), about 0.078, and the value
    // falls as the distance grows.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) f[i * n + j] = f[j * n + i] = 0.1 * std::exp(-double(j - i) / double(n));
    const double elapsed = pyglue::elapsed_ms(start);
    nb::object record = qfim_result.make({matrix, nb::float_(elapsed), nb::int_(n), nb::bool_(false)});
    if (pyglue::to_bool(self.attr("use_qfim_cache"_n))) {
        nb::object key = self.attr("_get_cache_key"_n)(circuit_fn, parameters);
        // The new record is inserted first and the oldest entry removed afterwards if the limit is
        // exceeded. With a limit of 2, a third key pushes out the first. With a limit of 0 the new
        // record itself is dropped at once, but it is still returned because `record` holds it.
        cache[key] = record;
        if (pyglue::greater(nb::int_(nb::len(cache)), nb::object(self.attr("cache_size"_n))))
            nb::del(cache[next_key(cache)]);
    }
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("QFIM computed: " + std::to_string(n) + "\xc3\x97" + std::to_string(n) + " matrix, " +
                     std::to_string(n) + " executions, " + pyglue::format_float(elapsed, ".2f") + "ms");
    co_return record;
}

nb::object invert_qfim(nb::handle self, nb::handle qfim) {
    nb::object identity = numpy.handle().attr("eye"_n)(nb::len(qfim));
    // Adding the regularization to the diagonal keeps the matrix away from singularity. The sum is
    // a new array, so a matrix that is also held in the cache is not altered.
    nb::object regularized = pyglue::add(qfim, pyglue::multiply(self.attr("regularization"_n), identity));
    nb::object linalg = numpy.handle().attr("linalg"_n);
    try {
        return linalg.attr("inv"_n)(regularized);
    } catch (nb::python_error& e) {
        // NumPy raises LinAlgError for a singular matrix, and only then is the pseudo-inverse
        // used. Other errors, such as one for a wrong shape, are passed on.
        if (!e.matches(linalg.attr("LinAlgError"_n))) throw;
    }
    logger.warning("QFIM inversion failed, using pseudo-inverse");
    return linalg.attr("pinv"_n)(regularized);
}

// Runs the gradient, then the matrix, the inverse and their product. The first two are awaited in
// turn, so the matrix is not looked up until the 2n evaluations are done, and a failing gradient
// leaves the cache and its counters untouched.
pyglue::task estimate_natural_gradient(nb::object self, nb::object circuit_fn, nb::object parameters,
                                       nb::object loss_fn, nb::int_ shots, nb::object batch_x, nb::object batch_y) {
    (void) batch_x, (void) batch_y;
    const double start = pyglue::wall_time();
    const size_t n = nb::len(parameters);
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Computing natural gradient for " + std::to_string(n) +
                     " parameters (shots=" + pyglue::str(shots) + ")");
    nb::object pair =
        co_await pyglue::await(self.attr("_parameter_shift_gradient"_n)(circuit_fn, parameters, loss_fn, shots));
    nb::object g = pair[0], gradient_executions = pair[1];
    nb::object record = co_await pyglue::await(self.attr("_compute_qfim"_n)(circuit_fn, parameters, shots));
    nb::object inverse = self.attr("_invert_qfim"_n)(record.attr("qfim"_n));
    nb::object natural = numpy.handle().attr("dot"_n)(inverse, g);
    const double elapsed = pyglue::elapsed_ms(start);
    // With four parameters the gradient contributes 8; a freshly built matrix adds 4 for a total
    // of 12, while a cache hit leaves it at 8.
    nb::object total = pyglue::add(gradient_executions, record.attr("n_circuit_executions"_n));
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Natural gradient computed: " + pyglue::str(total) + " circuit executions, " +
                     pyglue::format_float(elapsed, ".2f") +
                     "ms, QFIM cache_hit=" + (pyglue::to_bool(record.attr("cache_hit"_n)) ? "True" : "False"));
    // One more loss evaluation at the unshifted parameters. It runs no circuit, is not part of the
    // total and comes after the elapsed time was taken, so a slow loss function adds to the call
    // but not to this last figure.
    nb::object value = loss_fn(parameters);
    // The arguments are passed by position, so their order has to match the fields of
    // GradientResult.
    co_return gradient_result.handle()(natural, value, total, nb::float_(elapsed));
}

nb::object get_statistics(nb::handle self) {
    nb::object hits = self.attr("cache_hits"_n), misses = self.attr("cache_misses"_n);
    nb::object lookups = pyglue::add(hits, misses);
    const bool positive = pyglue::greater(lookups, nb::int_(0));
    nb::dict stats;
    // This is the number of entries now held, unlike the attribute of the same name, which is the
    // limit.
    stats["cache_size"] = nb::int_(nb::len(nb::object(self.attr("qfim_cache"_n))));
    stats["cache_hits"] = hits;
    stats["cache_misses"] = misses;
    // Three hits and one miss give 0.75; before the first lookup the rate is 0.0 instead of a
    // division by zero.
    stats["cache_hit_rate"] = positive ? pyglue::true_divide(hits, lookups) : nb::object(nb::float_(0.0));
    stats["regularization"] = self.attr("regularization"_n);
    return stats;
}

// Empties the dictionary in place, so other references to it see the change as well. The counters
// go back to zero with it, so the hit rate describes the lookups since the last clearing.
void clear_cache(nb::handle self) {
    self.attr("qfim_cache"_n).attr("clear"_n)();
    self.attr("cache_hits"_n) = nb::int_(0);
    self.attr("cache_misses"_n) = nb::int_(0);
}

void define_estimator(nb::module_& m) {
    pyglue::class_builder cls(m, "NaturalGradientEstimator");
    cls.doc(
           "Natural gradient (F + regularization I)^-1 g with a cached analytic Fisher-style matrix.\n\n"
           "g is a central difference of loss_fn (a function of the parameter vector) with step\n"
           "parameter_shift_delta, divided by 2 * delta (pi at the default): for a rotation-gate expectation it\n"
           "is 2/pi times the parameter-shift derivative. The 2n circuits are executed but their results are not\n"
           "read. The matrix is cached by builder name and parameter count, not by values; a built matrix counts\n"
           "n executions although none runs. Prefer named builder functions: lambdas share one entry.\n\n"
           "What the key leaves out travels beside it: the matrix's diagonal is 1 + 0.1 |theta_i| of the values it\n"
           "was built for, and a hit returns the matrix of the first values seen under that name and count. Pass\n"
           "use_qfim_cache=False (or call clear_cache) for the matrix of the current values.")
        .def("__init__",
             {"self",
              "backend",
              {"regularization", nb::float_(0.01)},
              {"cache_size", nb::int_(100)},
              {"parameter_shift_delta", nb::float_(default_delta)},
              {"use_qfim_cache", nb::bool_(true)}},
             estimator_init)
        .def("estimate_natural_gradient",
             {"self",
              "circuit_fn",
              "parameters",
              "loss_fn",
              {"shots", nb::int_(1000)},
              {"batch_x", nb::none()},
              {"batch_y", nb::none()}},
             estimate_natural_gradient, "Natural gradient as a GradientResult; batch_x and batch_y are not read.")
        .def("_parameter_shift_gradient", {"self", "circuit_fn", "parameters", "loss_fn", "shots"},
             parameter_shift_gradient, "(gradient, 2n) from 2n gathered evaluations.")
        .def("_evaluate_loss", {"self", "circuit_fn", "parameters", "loss_fn", "shots"}, evaluate_loss,
             "Run circuit_fn(parameters) on the backend, then return loss_fn(parameters).")
        .def("_compute_qfim", {"self", "circuit_fn", "parameters", "shots"}, compute_qfim,
             "The matrix record, from the cache or built.")
        .def("_invert_qfim", {"self", "qfim"}, invert_qfim, "inv(qfim + regularization I), pinv when singular.")
        .def("_get_cache_key", {"self", "circuit_fn", "parameters"}, get_cache_key,
             "MD5 hex digest of \"{circuit_fn.__name__}_{len(parameters)}\".")
        .def("get_statistics", {"self"}, get_statistics, "Cache size, hits, misses, hit rate and regularization.")
        .def("clear_cache", {"self"}, clear_cache, "Empty the cache and reset its counters.");
    cls.finish();
}

}  // namespace

NB_MODULE(fisher_gradient, m) {
    m.doc() = "Natural gradient estimator with a cached Fisher-style matrix: QFIMResult and NaturalGradientEstimator.";
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    pyglue::import_names(m, "korvane.backends.backend_protocol", {"QuantumBackend"});
    // Besides importing the name, this fills `gradient_result`, which estimate_natural_gradient
    // calls to build its return value.
    pyglue::import_names(m, "korvane.ml.parameter_shift_engine", {{"GradientResult", gradient_result}});
    m.attr("logger"_n) = logger.object();
    define_qfim_result(m);
    define_estimator(m);
}
