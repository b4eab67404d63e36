// korvane.ml.schedulers: learning-rate schedulers behind one abstract contract, and their factory.
//
// Invariants:
// - Every setting is an ordinary instance attribute, read again at each step, so a user's assignment takes
//   effect (with Python's own errors for unsuitable values).
// - Rates are computed with Python's number protocol in the documented evaluation order, so results are the
//   same doubles Python gives and division by zero, overflow of a power and floor division behave as in Python.
// - A step without a position advances `step_count` before anything is computed: a failing step leaves the
//   counter advanced and `current_lr` unchanged.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;

namespace {

pyglue::logger logger("korvane.ml.schedulers");
pyglue::module_ref this_module;
pyglue::kept<> abc_meta;
pyglue::kept<> lr_scheduler;
pyglue::kept<> math_floor;

struct names_t {
    pyglue::name initial_lr{"initial_lr"}, verbose{"verbose"}, current_lr{"current_lr"}, step_count{"step_count"};
    pyglue::name step_size{"step_size"}, gamma{"gamma"}, t_max{"T_max"}, eta_min{"eta_min"};
    pyglue::name target_lr{"target_lr"}, warmup_steps{"warmup_steps"}, base_scheduler{"base_scheduler"};
    pyglue::name base_lr{"base_lr"}, max_lr{"max_lr"}, mode{"mode"};
    pyglue::name total_steps{"total_steps"}, pct_start{"pct_start"}, div_factor{"div_factor"};
    pyglue::name final_div_factor{"final_div_factor"}, step_size_up{"step_size_up"};
    pyglue::name step_size_down{"step_size_down"}, factor{"factor"}, patience{"patience"};
    pyglue::name threshold{"threshold"}, min_lr{"min_lr"}, best_metric{"best_metric"};
    pyglue::name num_bad_epochs{"num_bad_epochs"}, step{"step"};
};
const names_t names;

// Python arithmetic on number objects.
nb::object sub(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object floor_div(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
nb::object power(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}
bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The position of a position-driven step: the one given, or the counter, which then advances.
nb::object position_of(nb::handle self, const std::optional<nb::int_>& given) {
    if (given) return *given;
    nb::object count = self.attr(names.step_count);
    self.attr(names.step_count) = pyglue::add(count, nb::int_(1));
    return count;
}

// "<word> <position>: LR <old:.6f> -> <new:.6f>"
std::string change_line(const char* word, nb::handle position, nb::handle old_lr, nb::handle new_lr) {
    return std::string(word) + " " + pyglue::str(position) + ": LR " + pyglue::format(old_lr, ".6f") + " -> " +
           pyglue::format(new_lr, ".6f");
}

// Stores and returns the new rate after the change line of a schedule whose change test is |new - old| > 1e-8.
nb::object finish_close(nb::handle self, const char* word, nb::handle position, nb::object new_lr, int level) {
    nb::object old_lr = self.attr(names.current_lr);
    if (std::fabs(as_double(new_lr) - as_double(old_lr)) > 1e-8 && truth(self.attr(names.verbose)))
        logger.log(level, change_line(word, position, old_lr, new_lr));
    self.attr(names.current_lr) = new_lr;
    return self.attr(names.current_lr);
}

// ------------------------------------------------------------------ LRScheduler

void base_init(nb::handle self, double initial_lr, bool verbose) {
    self.attr(names.initial_lr) = nb::float_(initial_lr);
    self.attr(names.verbose) = nb::bool_(verbose);
    self.attr(names.current_lr) = self.attr(names.initial_lr);
    self.attr(names.step_count) = nb::int_(0);
}

void reset(nb::handle self) {
    self.attr(names.current_lr) = self.attr(names.initial_lr);
    self.attr(names.step_count) = nb::int_(0);
}

void define_lr_scheduler(nb::module_& m) {
    pyglue::class_builder cls(m, "LRScheduler");
    cls.doc("Base of the learning-rate schedulers: the start rate, the rate in force, a counter of steps taken\n"
            "without an explicit position and a verbosity flag. `step` is abstract.")
        .def("__init__", {"self", "initial_lr", {"verbose", nb::bool_(false)}}, base_init)
        .def("step", {"self", {"epoch", nb::none()}},
             [](nb::handle, std::optional<nb::int_>) {},
             "Compute, store and return the rate for `epoch` (the counter when omitted).", pyglue::abstract)
        .def("reset", {"self"}, reset, "Return `current_lr` to `initial_lr` and `step_count` to 0.")
        .def("get_lr", {"self"}, [](nb::handle self) { return self.attr(names.current_lr); },
             "The rate in force.");
    lr_scheduler = cls.finish({}, abc_meta.handle());
}

nb::object subclass(pyglue::class_builder& cls) { return cls.finish({lr_scheduler.handle()}, abc_meta.handle()); }

// ------------------------------------------------------------------ StepLR, ExponentialLR

void step_lr_init(nb::handle self, double initial_lr, nb::int_ step_size, double gamma, bool verbose) {
    base_init(self, initial_lr, verbose);
    self.attr(names.step_size) = step_size;
    self.attr(names.gamma) = nb::float_(gamma);
    logger.info("Initialized StepLR: initial_lr=" + pyglue::str(self.attr(names.initial_lr)) + ", step_size=" +
                pyglue::str(self.attr(names.step_size)) + ", gamma=" + pyglue::str(self.attr(names.gamma)));
}

// Exact-inequality change test, info level.
nb::object finish_exact(nb::handle self, nb::handle position, nb::object new_lr) {
    nb::object old_lr = self.attr(names.current_lr);
    if (as_double(new_lr) != as_double(old_lr) && truth(self.attr(names.verbose)))
        logger.info(change_line("Epoch", position, old_lr, new_lr));
    self.attr(names.current_lr) = new_lr;
    return self.attr(names.current_lr);
}

nb::object step_lr_step(nb::handle self, std::optional<nb::int_> epoch) {
    nb::object e = position_of(self, epoch);
    nb::object decay_steps = floor_div(e, self.attr(names.step_size));
    nb::object new_lr = mul(self.attr(names.initial_lr), power(self.attr(names.gamma), decay_steps));
    return finish_exact(self, e, new_lr);
}

void exponential_init(nb::handle self, double initial_lr, double gamma, bool verbose) {
    base_init(self, initial_lr, verbose);
    self.attr(names.gamma) = nb::float_(gamma);
    logger.info("Initialized ExponentialLR: initial_lr=" + pyglue::str(self.attr(names.initial_lr)) + ", gamma=" +
                pyglue::str(self.attr(names.gamma)));
}

nb::object exponential_step(nb::handle self, std::optional<nb::int_> epoch) {
    nb::object e = position_of(self, epoch);
    nb::object new_lr = mul(self.attr(names.initial_lr), power(self.attr(names.gamma), e));
    return finish_exact(self, e, new_lr);
}

void define_decay(nb::module_& m) {
    pyglue::class_builder step(m, "StepLR");
    step.doc("Multiply the start rate by `gamma` once every `step_size` epochs.")
        .def("__init__",
             {"self", "initial_lr", "step_size", {"gamma", nb::float_(0.1)}, {"verbose", nb::bool_(false)}},
             step_lr_init)
        .def("step", {"self", {"epoch", nb::none()}}, step_lr_step,
             "initial_lr * gamma ** (epoch // step_size) for `epoch` (the counter when omitted).");
    subclass(step);

    pyglue::class_builder expo(m, "ExponentialLR");
    expo.doc("Multiply the start rate by `gamma` every epoch.")
        .def("__init__", {"self", "initial_lr", {"gamma", nb::float_(0.95)}, {"verbose", nb::bool_(false)}},
             exponential_init)
        .def("step", {"self", {"epoch", nb::none()}}, exponential_step,
             "initial_lr * gamma ** epoch for `epoch` (the counter when omitted).");
    subclass(expo);
}

// ------------------------------------------------------------------ CosineAnnealingLR

void cosine_init(nb::handle self, double initial_lr, nb::int_ t_max, double eta_min, bool verbose) {
    base_init(self, initial_lr, verbose);
    self.attr(names.t_max) = t_max;
    self.attr(names.eta_min) = nb::float_(eta_min);
    logger.info("Initialized CosineAnnealingLR: initial_lr=" + pyglue::str(self.attr(names.initial_lr)) +
                ", T_max=" + pyglue::str(self.attr(names.t_max)) + ", eta_min=" +
                pyglue::str(self.attr(names.eta_min)));
}

nb::object cosine_step(nb::handle self, std::optional<nb::int_> epoch) {
    nb::object e = position_of(self, epoch);
    nb::object eta_min = self.attr(names.eta_min);
    nb::object d = sub(self.attr(names.initial_lr), eta_min);
    nb::object a = div(mul(nb::float_(M_PI), e), self.attr(names.t_max));
    nb::object w = pyglue::add(nb::int_(1), nb::float_(std::cos(as_double(a))));
    nb::object p = div(mul(d, w), nb::int_(2));
    return finish_close(self, "Epoch", e, pyglue::add(eta_min, p), pyglue::logger::INFO);
}

void define_cosine(nb::module_& m) {
    pyglue::class_builder cls(m, "CosineAnnealingLR");
    cls.doc("Cosine wave from `initial_lr` down to `eta_min` over `T_max` epochs, repeating every 2 * T_max.")
        .def("__init__",
             {"self", "initial_lr", "T_max", {"eta_min", nb::int_(0)}, {"verbose", nb::bool_(false)}},
             cosine_init)
        .def("step", {"self", {"epoch", nb::none()}}, cosine_step,
             "eta_min + (initial_lr - eta_min) * (1 + cos(pi * epoch / T_max)) / 2.");
    subclass(cls);
}

// ------------------------------------------------------------------ CyclicLR

void cyclic_init(nb::handle self, double base_lr, double max_lr, nb::int_ step_size, nb::str mode, double gamma,
                 bool verbose) {
    base_init(self, base_lr, verbose);
    self.attr(names.base_lr) = nb::float_(base_lr);
    self.attr(names.max_lr) = nb::float_(max_lr);
    self.attr(names.step_size) = step_size;
    self.attr(names.mode) = mode;
    self.attr(names.gamma) = nb::float_(gamma);
    logger.info("Initialized CyclicLR: base_lr=" + pyglue::str(self.attr(names.base_lr)) + ", max_lr=" +
                pyglue::str(self.attr(names.max_lr)) + ", step_size=" + pyglue::str(self.attr(names.step_size)) +
                ", mode=" + pyglue::str(self.attr(names.mode)));
}

nb::object cyclic_step(nb::handle self, std::optional<nb::int_> iteration) {
    nb::object it = position_of(self, iteration);
    nb::object step_size = self.attr(names.step_size);
    nb::object q = div(it, mul(nb::int_(2), step_size));
    nb::object cycle = math_floor(pyglue::add(nb::int_(1), q));
    nb::object x = pyglue::checked(
        PyNumber_Absolute(pyglue::add(sub(div(it, step_size), mul(nb::int_(2), cycle)), nb::int_(1)).ptr()));
    nb::object mode = self.attr(names.mode);
    nb::object scale;
    if (mode.equal(nb::str("triangular")))
        scale = nb::float_(1.0);
    else if (mode.equal(nb::str("triangular2")))
        scale = div(nb::int_(1), power(nb::int_(2), sub(cycle, nb::int_(1))));
    else if (mode.equal(nb::str("exp_range")))
        scale = power(self.attr(names.gamma), it);
    else
        pyglue::raise(PyExc_ValueError, "Unsupported mode: " + pyglue::str(mode));
    nb::object one_minus = sub(nb::int_(1), x);
    nb::object mfac = less(nb::int_(0), one_minus) ? one_minus : nb::object(nb::int_(0));
    nb::object base = self.attr(names.base_lr);
    nb::object new_lr = pyglue::add(base, mul(mul(sub(self.attr(names.max_lr), base), mfac), scale));
    return finish_close(self, "Iteration", it, new_lr, pyglue::logger::DEBUG);
}

void define_cyclic(nb::module_& m) {
    pyglue::class_builder cls(m, "CyclicLR");
    cls.doc("Triangular cycles between `base_lr` and `max_lr`, each 2 * step_size iterations long.")
        .def("__init__",
             {"self", "base_lr", "max_lr", "step_size", {"mode", nb::str("triangular")}, {"gamma", nb::float_(1.0)},
              {"verbose", nb::bool_(false)}},
             cyclic_init)
        .def("step", {"self", {"iteration", nb::none()}}, cyclic_step,
             "The cyclic rate for `iteration` (the counter when omitted); ValueError for an unknown mode.");
    subclass(cls);
}

// ------------------------------------------------------------------ OneCycleLR

void one_cycle_init(nb::handle self, double max_lr, nb::int_ total_steps, double pct_start, double div_factor,
                    double final_div_factor, bool verbose) {
    base_init(self, max_lr / div_factor, verbose);  // a zero div_factor gives an infinite start rate
    self.attr(names.max_lr) = nb::float_(max_lr);
    self.attr(names.total_steps) = total_steps;
    self.attr(names.pct_start) = nb::float_(pct_start);
    self.attr(names.div_factor) = nb::float_(div_factor);
    self.attr(names.final_div_factor) = nb::float_(final_div_factor);
    self.attr(names.step_size_up) = nb::int_(mul(total_steps, self.attr(names.pct_start)));
    self.attr(names.step_size_down) = sub(total_steps, self.attr(names.step_size_up));
    logger.info("Initialized OneCycleLR: max_lr=" + pyglue::str(self.attr(names.max_lr)) + ", total_steps=" +
                pyglue::str(self.attr(names.total_steps)) + ", pct_start=" +
                pyglue::str(self.attr(names.pct_start)));
}

nb::object one_cycle_step(nb::handle self, std::optional<nb::int_> iteration) {
    nb::object it = position_of(self, iteration);
    nb::object up = self.attr(names.step_size_up);
    nb::object max_lr = self.attr(names.max_lr);
    nb::object new_lr;
    if (less(it, up)) {
        nb::object initial = self.attr(names.initial_lr);
        new_lr = pyglue::add(initial, mul(div(it, up), sub(max_lr, initial)));
    } else {
        nb::object pct = div(sub(it, up), self.attr(names.step_size_down));
        nb::object final_lr = div(max_lr, self.attr(names.final_div_factor));
        new_lr = sub(max_lr, mul(pct, sub(max_lr, final_lr)));
    }
    return finish_close(self, "Iteration", it, new_lr, pyglue::logger::DEBUG);
}

void define_one_cycle(nb::module_& m) {
    pyglue::class_builder cls(m, "OneCycleLR");
    cls.doc("One linear rise from max_lr / div_factor to `max_lr` over int(total_steps * pct_start) iterations,\n"
            "then one linear fall to max_lr / final_div_factor at `total_steps`. Stepping past `total_steps` is\n"
            "the caller's error: the falling line goes on below the final rate and below zero.")
        .def("__init__",
             {"self", "max_lr", "total_steps", {"pct_start", nb::float_(0.3)}, {"div_factor", nb::int_(25)},
              {"final_div_factor", nb::int_(10000)}, {"verbose", nb::bool_(false)}},
             one_cycle_init)
        .def("step", {"self", {"iteration", nb::none()}}, one_cycle_step,
             "The one-cycle rate for `iteration` (the counter when omitted).");
    subclass(cls);
}

// ------------------------------------------------------------------ ReduceLROnPlateau

void plateau_init(nb::handle self, double initial_lr, nb::str mode, double factor, nb::int_ patience,
                  double threshold, double min_lr, bool verbose) {
    base_init(self, initial_lr, verbose);
    if (!mode.equal(nb::str("min")) && !mode.equal(nb::str("max")))
        pyglue::raise(PyExc_ValueError, "mode must be 'min' or 'max', got " + pyglue::str(mode));
    self.attr(names.mode) = mode;
    self.attr(names.factor) = nb::float_(factor);
    self.attr(names.patience) = patience;
    self.attr(names.threshold) = nb::float_(threshold);
    self.attr(names.min_lr) = nb::float_(min_lr);
    self.attr(names.best_metric) = nb::none();
    self.attr(names.num_bad_epochs) = nb::int_(0);
    logger.info("Initialized ReduceLROnPlateau: initial_lr=" + pyglue::str(self.attr(names.initial_lr)) +
                ", mode=" + pyglue::str(self.attr(names.mode)) + ", factor=" +
                pyglue::str(self.attr(names.factor)) + ", patience=" + pyglue::str(self.attr(names.patience)));
}

nb::object plateau_step(nb::handle self, double metric_value) {
    nb::object metric = nb::float_(metric_value);
    nb::object best = self.attr(names.best_metric);
    if (best.is_none()) {
        self.attr(names.best_metric) = metric;
        return self.attr(names.current_lr);
    }
    nb::object threshold = self.attr(names.threshold);
    bool improved = self.attr(names.mode).equal(nb::str("min")) ? less(metric, sub(best, threshold))
                                                                 : less(pyglue::add(best, threshold), metric);
    if (improved) {
        self.attr(names.best_metric) = metric;
        self.attr(names.num_bad_epochs) = nb::int_(0);
    } else {
        self.attr(names.num_bad_epochs) = pyglue::add(self.attr(names.num_bad_epochs), nb::int_(1));
    }
    if (!less(self.attr(names.num_bad_epochs), self.attr(names.patience))) {
        nb::object old_lr = self.attr(names.current_lr);
        nb::object candidate = mul(old_lr, self.attr(names.factor));
        nb::object min_lr = self.attr(names.min_lr);
        if (less(candidate, min_lr)) candidate = min_lr;
        if (!candidate.equal(old_lr)) {
            if (truth(self.attr(names.verbose)))
                logger.info("Metric plateau detected. Reducing LR: " + pyglue::format(old_lr, ".6f") + " -> " +
                            pyglue::format(candidate, ".6f"));
            self.attr(names.current_lr) = candidate;
            self.attr(names.num_bad_epochs) = nb::int_(0);
        }
    }
    return self.attr(names.current_lr);
}

void define_plateau(nb::module_& m) {
    pyglue::class_builder cls(m, "ReduceLROnPlateau");
    cls.doc("Cut the rate by `factor` (not below `min_lr`) once `patience` steps in a row bring no improvement\n"
            "of the metric by more than `threshold`. The first metric only sets the best value.")
        .def("__init__",
             {"self", "initial_lr", {"mode", nb::str("min")}, {"factor", nb::float_(0.1)},
              {"patience", nb::int_(10)}, {"threshold", nb::float_(1e-4)}, {"min_lr", nb::float_(1e-7)},
              {"verbose", nb::bool_(false)}},
             plateau_init)
        .def("step", {"self", "metric"}, plateau_step, "Take a metric value and return the rate in force.");
    subclass(cls);
}

// ------------------------------------------------------------------ WarmupScheduler

void warmup_init(nb::handle self, double target_lr, nb::int_ warmup_steps, nb::handle base_scheduler,
                 bool verbose) {
    base_init(self, 0.0, verbose);
    self.attr(names.target_lr) = nb::float_(target_lr);
    self.attr(names.warmup_steps) = warmup_steps;
    self.attr(names.base_scheduler) = base_scheduler;
    logger.info("Initialized WarmupScheduler: target_lr=" + pyglue::str(self.attr(names.target_lr)) +
                ", warmup_steps=" + pyglue::str(self.attr(names.warmup_steps)));
}

nb::object warmup_step(nb::handle self, std::optional<nb::int_> step) {
    nb::object pos = position_of(self, step);
    nb::object warmup_steps = self.attr(names.warmup_steps);
    nb::object new_lr;
    if (less(pos, warmup_steps)) {
        new_lr = div(mul(self.attr(names.target_lr), pyglue::add(pos, nb::int_(1))), warmup_steps);
    } else {
        nb::object base = self.attr(names.base_scheduler);
        new_lr = base.is_none() ? self.attr(names.target_lr)
                                : base.attr(names.step)(sub(pos, warmup_steps));
    }
    return finish_close(self, "Step", pos, new_lr, pyglue::logger::DEBUG);
}

void define_warmup(nb::module_& m) {
    pyglue::class_builder cls(m, "WarmupScheduler");
    cls.doc("Linear warm-up from target_lr / warmup_steps to `target_lr` over `warmup_steps` steps, then the\n"
            "base scheduler's rate for the position counted from the end of the warm-up (or `target_lr`).")
        .def("__init__",
             {"self", "target_lr", "warmup_steps", {"base_scheduler", nb::none()}, {"verbose", nb::bool_(false)}},
             warmup_init)
        .def("step", {"self", {"step", nb::none()}}, warmup_step,
             "The warm-up rate for `step` (the counter when omitted).");
    subclass(cls);
}

// ------------------------------------------------------------------ create_scheduler

struct factory_entry {
    const char* key;
    const char* cls;
    const char* rate_keyword;
};
constexpr factory_entry factory_table[] = {
    {"step", "StepLR", "initial_lr"},       {"exponential", "ExponentialLR", "initial_lr"},
    {"cosine", "CosineAnnealingLR", "initial_lr"}, {"cyclic", "CyclicLR", "base_lr"},
    {"onecycle", "OneCycleLR", "max_lr"},   {"plateau", "ReduceLROnPlateau", "initial_lr"},
    {"warmup", "WarmupScheduler", "target_lr"},
};

nb::object create_scheduler(nb::str scheduler_type, double initial_lr, nb::dict kwargs) {
    for (const factory_entry& e : factory_table) {
        if (!scheduler_type.equal(nb::str(e.key))) continue;
        // The call's own keywords: the rate first under its keyword (kwargs can never hold "initial_lr", the
        // factory's own parameter), then the caller's; for the three special keys the rate then wins.
        nb::dict call_kwargs;
        call_kwargs[e.rate_keyword] = nb::float_(initial_lr);
        for (auto [k, v] : kwargs) call_kwargs[k] = v;
        call_kwargs[e.rate_keyword] = nb::float_(initial_lr);
        nb::object cls = this_module.attr(e.cls);
        return pyglue::checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), call_kwargs.ptr()));
    }
    std::string keys = "[";
    for (const factory_entry& e : factory_table) keys += std::string(keys.size() > 1 ? ", '" : "'") + e.key + "'";
    pyglue::raise(PyExc_ValueError,
                  "Unsupported scheduler type: " + pyglue::str(scheduler_type) + ". Supported: " + keys + "]");
}

void define_create_scheduler(nb::module_& m) {
    pyglue::def(m, "create_scheduler", {"scheduler_type", "initial_lr", "**kwargs"}, create_scheduler,
                "Build the scheduler of `scheduler_type` with `initial_lr` as its rate (base_lr, max_lr or\n"
                "target_lr for \"cyclic\", \"onecycle\" and \"warmup\") and `kwargs` for its constructor.");
}

}  // namespace

NB_MODULE(schedulers, m) {
    m.doc() = "Learning-rate schedulers for a training loop, and their factory.";
    this_module.bind(m);
    abc_meta = pyglue::import("abc").attr("ABCMeta");
    math_floor = pyglue::import("math").attr("floor");
    m.attr("logger") = logger.object();
    define_lr_scheduler(m);
    define_decay(m);
    define_cosine(m);
    define_cyclic(m);
    define_one_cycle(m);
    define_plateau(m);
    define_warmup(m);
    define_create_scheduler(m);
}
