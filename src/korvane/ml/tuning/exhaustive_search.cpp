// korvane.ml.tuning.exhaustive_search: exhaustive hyperparameter search over a grid of value collections
// (`GridSearch`).
//
// Invariants:
// - The grid is walked lazily by an odometer (first parameter slowest) over tuples snapshotted from the value
//   collections when a search starts; the product is never built, so memory stays that of the collections
//   plus the recorded entries, and an objective that edits the caller's collections does not change the walk.
// - `n_combinations` is a Python integer (unbounded), computed once by the constructor.
// - Inside a trial the call, the record, the comparison, the update, the new-best line and the counting run
//   in that order under one handler for Exception; building the combination's dict is outside it.
#include "korvane/ml/tuning/search_trials.hpp"

#include "pyglue/library_front.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace tuning = korvane::tuning;

namespace {

pyglue::logger logger("korvane.ml.tuning.exhaustive_search");

void grid_init(nb::handle self, nb::dict param_grid, nb::str scoring, bool verbose) {
    tuning::check_scoring(scoring);
    self.attr("param_grid"_n) = param_grid;
    self.attr("scoring"_n) = scoring;
    self.attr("verbose"_n) = nb::bool_(verbose);
    self.attr("results"_n) = nb::list();
    self.attr("best_params"_n) = nb::none();
    self.attr("best_score"_n) = nb::none();
    nb::object combinations = nb::int_(1);
    for (nb::handle values : pyglue::list_of(param_grid.attr("values"_n)())) {
        nb::object length = nb::int_(nb::len(values));
        combinations = pyglue::multiply(combinations, length);
    }
    self.attr("n_combinations"_n) = combinations;
    logger.info("GridSearch initialized: " + std::to_string(nb::len(param_grid)) + " parameters, " +
                pyglue::str(combinations) + " combinations");
}

/// The odometer over snapshots of the value collections: `next` moves to the following combination, the
/// last parameter fastest; `done` once every combination was given (at once when a collection is empty).
class odometer {
public:
    explicit odometer(std::vector<nb::tuple> columns) : columns_(std::move(columns)), at_(columns_.size(), 0) {
        for (const nb::tuple& c : columns_) done_ = done_ || nb::len(c) == 0;
    }
    bool done() const { return done_; }
    nb::handle value(size_t i) const { return PyTuple_GET_ITEM(columns_[i].ptr(), (Py_ssize_t) at_[i]); }
    void next() {
        for (size_t i = columns_.size(); i-- > 0;) {
            if (++at_[i] < (size_t) PyTuple_GET_SIZE(columns_[i].ptr())) return;
            at_[i] = 0;
        }
        done_ = true;  // wrapped past the first parameter (or the grid has no parameter: one combination)
    }

private:
    std::vector<nb::tuple> columns_;
    std::vector<size_t> at_;
    bool done_ = false;
};

nb::tuple search(nb::handle self, nb::handle objective, std::optional<pyglue::saturated_int> n_trials) {
    if (pyglue::to_bool(self.attr("verbose"_n)))
        logger.info("Starting grid search over " + pyglue::str(self.attr("n_combinations"_n)) + " combinations");
    nb::object grid = self.attr("param_grid"_n);
    nb::list keys = pyglue::list_of(grid.attr("keys"_n)());
    std::vector<nb::object> collections;
    for (nb::handle key : keys) collections.push_back(grid[key]);
    tuning::reset_best(self);
    std::vector<nb::tuple> columns;
    for (const nb::object& values : collections) columns.push_back(pyglue::tuple_of(values));
    odometer walk(std::move(columns));
    const int64_t limit = n_trials ? int64_t(*n_trials) : 0;
    const bool limited = limit != 0;
    int64_t trial_count = 0;
    for (; !walk.done(); walk.next()) {
        nb::dict params;
        for (size_t i = 0; i < keys.size(); ++i) params[keys[i]] = walk.value(i);
        try {
            tuning::run_trial(self, objective, params, nb::int_(trial_count), [&](nb::handle score) {
                if (pyglue::to_bool(self.attr("verbose"_n)))
                    logger.info("Trial " + std::to_string(trial_count) + "/" +
                                pyglue::str(self.attr("n_combinations"_n)) +
                                ": New best score = " + tuning::score_text(score));
            });
            ++trial_count;
            if (limited && trial_count >= limit) break;
        } catch (nb::python_error& e) {
            const std::string text = pyglue::caught_exception_text(e);
            logger.error("Error evaluating params " + pyglue::str(params) + ": " + text);
        }
    }
    if (pyglue::to_bool(self.attr("verbose"_n)))
        logger.info("Grid search complete. Best score: " + tuning::score_text(self.attr("best_score"_n)) +
                    ", Best params: " + pyglue::str(self.attr("best_params"_n)));
    return nb::make_tuple(self.attr("best_params"_n), self.attr("best_score"_n));
}

void define_grid_search(nb::module_& m) {
    pyglue::class_builder cls(m, "GridSearch");
    cls.doc(
           "Exhaustive hyperparameter search: every combination of the grid's value collections, the first "
           "parameter changing slowest, produced one at a time (the product is never built), or only until "
           "n_trials trials have completed. Every search call resets best_score to the infinity of its "
           "direction: an infinite best score means no trial of that call succeeded, and best_params then "
           "still holds an earlier call's setting (or None).")
        .def("__init__", {"self", "param_grid", {"scoring", nb::str("min")}, {"verbose", nb::bool_(true)}}, grid_init)
        .def("search", {"self", "objective_fn", {"n_trials", nb::none()}}, search,
             "Evaluate the combinations in order and return (best_params, best_score). A failing trial is "
             "logged, skipped and not counted; a score that cannot be compared is recorded and its trial logged "
             "as failed. An infinite best score means no trial of this call succeeded.");
    tuning::define_read_outs(cls, true, true);
    cls.finish();
}

}  // namespace

NB_MODULE(exhaustive_search, m) {
    m.doc() = "Exhaustive hyperparameter search over a grid of value collections.";
    define_grid_search(m);
}
