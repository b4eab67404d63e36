// korvane/ml/tuning/search_trials.cpp: the searchers' shared best pair, trial body, ranking and read-outs.
#include "pyglue/numbers.hpp"
#include "korvane/ml/imports.hpp"
#include "korvane/ml/tuning/search_trials.hpp"

#include <cmath>
#include <cstdio>

namespace korvane::tuning {

namespace imports = korvane::ml::imports;

namespace {

using namespace pyglue::literals;

// Never returns, so a caller such as float_result may end on this call without a return value. The
// type name is cut to 200 characters.
[[noreturn]] void raise_result_type(const char* expected, nb::handle got) {
    pyglue::raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " +
                                       std::string(Py_TYPE(got.ptr())->tp_name).substr(0, 200));
}

// True for float subclasses too, but a NaN of any other type counts as an ordinary score.
bool is_float_nan(PyObject* v) { return PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }

}  // namespace

void check_scoring(nb::handle scoring) {
    if (!scoring.equal("min"_n.handle()) && !scoring.equal("max"_n.handle()))
        pyglue::raise(PyExc_ValueError, "scoring must be 'min' or 'max', got: " + pyglue::str(scoring));
}

// Starts from the worst value of the direction, so under "min" a first score of 3.2 beats
// infinity. The results list is left alone, so entries of repeated searches pile up.
void reset_best(nb::handle self) {
    const bool lower = self.attr("scoring"_n).equal("min"_n.handle());
    self.attr("best_score"_n) = nb::float_(lower ? INFINITY : -INFINITY);
}

// The comparison is strict: a tie keeps the earlier setting, and a float NaN never wins. A scoring
// value changed after check_scoring to some other word makes nothing better.
bool is_better(nb::handle self, nb::handle score) {
    nb::object scoring = self.attr("scoring"_n);
    if (scoring.equal("min"_n.handle())) return pyglue::less(score, self.attr("best_score"_n));
    if (scoring.equal("max"_n.handle())) return pyglue::greater(score, self.attr("best_score"_n));
    return false;
}

std::string score_text(nb::handle value) { return pyglue::format(value, ".6f"); }

// An invalid (null) trial handle leaves the "trial" key out of the entry.
void append_entry(nb::handle self, nb::handle params, nb::handle score, nb::handle trial) {
    nb::dict entry;
    entry["params"_n] = params;
    entry["score"_n] = score;
    if (trial.is_valid()) entry["trial"_n] = trial;
    self.attr("results"_n).attr("append"_n)(entry);
}

// The score is stored as the objective gave it; conversion to float waits until get_best_score.
void store_best(nb::handle self, nb::handle params, nb::handle score) {
    self.attr("best_score"_n) = score;
    self.attr("best_params"_n) = pyglue::dict_of(params);
}

// With "min", scores 0.3, NaN, 0.1 and k=2 give the entries for 0.1 and 0.3.
nb::list top_k(nb::handle self, nb::handle k) {
    nb::object results = self.attr("results"_n);
    if (!pyglue::to_bool(results)) return nb::list();
    // Python's sort with a key: stable, and its TypeError for scores that do not compare propagates.
    nb::list ranked, unranked;
    // NaN compares false with everything, which would leave the sort order undefined, so those
    // entries are set aside first.
    for (nb::handle entry : results) {
        nb::object score = entry["score"_n];
        (is_float_nan(score.ptr()) ? unranked : ranked).append(entry);
    }
    const bool descending = !self.attr("scoring"_n).equal("min"_n.handle());
    // Python keeps equal scores in their recorded order even with reverse set.
    ranked.attr("sort"_n)(nb::arg("key") = imports::operator_itemgetter("score"_n.handle()),
                          nb::arg("reverse") = descending);
    ranked.extend(unranked);
    return nb::borrow<nb::list>(pyglue::slice(ranked, nb::none(), k));
}

// None passes; a list subclass is refused, since the check is for the exact type.
nb::object expect_list_result(nb::handle value) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr())) raise_result_type("list", value);
    return nb::borrow(value);
}

nb::object expect_dict_result(nb::handle value) {
    if (!value.is_none() && !PyDict_CheckExact(value.ptr())) raise_result_type("dict", value);
    return nb::borrow(value);
}

// An exact float is returned as it is, anything else is converted.
nb::object float_result(nb::handle value) {
    if (value.is_none() || PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    try {
        return nb::float_(pyglue::to_float(value));
    } catch (nb::python_error& e) {
        // Only a TypeError is replaced by the "Expected float" message; other conversion errors
        // reach the caller unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
    }
    raise_result_type("float", value);
}

// With checked_results, get_results raises TypeError once `results` has been replaced by something
// other than a list or None; without it, whatever is stored is returned.
void define_read_outs(pyglue::class_builder& cls, bool checked_results, bool ranked) {
    if (checked_results)
        cls.def(
            "get_results", {"self"}, [](nb::handle self) { return expect_list_result(self.attr("results"_n)); },
            "The list of result entries itself.");
    else
        cls.def(
            "get_results", {"self"}, [](nb::handle self) { return self.attr("results"_n); },
            "The list of result entries itself.");
    cls.def(
        "get_best_params", {"self"}, [](nb::handle self) { return expect_dict_result(self.attr("best_params"_n)); },
        "The best setting (the stored dict), or None.");
    cls.def(
        "get_best_score", {"self"}, [](nb::handle self) { return float_result(self.attr("best_score"_n)); },
        "The best score as a float, or None.");
    if (ranked)
        cls.def(
            "get_top_k", {"self", {"k", nb::int_(5)}}, [](nb::handle self, nb::int_ k) { return top_k(self, k); },
            "The best k result entries, best first (stable; NaN scores last).");
}

}  // namespace korvane::tuning
