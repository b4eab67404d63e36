// korvane.ml.tuning.gp_search: Bayesian optimization of continuous hyperparameters over a box of bounds
// (`BayesianOptimizer`), on the bayesian-optimization library when it imports, else a seeded uniform
// random search of the same box.
//
// Invariants:
// - bayes_opt is imported by every construction (`from bayes_opt import BayesianOptimization`, only
//   ImportError caught), never at load; numpy is imported at load for the fallback's generator.
// - Library path: nothing is caught; the objective reaches the library through a keyword-only adapter that
//   records each evaluation and negates the score under "min". Fallback: a new RandomState(random_seed) per
//   call, one uniform(low, high) per parameter in the bounds' order, the trial body under one handler for
//   Exception.
// - Settings and results are public attributes read at each use; `optimize` calls
//   `self._sampled_search_fallback`.
#include "korvane/ml/tuning/search_trials.hpp"

#include "pyglue/library_front.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace tuning = korvane::tuning;

namespace {

pyglue::logger logger("korvane.ml.tuning.gp_search");

pyglue::kept<> random_state;

/// `self.verbose > 0`, read now.
bool loud(nb::handle self) { return pyglue::greater(self.attr("verbose"_n), nb::int_(0)); }

void optimizer_init(nb::handle self, nb::dict param_bounds, nb::str scoring, std::optional<nb::int_> random_seed,
                    nb::int_ verbose, nb::int_ n_init_points) {
    tuning::check_scoring(scoring);
    self.attr("param_bounds"_n) = param_bounds;
    self.attr("scoring"_n) = scoring;
    self.attr("random_seed"_n) = random_seed ? nb::object(*random_seed) : nb::none();
    self.attr("verbose"_n) = verbose;
    self.attr("n_init_points"_n) = n_init_points;
    nb::object optimizer = pyglue::guarded_import_from("bayes_opt", "BayesianOptimization");
    if (optimizer.is_valid()) {
        self.attr("BayesianOptimization"_n) = optimizer;
        self.attr("bayes_opt_available"_n) = nb::bool_(true);
    } else {
        logger.warning(
            "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
            "Falling back to random search.");
        self.attr("bayes_opt_available"_n) = nb::bool_(false);
    }
    self.attr("results"_n) = nb::list();
    self.attr("best_params"_n) = nb::none();
    self.attr("best_score"_n) = nb::none();
    logger.info("BayesianOptimizer initialized: " + std::to_string(nb::len(param_bounds)) + " parameters");
}

/// The function handed to the library as `f`: keyword arguments only, collected into a new dict in their
/// order; records {"params": copy, "score": score} and returns -score under "min" (`scoring` read per call).
nb::object adapter(nb::object self, nb::object objective) {
    return pyglue::function("wrapped_objective", {"**kwargs"}, [self, objective](nb::dict kwargs) -> nb::object {
        nb::object score = objective(kwargs);
        nb::dict entry;
        entry["params"_n] = pyglue::dict_copy(kwargs);
        entry["score"] = score;
        self.attr("results"_n).attr("append"_n)(entry);
        return self.attr("scoring"_n).equal("min"_n.handle()) ? pyglue::negative(score) : score;
    });
}

nb::object optimize(nb::handle self, nb::handle objective, nb::int_ n_trials) {
    if (!pyglue::to_bool(self.attr("bayes_opt_available"_n)))
        return self.attr("_sampled_search_fallback"_n)(objective, n_trials);
    if (loud(self)) logger.info("Starting Bayesian optimization with " + pyglue::str(n_trials) + " trials");
    nb::object f = adapter(nb::borrow(self), nb::borrow(objective));
    nb::object verbose = self.attr("verbose"_n);
    nb::object library_verbose = loud(self) ? pyglue::subtract(verbose, nb::int_(1)) : nb::object(nb::int_(0));
    nb::object optimizer = self.attr("BayesianOptimization"_n)(
        nb::arg("f") = f, nb::arg("pbounds") = self.attr("param_bounds"_n),
        nb::arg("random_state") = self.attr("random_seed"_n), nb::arg("verbose") = library_verbose);
    nb::object init_points = self.attr("n_init_points"_n);
    nb::object n_iter = pyglue::subtract(n_trials, init_points);
    optimizer.attr("maximize"_n)(nb::arg("init_points") = init_points, nb::arg("n_iter") = n_iter);
    self.attr("best_params"_n) = optimizer.attr("max"_n)["params"_n];
    nb::object best = optimizer.attr("max"_n)["target"_n];
    self.attr("best_score"_n) = best;
    if (self.attr("scoring"_n).equal("min"_n.handle())) self.attr("best_score"_n) = pyglue::negative(best);
    if (loud(self))
        logger.info("Optimization complete. Best score: " + tuning::score_text(self.attr("best_score"_n)) +
                    ", Best params: " + pyglue::str(self.attr("best_params"_n)));
    return nb::make_tuple(self.attr("best_params"_n), self.attr("best_score"_n));
}

nb::tuple sampled_search_fallback(nb::handle self, nb::handle objective, pyglue::saturated_int count) {
    logger.info("Using random search fallback");
    nb::object rng = random_state(self.attr("random_seed"_n));
    tuning::reset_best(self);
    for (int64_t trial = 0; trial < count; ++trial) {
        nb::dict params;
        for (nb::handle item : self.attr("param_bounds"_n).attr("items"_n)()) {
            auto [low, high] = pyglue::unpack_pair(item[1]);
            params[item[0]] = rng.attr("uniform"_n)(low, high);
        }
        try {
            tuning::run_trial(self, objective, params, nb::handle(), [&](nb::handle score) {
                if (loud(self))
                    logger.info("Trial " + std::to_string(trial) + ": New best = " + tuning::score_text(score));
            });
        } catch (nb::python_error& e) {
            const std::string text = pyglue::caught_exception_text(e);
            logger.error("Error in trial " + std::to_string(trial) + ": " + text);
        }
    }
    return nb::make_tuple(self.attr("best_params"_n), self.attr("best_score"_n));
}

void define_optimizer(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder cls(m, "BayesianOptimizer");
    cls.doc(
           "Bayesian optimization over a box of (low, high) bounds with the bayesian-optimization library's "
           "Gaussian-process optimizer; without the library, a uniform random search of the same box seeded by "
           "random_seed. Values are not rounded: integer bounds still give non-integer values. The library "
           "makes n_init_points random evaluations before its guided ones, so an n_trials below n_init_points "
           "does not limit them. In the fallback every call resets best_score to the infinity of its "
           "direction: an infinite best score means no trial of that call succeeded.")
        .def("__init__",
             {"self",
              "param_bounds",
              {"scoring", nb::str("max")},
              {"random_seed", none},
              {"verbose", nb::int_(1)},
              {"n_init_points", nb::int_(5)}},
             optimizer_init)
        .def("optimize", {"self", "objective_fn", {"n_trials", nb::int_(50)}}, optimize,
             "Search for the best setting and return (best_params, best_score). On the library path nothing is "
             "caught: an error of the objective propagates.")
        .def("_sampled_search_fallback", {"self", "objective_fn", "n_trials"}, sampled_search_fallback,
             "Uniform random search of the bounds with a new RandomState(random_seed); failing trials are "
             "logged and skipped. An infinite best score means no trial of this call succeeded.");
    tuning::define_read_outs(cls, false, false);
    cls.finish();
}

}  // namespace

NB_MODULE(gp_search, m) {
    m.doc() = "Bayesian hyperparameter optimization with a seeded random-search fallback.";
    nb::object np = pyglue::import("numpy");
    m.attr("np"_n) = np;
    random_state = np.attr("random"_n).attr("RandomState"_n);
    define_optimizer(m);
}
