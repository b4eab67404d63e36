// korvane.ml.tuning.optuna_bridge: hyperparameter search through Optuna studies. `OptunaConfig` holds the
// settings; `OptunaTuner` builds the sampler, the pruner and the study, runs trials, reads results back and
// draws Optuna's plots.
//
// Invariants:
// - optuna is imported by every construction (importlib.import_module, only ImportError caught), never at
//   load; each plot imports its function from optuna.visualization at the call (plotly surfaces there).
//   Every construction with Optuna present sets Optuna's process-wide verbosity to WARNING.
// - `config` is the caller's record itself, read at each use; internal steps go through the instance
//   (`self._create_study`, `self._create_sampler`, `self._create_pruner`).
// - No C++ state is held across `study.optimize`: with n_jobs > 1 Optuna calls the objective and callbacks
//   from its own threads, and this module touches Python objects only on the calling thread, with the GIL.
// - Study creation and optimization log a failure and re-raise the original exception object; plots log
//   and swallow. Logged exception texts are masked (pyglue::masked_text); `storage` is never logged.
#include "pyglue/library_front.hpp"
#include "pyglue/pyglue.hpp"

#include <iterator>
#include <optional>
#include <string>

namespace nb = nanobind;

namespace {

pyglue::logger logger("korvane.ml.tuning.optuna_bridge");
pyglue::module_ref this_module;  // OptunaConfig, read when a tuner is made without a record

struct config_names_t {
    pyglue::name study_name{"study_name"}, direction{"direction"}, n_trials{"n_trials"}, timeout{"timeout"},
        n_jobs{"n_jobs"}, sampler{"sampler"}, pruner{"pruner"}, load_if_exists{"load_if_exists"},
        storage{"storage"}, sampler_kwargs{"sampler_kwargs"}, pruner_kwargs{"pruner_kwargs"};
};
const config_names_t cfg;

struct tuner_names_t {
    pyglue::name config{"config"}, optuna{"optuna"}, optuna_available{"optuna_available"}, study{"study"},
        create_study{"_create_study"}, create_sampler{"_create_sampler"}, create_pruner{"_create_pruner"},
        samplers{"samplers"}, pruners{"pruners"}, best_trial{"best_trial"}, best_params{"best_params"},
        best_value{"best_value"}, trials{"trials"}, params{"params"}, value{"value"}, optimize{"optimize"};
};
const tuner_names_t tn;

pyglue::kept<> dict_type;


std::string text(nb::handle v) { return pyglue::str(v); }

bool equals(nb::handle a, const char* b) {
    const int r = PyObject_RichCompareBool(a.ptr(), nb::str(b).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool has_study(nb::handle self) {
    return pyglue::to_bool(self.attr(tn.optuna_available)) && !self.attr(tn.study).is_none();
}

// ---------------------------------------------------------------- OptunaConfig

void define_config(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::record_builder(m, "OptunaConfig")
        .doc("Settings of an OptunaTuner: the study's name and direction ('minimize' or 'maximize'), the trial "
             "count, time limit (seconds) and parallel jobs of an optimization run, the sampler ('TPE', 'CMA-ES', "
             "'Grid', 'Random') and pruner (an optuna.pruners class name) with their keyword arguments, and the "
             "study storage (a database URL, None in memory) with load_if_exists to continue a stored study. "
             "Values are stored unchecked.")
        .fields({{"study_name", "str", nb::str("davovad_ad_study")},
                 {"direction", "str", nb::str("minimize")},
                 {"n_trials", "int", nb::int_(100)},
                 {"timeout", "Optional[int]", none},
                 {"n_jobs", "int", nb::int_(1)},
                 {"sampler", "str", nb::str("TPE")},
                 {"pruner", "str", nb::str("MedianPruner")},
                 {"load_if_exists", "bool", nb::bool_(false)},
                 {"storage", "Optional[str]", none},
                 pyglue::field::factory("sampler_kwargs", "Dict[str, Any]", dict_type.get()),
                 pyglue::field::factory("pruner_kwargs", "Dict[str, Any]", dict_type.get())})
        .finish();
}

// ------------------------------------------------------------ construction, study

void tuner_init(nb::handle self, nb::handle given) {
    nb::object config = pyglue::to_bool(given) ? nb::borrow(given) : this_module.attr("OptunaConfig")();
    self.attr(tn.config) = config;
    nb::object optuna = pyglue::import_if_available("optuna");
    if (!optuna.is_valid()) {
        logger.warning("Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna.");
        self.attr(tn.optuna) = nb::none();
        self.attr(tn.optuna_available) = nb::bool_(false);
        self.attr(tn.study) = nb::none();
        return;
    }
    self.attr(tn.optuna) = optuna;
    self.attr(tn.optuna_available) = nb::bool_(true);
    nb::object logging = optuna.attr("logging");
    logging.attr("set_verbosity")(logging.attr("WARNING"));
    self.attr(tn.study) = nb::none();
    self.attr(tn.create_study)();
    logger.info("OptunaTuner initialized: study='" + text(config.attr(cfg.study_name)) +
                "', direction=" + text(config.attr(cfg.direction)));
}

void create_study(nb::handle self) {
    if (!pyglue::to_bool(self.attr(tn.optuna_available))) return;
    try {
        nb::object sampler = self.attr(tn.create_sampler)();
        nb::object pruner = self.attr(tn.create_pruner)();
        nb::object config = self.attr(tn.config);
        nb::object study = self.attr(tn.optuna).attr("create_study")(
            nb::arg("study_name") = config.attr(cfg.study_name), nb::arg("direction") = config.attr(cfg.direction),
            nb::arg("sampler") = sampler, nb::arg("pruner") = pruner, nb::arg("storage") = config.attr(cfg.storage),
            nb::arg("load_if_exists") = config.attr(cfg.load_if_exists));
        self.attr(tn.study) = study;
        logger.info("Created Optuna study: " + text(config.attr(cfg.study_name)));
    } catch (nb::python_error& e) {
        logger.error("Failed to create study: " + pyglue::caught_exception_text(e));
        throw;  // the original exception object, with its traceback
    }
}

/// cls(**kwargs) with the call statement's rules: a dict as it is, another mapping copied into one, anything
/// else the TypeError "<cls>() argument after ** must be a mapping, not <type>".
nb::object call_with_keywords(nb::handle cls, nb::handle kwargs) {
    nb::object keywords = nb::borrow(kwargs);
    if (!PyDict_Check(kwargs.ptr())) {
        if (!PyMapping_Check(kwargs.ptr()) || PySequence_Check(kwargs.ptr()))
            pyglue::raise(PyExc_TypeError, text(cls.attr("__qualname__")) + "() argument after ** must be a mapping, not " +
                                               std::string(Py_TYPE(kwargs.ptr())->tp_name));
        keywords = dict_type(kwargs);
    }
    return pyglue::checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

struct choice {
    const char* name;       // the configured name
    const char* cls;        // the class built for it
    bool uses_keywords;     // whether the keyword dict is handed on
};

constexpr choice sampler_table[] = {
    {"TPE", "TPESampler", true},
    {"CMA-ES", "CmaEsSampler", true},
    {"Grid", "GridSampler", true},
    {"Random", "RandomSampler", true},
};

constexpr choice pruner_table[] = {
    {"MedianPruner", "MedianPruner", true},
    {"PercentilePruner", "PercentilePruner", true},
    {"SuccessiveHalvingPruner", "SuccessiveHalvingPruner", true},
    {"HyperbandPruner", "HyperbandPruner", true},
    {"NopPruner", "NopPruner", false},
};

/// One vocabulary: its package of optuna, its rows, and the row an unknown name falls back to (built bare).
template <size_t N> struct vocabulary {
    const pyglue::name& package;
    const choice (&rows)[N];
    const choice& fallback;
    const char* kind;  // "sampler", "pruner": the word of the warning
};

/// The object of the first row whose name equals `name`; otherwise a warning and the fallback built bare.
template <size_t N> nb::object build_choice(nb::handle self, const vocabulary<N>& v, nb::handle name, nb::handle kwargs) {
    nb::object classes = self.attr(tn.optuna).attr(v.package);
    for (const choice& row : v.rows) {
        if (!equals(name, row.name)) continue;
        nb::object cls = classes.attr(row.cls);
        return row.uses_keywords ? call_with_keywords(cls, kwargs) : cls();
    }
    logger.warning(std::string("Unknown ") + v.kind + " '" + text(name) + "', using " + v.fallback.name);
    return classes.attr(v.fallback.cls)();
}

const vocabulary<std::size(sampler_table)> samplers{tn.samplers, sampler_table, sampler_table[0], "sampler"};
const vocabulary<std::size(pruner_table)> pruners{tn.pruners, pruner_table, pruner_table[0], "pruner"};

nb::object create_sampler(nb::handle self) {
    nb::object config = self.attr(tn.config);
    return build_choice(self, samplers, config.attr(cfg.sampler), config.attr(cfg.sampler_kwargs));
}

nb::object create_pruner(nb::handle self) {
    nb::object config = self.attr(tn.config);
    return build_choice(self, pruners, config.attr(cfg.pruner), config.attr(cfg.pruner_kwargs));
}

// ------------------------------------------------------------ optimization, results

/// The argument when it is neither None nor 0, else the configured value by the same int conversion.
nb::object count_or_config(const std::optional<nb::int_>& given, nb::handle configured, const char* name) {
    if (given && pyglue::to_bool(*given)) return *given;
    if (configured.is_none()) return nb::none();
    return pyglue::to_int_object(configured, name);
}

nb::object optimize(nb::handle self, nb::handle objective, std::optional<nb::int_> n_trials,
                    std::optional<nb::int_> timeout, std::optional<nb::list> callbacks) {
    if (!has_study(self)) {
        logger.error("Optuna not available or study not created");
        return nb::dict();
    }
    nb::object config = self.attr(tn.config);
    nb::object trials = count_or_config(n_trials, config.attr(cfg.n_trials), "n_trials");
    nb::object limit = count_or_config(timeout, config.attr(cfg.timeout), "timeout");
    nb::object jobs = config.attr(cfg.n_jobs);
    logger.info("Starting optimization: n_trials=" + text(trials) + ", timeout=" + text(limit) +
                ", n_jobs=" + text(jobs));
    try {
        nb::object study = self.attr(tn.study);
        nb::object listed = callbacks ? nb::object(*callbacks) : nb::none();
        study.attr(tn.optimize)(objective, nb::arg("n_trials") = trials, nb::arg("timeout") = limit,
                                nb::arg("n_jobs") = jobs, nb::arg("callbacks") = listed,
                                nb::arg("show_progress_bar") = true);
        nb::object best = study.attr(tn.best_trial);
        nb::object params = best.attr(tn.params), value = best.attr(tn.value);
        logger.info("Optimization complete. Best value: " + pyglue::format(value, ".6f") +
                    ", Best params: " + text(params));
        return params;
    } catch (nb::python_error& e) {
        logger.error("Error during optimization: " + pyglue::caught_exception_text(e));
        throw;
    }
}

nb::object best_value(nb::handle self) {
    nb::object study = self.attr(tn.study);
    if (study.is_none()) return nb::none();
    return pyglue::checked(PyNumber_Float(study.attr(tn.best_value).ptr()));
}

nb::object study_attr(nb::handle self, const pyglue::name& attr, nb::object empty) {
    nb::object study = self.attr(tn.study);
    return study.is_none() ? empty : nb::object(study.attr(attr));
}

std::string tuner_repr(nb::handle self) {
    nb::object study = self.attr(tn.study);
    const std::string name = text(self.attr(tn.config).attr(cfg.study_name));
    if (!pyglue::to_bool(study)) return "OptunaTuner(study='" + name + "', not initialized)";
    return "OptunaTuner(study='" + name + "', n_trials=" + std::to_string(nb::len(nb::object(study.attr(tn.trials)))) + ")";
}

// ------------------------------------------------------------------ plots

struct plot {
    const char* function;  // of optuna.visualization
    const char* saved;     // "Saved <saved> to <path>"
    const char* failed;    // "Error plotting <failed>: <e>"
};
constexpr plot history_plot{"plot_optimization_history", "optimization history", "optimization history"};
constexpr plot importance_plot{"plot_param_importances", "parameter importances", "parameter importances"};
constexpr plot parallel_plot{"plot_parallel_coordinate", "parallel coordinate plot", "parallel coordinate"};

void draw(nb::handle self, const plot& which, const std::optional<nb::str>& save_path) {
    if (!has_study(self)) {
        logger.warning("Cannot plot: Optuna not available or no study");
        return;
    }
    try {
        nb::object function = pyglue::import("optuna.visualization").attr(which.function);
        nb::object figure = function(self.attr(tn.study));
        if (save_path && nb::len(*save_path) > 0) {
            figure.attr("write_image")(*save_path);
            logger.info(std::string("Saved ") + which.saved + " to " + text(*save_path));
        } else {
            figure.attr("show")();
        }
    } catch (nb::python_error& e) {
        logger.error(std::string("Error plotting ") + which.failed + ": " + pyglue::caught_exception_text(e));
    }
}

void define_tuner(nb::module_& m) {
    nb::object none = nb::none();
    const char* plot_doc_tail = " Without a save_path (None or '') the figure is shown; otherwise it is written to "
                                "save_path with plotly's image export (which needs its export engine). The path "
                                "is used as given: never build it from untrusted data.";
    static const std::string history_doc = std::string("Plot the optimization history.") + plot_doc_tail;
    static const std::string importance_doc = std::string("Plot the parameter importances.") + plot_doc_tail;
    static const std::string parallel_doc = std::string("Plot the parallel coordinates.") + plot_doc_tail;
    pyglue::class_builder(m, "OptunaTuner")
        .doc("Runs hyperparameter searches as an Optuna study: the sampler, pruner and study are made from the "
             "config when the tuner is made (a failure is logged and raised), optimize runs trials on the study, "
             "the getters read its results and the plot methods draw Optuna's figures. Without Optuna the tuner "
             "has no study: optimize returns {} and the getters empty values. With n_jobs above 1 Optuna calls "
             "the objective and callbacks from its own threads; whatever they share is theirs to guard. Every "
             "tuner made while Optuna is present sets Optuna's process-wide log verbosity to WARNING.")
        .def("__init__", {"self", {"config", none}}, tuner_init,
             "Import Optuna and create (or, with load_if_exists, load) the configured study.")
        .def("_create_study", {"self"}, create_study,
             "Make the sampler, the pruner and the study and store it; a failure is logged and re-raised.")
        .def("_create_sampler", {"self"}, create_sampler, "A new sampler for config.sampler and sampler_kwargs.")
        .def("_create_pruner", {"self"}, create_pruner, "A new pruner for config.pruner and pruner_kwargs.")
        .def("optimize", {"self", "objective", {"n_trials", none}, {"timeout", none}, {"callbacks", none}}, optimize,
             "Run trials on the study (n_trials and timeout default to the config's) and return the best trial's "
             "parameters; an error is logged and re-raised. {} when there is no study.")
        .def("get_best_params", {"self"}, [](nb::handle self) { return study_attr(self, tn.best_params, nb::dict()); },
             "The best trial's parameters, or {} without a study.")
        .def("get_best_value", {"self"}, best_value, "The best value as a float, or None without a study.")
        .def("get_best_trial", {"self"}, [](nb::handle self) { return study_attr(self, tn.best_trial, nb::none()); },
             "The best trial, or None without a study.")
        .def("get_trials", {"self"}, [](nb::handle self) { return study_attr(self, tn.trials, nb::list()); },
             "The study's trials, or [] without a study.")
        .def("get_trials_dataframe", {"self"},
             [](nb::handle self) -> nb::object {
                 nb::object study = self.attr(tn.study);
                 return study.is_none() ? nb::none() : nb::object(study.attr("trials_dataframe")());
             },
             "The trials as a pandas DataFrame, or None without a study.")
        .def("plot_optimization_history", {"self", {"save_path", none}},
             [](nb::handle self, std::optional<nb::str> path) { draw(self, history_plot, path); }, history_doc.c_str())
        .def("plot_param_importances", {"self", {"save_path", none}},
             [](nb::handle self, std::optional<nb::str> path) { draw(self, importance_plot, path); },
             importance_doc.c_str())
        .def("plot_parallel_coordinate", {"self", {"save_path", none}},
             [](nb::handle self, std::optional<nb::str> path) { draw(self, parallel_plot, path); },
             parallel_doc.c_str())
        .def("__repr__", {"self"}, tuner_repr)
        .finish();
}

}  // namespace

NB_MODULE(optuna_bridge, m) {
    m.doc() = "Hyperparameter search through Optuna studies: the tuner settings record and the tuner.";
    this_module.bind(m);
    dict_type = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type));
    define_config(m);
    define_tuner(m);
}
