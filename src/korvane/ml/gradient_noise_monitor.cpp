// korvane.ml.gradient_noise_monitor: per-step gradient statistics over a sliding window.
//
// Each update records the step's gradient (a float64 copy, flattened) in a window of the latest
// `window_size` gradients and returns a GradientStats record: the gradient's Euclidean norm, the mean over
// parameters of the window's population variance, and the window's signal-to-noise ratio (the mean over
// parameters of |mean| / (std + 1e-8)), both 0.0 with fewer than two gradients. A gradient whose length
// differs from the window's starts a new window. The variance is always a finite real: a gradient holding
// NaN or an infinity is refused with ValueError before anything is recorded.
#include "korvane/ml/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "model/gradient_snr.hpp"

#include <cmath>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

pyglue::logger logger("korvane.ml.gradient_noise_monitor");

pyglue::record_type gradient_stats;

void clear_state(nb::handle self) {
    self.attr("gradient_window"_n) = nb::list();
    self.attr("total_updates"_n) = nb::int_(0);
    self.attr("_norm_sum"_n) = nb::float_(0.0);
    self.attr("last_step"_n) = nb::none();
    self.attr("last_stats"_n) = nb::none();
}

void monitor_init(nb::handle self, nb::int_ window_size) {
    if (pyglue::less(window_size, nb::int_(1)))
        pyglue::raise(PyExc_ValueError, "window_size must be at least 1, got " + pyglue::str(window_size));
    self.attr("window_size"_n) = window_size;
    clear_state(self);
    logger.info("Initialized GradientNoiseMonitor: window_size=" + pyglue::str(window_size));
}

nb::object monitor_update(nb::handle self, nb::handle gradient, nb::int_ step) {
    nb::object g = imports::np_asarray(gradient, nb::arg("dtype") = "float64").attr("ravel"_n)().attr("copy"_n)();
    if (!pyglue::to_bool(imports::np_isfinite(g).attr("all"_n)()))
        pyglue::raise(PyExc_ValueError, "gradient holds non-finite values");
    double norm = pyglue::to_float(imports::linalg_norm(g));
    nb::list window = nb::borrow<nb::list>(self.attr("gradient_window"_n));
    if (nb::len(window) > 0 && !window[0].attr("shape"_n).equal(g.attr("shape"_n))) window.clear();
    window.append(g);
    Py_ssize_t keep = pyglue::scalar<Py_ssize_t>(self.attr("window_size"_n), "window_size");
    if (static_cast<Py_ssize_t>(nb::len(window)) > keep)
        if (PyList_SetSlice(window.ptr(), 0, static_cast<Py_ssize_t>(nb::len(window)) - keep, nullptr) < 0)
            throw nb::python_error();
    double variance = 0.0, snr = 0.0;
    if (nb::len(window) >= 2) {
        variance = pyglue::to_float(imports::np_mean(imports::np_var(imports::np_stack(window), nb::arg("axis") = 0)));
        snr = model::gradient_snr(window);
    }
    self.attr("total_updates"_n) = pyglue::add(self.attr("total_updates"_n), nb::int_(1));
    self.attr("_norm_sum"_n) = nb::float_(pyglue::to_float(self.attr("_norm_sum"_n)) + norm);
    self.attr("last_step"_n) = step;
    nb::object stats = gradient_stats.make({nb::float_(norm), nb::float_(variance), nb::float_(snr), step});
    self.attr("last_stats"_n) = stats;
    return stats;
}

nb::dict monitor_summary(nb::handle self) {
    nb::dict summary;
    nb::object total = self.attr("total_updates"_n);
    summary["total_updates"] = total;
    if (!pyglue::to_bool(total)) return summary;
    nb::object last = self.attr("last_stats"_n);
    summary["last_step"] = self.attr("last_step"_n);
    summary["mean_gradient_norm"] = pyglue::true_divide(self.attr("_norm_sum"_n), total);
    summary["current_gradient_variance"] = last.attr("gradient_variance"_n);
    summary["current_gradient_snr"] = last.attr("gradient_snr"_n);
    return summary;
}

void define_gradient_stats(nb::module_& m) {
    gradient_stats = pyglue::record_builder(m, "GradientStats")
                         .doc("One step's gradient figures: norm, window variance, window signal-to-noise ratio.")
                         .fields({{"gradient_norm", "float"},
                                  {"gradient_variance", "float"},
                                  {"gradient_snr", "float"},
                                  {"step", "int"}})
                         .finish();
}

void define_monitor(nb::module_& m) {
    pyglue::class_builder cls(m, "GradientNoiseMonitor");
    cls.doc("Gradient statistics over the latest `window_size` gradients (default 10).")
        .def("__init__", {"self", {"window_size", nb::int_(10)}}, monitor_init)
        .def("update", {"self", "gradient", "step"}, monitor_update,
             "Record the step's gradient; returns its GradientStats.")
        .def("get_summary", {"self"}, monitor_summary,
             "{\"total_updates\": 0} before the first update; the latest figures and the mean norm afterwards.")
        .def("reset", {"self"}, [](nb::handle self) { clear_state(self); }, "Forget every gradient.");
    cls.finish();
}

}  // namespace

NB_MODULE(gradient_noise_monitor, m) {
    m.doc() = "Per-step gradient norm, variance and signal-to-noise ratio over a sliding window.";
    m.attr("logger"_n) = logger.object();
    define_gradient_stats(m);
    define_monitor(m);
}
