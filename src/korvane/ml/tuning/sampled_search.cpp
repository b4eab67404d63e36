// korvane.ml.tuning.sampled_search: hyperparameter search by random sampling from distribution tuples
// (`RandomSearch`).
//
// Invariants:
// - Every draw is one call of NumPy's Python API on the generator read from `self.rng` at that draw, with
//   positional arguments only, in the order of the search space's entries, so a seeded search is exactly
//   the sequence numpy.random.RandomState gives for that seed and those calls. A tuple shorter than its kind
//   needs, or a uniform one with its bounds swapped, is refused before any draw (swapped bounds also when the
//   searcher is built).
// - The search space, the settings and the results are public attributes read at each use;
//   `_sample_params` calls `self._sample_parameter` and `search` calls `self._sample_params`, so
//   subclasses take effect.
// - Inside a trial the call, the record, the comparison, the update and the new-best line run in that order
//   under one handler for Exception; the draw is outside it.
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

pyglue::logger logger("korvane.ml.tuning.sampled_search");

pyglue::kept<> random_state, np_log, np_exp;

// ------------------------------------------------------------------ construction and sampling

/// ValueError for a "uniform" or "log_uniform" tuple whose low bound lies above its high bound: NumPy draws
/// from the swapped interval without a word.
void check_bounds(nb::handle distribution) {
    if (!PyTuple_CheckExact(distribution.ptr()) || nb::len(distribution) < 3) return;
    nb::object kind = distribution[0];
    if (!kind.equal("uniform"_n.handle()) && !kind.equal("log_uniform"_n.handle())) return;
    nb::object low = distribution[1], high = distribution[2];
    if (pyglue::is_real_number(low) && pyglue::is_real_number(high) && pyglue::greater(low, high))
        pyglue::raise(PyExc_ValueError, "Distribution " + pyglue::repr(distribution) + " needs low <= high, got " +
                                            pyglue::repr(low) + " > " + pyglue::repr(high));
}

void search_init(nb::handle self, nb::handle param_distributions, nb::handle scoring, nb::handle random_seed,
                 nb::handle verbose) {
    nb::object seed =
        random_seed.is_none() ? nb::none() : nb::object(pyglue::to_int_object(random_seed, "random_seed"));
    const bool loud = pyglue::to_bool(verbose);
    nb::dict space = pyglue::expect_dict(param_distributions, "param_distributions");
    nb::str direction = pyglue::expect_str(scoring, "scoring");
    tuning::check_scoring(direction);
    for (auto [name, distribution] : space) check_bounds(distribution);
    self.attr("param_distributions"_n) = space;
    self.attr("scoring"_n) = direction;
    self.attr("verbose"_n) = nb::bool_(loud);
    self.attr("rng"_n) = random_state(seed);
    self.attr("results"_n) = nb::list();
    self.attr("best_params"_n) = nb::none();
    self.attr("best_score"_n) = nb::none();
    logger.info("RandomSearch initialized: " + std::to_string(nb::len(space)) +
                " parameters, seed=" + pyglue::str(seed));
}

/// ValueError unless `distribution` holds the `needed` elements its kind reads.
void require_elements(nb::handle distribution, size_t needed) {
    const size_t have = nb::len(distribution);
    if (have >= needed) return;
    pyglue::raise(PyExc_ValueError, "Distribution " + pyglue::repr(distribution) + " needs " + std::to_string(needed) +
                                        " elements, got " + std::to_string(have));
}

nb::object sample_parameter(nb::handle self, nb::tuple distribution) {
    require_elements(distribution, 1);
    nb::object kind = distribution[0];
    const pyglue::name* numeric[] = {&"uniform"_n, &"log_uniform"_n, &"int_uniform"_n, &"normal"_n};
    for (const pyglue::name* name : numeric) {
        if (!kind.equal(nb::handle(*name))) continue;
        require_elements(distribution, 3);
        check_bounds(distribution);
        nb::object a = distribution[1], b = distribution[2];
        if (name == &"uniform"_n) return self.attr("rng"_n).attr("uniform"_n)(a, b);
        if (name == &"log_uniform"_n) {
            nb::object log_low = np_log(a), log_high = np_log(b);
            return np_exp(self.attr("rng"_n).attr("uniform"_n)(log_low, log_high));
        }
        if (name == &"int_uniform"_n) {
            nb::object bound = pyglue::add(b, nb::int_(1));
            return self.attr("rng"_n).attr("randint"_n)(a, bound);
        }
        return self.attr("rng"_n).attr("normal"_n)(a, b);
    }
    if (kind.equal("choice"_n.handle())) {
        require_elements(distribution, 2);
        nb::object choices = distribution[1];
        return self.attr("rng"_n).attr("choice"_n)(choices);
    }
    pyglue::raise(PyExc_ValueError, "Unknown distribution type: " + pyglue::str(kind));
}

