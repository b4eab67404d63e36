// korvane.ml.shot_budgeter: shots per training batch from training progress and gradient spread.
//
// The count is min_shots before 30% of training, base_shots up to 70%, max_shots after; then it is raised
// or lowered by the spread (population standard deviation, called variance here) of recent gradient norms,
// and finally clamped: max with min_shots first, then min with max_shots, so min_shots > max_shots gives
// max_shots. Products are truncated by int(). Histories are sliced with Python semantics.
//
// Invariants: configuration and histories are public attributes read at every call; gradients are stored
// as their own copy(), so a caller's later in-place change never reaches the history.
#include "korvane/ml/imports.hpp"
#include "native/pairwise.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

pyglue::logger logger("korvane.ml.shot_budgeter");

// The thresholds and multipliers arrive as C++ doubles and are stored as Python floats. The order
// of min_shots, base_shots and max_shots is not checked here; the clamp in shots_for_batch settles
// it at each call.
void allocator_init(nb::handle self, nb::int_ min_shots, nb::int_ max_shots, nb::int_ base_shots,
                    nb::int_ variance_window, double high_threshold, double low_threshold, double high_multiplier,
                    double low_multiplier) {
    self.attr("min_shots"_n) = min_shots;
    self.attr("max_shots"_n) = max_shots;
    self.attr("base_shots"_n) = base_shots;
    self.attr("variance_window"_n) = variance_window;
    self.attr("high_variance_threshold"_n) = nb::float_(high_threshold);
    self.attr("low_variance_threshold"_n) = nb::float_(low_threshold);
    self.attr("high_variance_multiplier"_n) = nb::float_(high_multiplier);
    self.attr("low_variance_multiplier"_n) = nb::float_(low_multiplier);
    self.attr("gradient_history"_n) = nb::list();
    self.attr("shot_history"_n) = nb::list();
    logger.info("Initialized adaptive shot allocator: shots " + pyglue::str(min_shots) + "-" + pyglue::str(max_shots) +
                ", base=" + pyglue::str(base_shots));
}

// The last `k` entries of a list, as seq[-k:].
nb::object last_entries(nb::handle seq, nb::handle k) { return pyglue::slice(seq, pyglue::negative(k), nb::none()); }

// Gives one norm per gradient, in input order. Both the adjustment and the statistics use it, so
// their spreads rest on the same norms.
std::vector<double> norms_of(nb::handle gradients) {
    std::vector<double> norms;
    for (nb::handle g : gradients) norms.push_back(pyglue::to_float(imports::linalg_norm(g)));
    return norms;
}

/// int(base_shots * multiplier), logged as "<level> gradient variance (...) → <direction> shots by <multiplier>x".
nb::int_ scaled_shots(nb::handle base_shots, nb::handle multiplier, double variance, const char* level,
                      const char* direction) {
    // The product goes through a double and loses its fraction: 1000 * 0.75 gives 750, and 333 *
    // 1.5 = 499.5 gives 499.
    nb::int_ adjusted = pyglue::int_of(pyglue::to_float(pyglue::multiply(base_shots, multiplier)));
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug(std::string(level) + " gradient variance (" + pyglue::format_float(variance, ".4f") + ") → " +
                     direction + " shots by " + pyglue::str(multiplier) + "x");
    return adjusted;
}

// Turns the gradients into norms and compares their spread with the two thresholds. The result is
// not clamped, so shots_for_batch must still apply the limits.
nb::object adjust_for_variance(nb::handle self, nb::int_ base_shots, nb::list gradients) {
    // A single norm has a spread of 0, which would fall under a positive low threshold and cut the
    // shots for lack of data; with fewer than two gradients the count is therefore returned
    // unscaled.
    if (nb::len(gradients) < 2) return base_shots;
    std::vector<double> norms = norms_of(gradients);
    // The root puts the spread in the same unit as the norms. Norms 1.0 and 1.4 have mean 1.2 and
    // variance 0.04, so the value compared is 0.2; with the default thresholds that is high, and
    // 1000 shots become 1500.
    double variance = std::sqrt(native::pairwise_variance(norms));
    // Both comparisons are strict, so a spread equal to a threshold leaves the count alone. A NaN
    // spread fails both tests and also returns the count unscaled.
    if (variance > pyglue::to_float(self.attr("high_variance_threshold"_n)))
        return scaled_shots(base_shots, self.attr("high_variance_multiplier"_n), variance, "High", "increasing");
    if (variance < pyglue::to_float(self.attr("low_variance_threshold"_n)))
        return scaled_shots(base_shots, self.attr("low_variance_multiplier"_n), variance, "Low", "decreasing");
    return base_shots;
}

