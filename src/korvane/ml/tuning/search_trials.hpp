// korvane/ml/tuning/search_trials.hpp: what the random, grid and Bayesian searchers share: the best pair,
// one trial's body, the ranking of results and the typed read-outs.
//
// Every function reads and writes the searcher's public attributes (`results`, `best_params`, `best_score`,
// `scoring`) through Python attribute lookup at each use, and `results` only through the list API, so a
// caller may replace or edit them between calls.
#pragma once

#include "pyglue/pyglue.hpp"

#include <string>

namespace korvane::tuning {

namespace nb = nanobind;

/// ValueError "scoring must be 'min' or 'max', got: <scoring>" unless it equals one of the two.
void check_scoring(nb::handle scoring);

/// `best_score` = +inf when `scoring` equals "min", else -inf; `best_params` and `results` untouched.
void reset_best(nb::handle self);

/// `score` < `best_score` under "min", `score` > `best_score` under "max" (both read now), else false.
bool is_better(nb::handle self, nb::handle score);

/// format(value, ".6f").
std::string score_text(nb::handle value);

/// One trial after its setting is drawn: score = objective(params); the entry {"params": params, "score":
/// score[, "trial": trial]} appended to `results`; when better, `best_score` = score as returned, then
/// `best_params` = a shallow copy of params, then `announce(score)`. Errors propagate to the caller's handler.
template <typename Announce>
void run_trial(nb::handle self, nb::handle objective, nb::handle params, nb::handle trial, Announce&& announce);

/// The first `k` entries of `results` (slice semantics), best first: ascending "score" under "min",
/// descending otherwise, stable both ways (Python's list.sort with a key); entries whose score is a float
/// NaN follow the others in `results` order. The sort's TypeError and a missing "score" propagate.
nb::list top_k(nb::handle self, nb::handle k);

/// The stored value when it is exactly a list (or None); TypeError "Expected list, got <type>" otherwise.
nb::object expect_list_result(nb::handle value);
/// The stored value when it is exactly a dict (or None); TypeError "Expected dict, got <type>" otherwise.
nb::object expect_dict_result(nb::handle value);
/// None, or the number as a float; TypeError "Expected float, got <type>" for anything else.
nb::object float_result(nb::handle value);

/// Registers get_results (its value checked to be exactly a list or None when `checked_results`, else as
/// stored), get_best_params, get_best_score and, when `ranked`, get_top_k(k=5).
void define_read_outs(pyglue::class_builder& cls, bool checked_results, bool ranked);

// ---------------------------------------------------------------- template body

void append_entry(nb::handle self, nb::handle params, nb::handle score, nb::handle trial);
void store_best(nb::handle self, nb::handle params, nb::handle score);

template <typename Announce>
void run_trial(nb::handle self, nb::handle objective, nb::handle params, nb::handle trial, Announce&& announce) {
    nb::object score = objective(params);
    append_entry(self, params, score, trial);
    if (!is_better(self, score)) return;
    store_best(self, params, score);
    announce(score);
}

}  // namespace korvane::tuning