nb::dict sample_params(nb::handle self) {
    nb::dict params;
    nb::object items = self.attr("param_distributions"_n).attr("items"_n)();
    for (nb::handle item : items) {
        nb::object name = item[0], distribution = item[1];
        params[name] = self.attr("_sample_parameter"_n)(distribution);
    }
    return params;
}

// ------------------------------------------------------------------ search and read-outs

nb::tuple search(nb::handle self, nb::handle objective, nb::int_ n_trials) {
    const std::string total = pyglue::str(n_trials);
    if (pyglue::to_bool(self.attr("verbose"_n))) logger.info("Starting random search with " + total + " trials");
    tuning::reset_best(self);
    const int64_t count = pyglue::to_saturated_int(n_trials, "n_trials");
    for (int64_t trial = 0; trial < count; ++trial) {
        nb::object params = self.attr("_sample_params"_n)();
        try {
            tuning::run_trial(self, objective, params, nb::int_(trial), [&](nb::handle score) {
                if (pyglue::to_bool(self.attr("verbose"_n)))
                    logger.info("Trial " + std::to_string(trial) + "/" + total +
                                ": New best score = " + tuning::score_text(score));
            });
        } catch (nb::python_error& e) {
            const std::string text = pyglue::caught_exception_text(e);
            logger.error("Error in trial " + std::to_string(trial) + " with params " + pyglue::str(params) + ": " +
                         text);
        }
    }
    if (pyglue::to_bool(self.attr("verbose"_n)))
        logger.info("Random search complete. Best score: " + tuning::score_text(self.attr("best_score"_n)) +
                    ", Best params: " + pyglue::str(self.attr("best_params"_n)));
    return nb::make_tuple(self.attr("best_params"_n), self.attr("best_score"_n));
}

void define_random_search(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder cls(m, "RandomSearch");
    cls.doc(
           "Hyperparameter search by random sampling. The search space maps each name to a distribution "
           "tuple: ('uniform', low, high), ('log_uniform', low, high), ('int_uniform', low, high) with high "
           "included, ('normal', mean, std) or ('choice', values); a uniform or log-uniform low above its high is "
           "refused with ValueError, when the searcher is built and at a draw. Draws come from "
           "numpy.random.RandomState("
           "random_seed), so a fixed seed repeats NumPy's own sequence. Every search call resets best_score "
           "to the infinity of its direction: an infinite best score means no trial of that call succeeded, "
           "and best_params then still holds an earlier call's setting (or None).")
        .def("__init__",
             {"self",
              "param_distributions",
              {"scoring", nb::str("min")},
              {"random_seed", none},
              {"verbose", nb::bool_(true)}},
             search_init)
        .def("_sample_parameter", {"self", "distribution"}, sample_parameter,
             "One value drawn from one distribution tuple, as NumPy returns it.")
        .def("_sample_params", {"self"}, sample_params, "One value for every entry of the search space, in its order.")
        .def("search", {"self", "objective_fn", {"n_trials", nb::int_(100)}}, search,
             "Evaluate n_trials drawn settings and return (best_params, best_score). A failing trial is logged "
             "and skipped; a score that cannot be compared is recorded and its trial logged as failed. An "
             "infinite best score means no trial of this call succeeded.");
    tuning::define_read_outs(cls, true, true);
    cls.finish();
}

}  // namespace

NB_MODULE(sampled_search, m) {
    m.doc() = "Random hyperparameter search over distribution tuples.";
    nb::object np = pyglue::import("numpy");
    m.attr("np"_n) = np;
    random_state = np.attr("random"_n).attr("RandomState"_n);
    np_log = np.attr("log"_n);
    np_exp = np.attr("exp"_n);
    define_random_search(m);
}