// Picks a count from training progress, scales it by gradient spread, clamps it and records the
// final value. Scaling comes before the clamp so that a multiplier cannot push the count past the
// limits.
nb::object shots_for_batch(nb::handle self, nb::int_ epoch, nb::int_ total_epochs,
                           std::optional<nb::list> recent_gradients) {
    // A total below 1 is replaced by 1, which avoids dividing by zero: epoch 0 of 0 gives progress
    // 0.0 and min_shots, while epoch 5 of 0 gives 5.0 and max_shots.
    nb::object divisor = pyglue::less(total_epochs, nb::int_(1)) ? nb::object(nb::int_(1)) : nb::object(total_epochs);
    double progress = pyglue::to_float(pyglue::true_divide(epoch, divisor));
    // Each bound belongs to the later phase: epoch 3 of 10 already gets base_shots and epoch 7 of
    // 10 gets max_shots.
    nb::object count = progress < 0.3   ? self.attr("min_shots"_n)
                       : progress < 0.7 ? self.attr("base_shots"_n)
                                        : self.attr("max_shots"_n);
    nb::object history = self.attr("gradient_history"_n);
    // Gradients passed by the caller take precedence over the stored history and are not added to
    // it. A passed list of one entry does not fall back to the history; it leaves the count
    // unscaled. The stored history is used only from three entries on, and then only its last
    // variance_window entries.
    if (recent_gradients && nb::len(*recent_gradients) > 0)
        count = self.attr("_adjust_for_variance"_n)(count, *recent_gradients);
    else if (nb::len(history) >= 3)
        count = self.attr("_adjust_for_variance"_n)(count, last_entries(history, self.attr("variance_window"_n)));
    // With the defaults, a high spread late in training gives 2000 * 1.5 = 3000, cut back to 2000,
    // and a low spread early gives 500 * 0.75 = 375, lifted to 500.
    nb::object low = self.attr("min_shots"_n), high = self.attr("max_shots"_n);
    if (pyglue::less(count, low)) count = low;
    if (pyglue::greater(count, high)) count = high;
    nb::object shots = pyglue::to_int_object(count, "shots");
    // The clamped count is what gets recorded, one entry per completed call, so the statistics
    // describe the shots actually returned.
    self.attr("shot_history"_n).attr("append"_n)(shots);
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Shot allocation: epoch " + pyglue::str(epoch) + "/" + pyglue::str(total_epochs) +
                     " (progress=" + pyglue::format_float(progress, ".2%") + ") → " + pyglue::str(shots) + " shots");
    return shots;
}

void update_gradient_history(nb::handle self, nb::handle gradient) {
    nb::object copy = gradient.attr("copy"_n)();
    nb::object history = self.attr("gradient_history"_n);
    history.attr("append"_n)(copy);
    nb::object window = self.attr("variance_window"_n);
    // Trimming waits until the list exceeds twice the window, then keeps one window, so most
    // appends need no slice. With a window of 5 the list grows to 10 and the 11th gradient cuts it
    // to the latest 5. The attribute is then bound to a new list, so a reference taken earlier no
    // longer follows the history.
    if (pyglue::greater(nb::int_(nb::len(history)), pyglue::multiply(nb::int_(2), window)))
        self.attr("gradient_history"_n) = last_entries(history, window);
}

// The shot and gradient figures appear only when their history has entries, so callers must expect
// those keys to be absent after construction or a reset.
nb::dict allocator_statistics(nb::handle self) {
    nb::dict stats;
    stats["min_shots"] = self.attr("min_shots"_n);
    stats["max_shots"] = self.attr("max_shots"_n);
    stats["base_shots"] = self.attr("base_shots"_n);
    nb::list shots = nb::borrow<nb::list>(self.attr("shot_history"_n));
    stats["total_allocations"] = nb::int_(nb::len(shots));
    if (nb::len(shots) > 0) {
        stats["average_shots"] = imports::np_mean(shots);
        stats["current_shots"] = shots[nb::len(shots) - 1];
        stats["shot_range"] = nb::make_tuple(imports::builtins_min(shots), imports::builtins_max(shots));
    }
    nb::object history = self.attr("gradient_history"_n);
    // These figures cover the whole stored history, which can be longer than the window used for
    // adjusting shots. The value under gradient_variance is a standard deviation, the same measure
    // that is compared with the thresholds.
    if (nb::len(history) > 0) {
        nb::list norms;
        for (double n : norms_of(history)) norms.append(nb::float_(n));
        stats["gradient_variance"] = imports::np_std(norms);
        stats["gradient_mean_norm"] = imports::np_mean(norms);
    }
    return stats;
}

// Both lists are emptied in place, so existing references to them see the change. The
// configuration is kept.
void allocator_reset(nb::handle self) {
    self.attr("gradient_history"_n).attr("clear"_n)();
    self.attr("shot_history"_n).attr("clear"_n)();
}

// The argument lists give the Python names and defaults, and their order must match the parameters
// of the bound C++ functions: high_variance_threshold, for example, arrives as high_threshold.
void define_allocator(nb::module_& m) {
    pyglue::class_builder cls(m, "AdaptiveShotAllocator");
    cls.doc(
           "Shots per batch: min_shots early, base_shots in the middle and max_shots late in training, raised by\n"
           "high_variance_multiplier when the spread of recent gradient norms is above high_variance_threshold\n"
           "and lowered by low_variance_multiplier when it is below low_variance_threshold, then clamped.")
        .def("__init__",
             {"self",
              {"min_shots", nb::int_(500)},
              {"max_shots", nb::int_(2000)},
              {"base_shots", nb::int_(1000)},
              {"variance_window", nb::int_(5)},
              {"high_variance_threshold", nb::float_(0.1)},
              {"low_variance_threshold", nb::float_(0.01)},
              {"high_variance_multiplier", nb::float_(1.5)},
              {"low_variance_multiplier", nb::float_(0.75)}},
             allocator_init)
        .def("get_shots_for_batch", {"self", "epoch", "total_epochs", {"recent_gradients", nb::none()}},
             shots_for_batch, "The shot count for a batch of the given epoch.")
        .def("update_gradient_history", {"self", "gradient"}, update_gradient_history,
             "Record a copy of the latest gradient.")
        .def("get_statistics", {"self"}, allocator_statistics, "Configuration, allocations and gradient figures.")
        .def("reset", {"self"}, allocator_reset, "Empty both histories.")
        .def("_adjust_for_variance", {"self", "base_shots", "gradients"}, adjust_for_variance,
             "base_shots scaled by the spread of the gradients' norms (not clamped).");
    cls.finish();
}

}  // namespace

NB_MODULE(shot_budgeter, m) {
    m.doc() = "Adaptive shot allocation per training batch.";
    m.attr("logger"_n) = logger.object();
    define_allocator(m);
}
