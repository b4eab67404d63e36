// korvane.ml.tuning.optuna_bridge: hyperparameter search through Optuna studies. `OptunaConfig` holds the
// settings; `OptunaTuner` builds the sampler, the pruner and the study, runs trials, reads results back and
// draws Optuna's plots.
//
// Invariants:
// - optuna is imported by every construction (importlib.import_module, only ImportError caught), never at
//   load; each plot imports its function from optuna.visualization at the call (plotly surfaces there).
//   Every construction with Optuna present sets Optuna's process-wide verbosity to WARNING; one without it
//   says so with a RuntimeWarning besides the log record, since such a tuner never runs a trial.
// - `config` is the caller's record itself, read at each use; internal steps go through the instance
//   (`self._create_study`, `self._create_sampler`, `self._create_pruner`).
// - No C++ state is held across `study.optimize`: with n_jobs > 1 Optuna calls the objective and callbacks
//   from its own threads, and this module touches Python objects only on the calling thread, with the GIL.
// - Study creation and optimization log a failure and re-raise the original exception object; plots log
//   and swallow. Logged exception texts are masked (pyglue::masked_text); `storage` is never logged.
#include "pyglue/library_front.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <iterator>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::logger logger("korvane.ml.tuning.optuna_bridge");
pyglue::module_ref this_module;  // OptunaConfig, read when a tuner is made without a record

pyglue::kept<> dict_type;

bool has_study(nb::handle self) {
    return pyglue::to_bool(self.attr("optuna_available"_n)) && !self.attr("study"_n).is_none();
}

// ---------------------------------------------------------------- OptunaConfig

void define_config(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::record_builder(m, "OptunaConfig")
        .doc(
            "Settings of an OptunaTuner: the study's name and direction ('minimize' or 'maximize'), the trial "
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
                 pyglue::field("storage", "Optional[str]", none).secrets_masked(),
                 pyglue::field::factory("sampler_kwargs", "Dict[str, Any]", dict_type.get()),
                 pyglue::field::factory("pruner_kwargs", "Dict[str, Any]", dict_type.get())})
        .finish();
}

// ------------------------------------------------------------ construction, study

void tuner_init(nb::handle self, nb::handle given) {
    nb::object config = pyglue::to_bool(given) ? nb::borrow(given) : this_module.attr("OptunaConfig"_n)();
    self.attr("config"_n) = config;
    nb::object optuna = pyglue::import_if_available("optuna");
    if (!optuna.is_valid()) {
        const char* const missing =
            "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna.";
        logger.warning(missing);
        pyglue::warn(PyExc_RuntimeWarning, missing);
        self.attr("optuna"_n) = nb::none();
        self.attr("optuna_available"_n) = nb::bool_(false);
        self.attr("study"_n) = nb::none();
        return;
    }
    self.attr("optuna"_n) = optuna;
    self.attr("optuna_available"_n) = nb::bool_(true);
    nb::object logging = optuna.attr("logging"_n);
    logging.attr("set_verbosity"_n)(logging.attr("WARNING"_n));
    self.attr("study"_n) = nb::none();
    self.attr("_create_study"_n)();
    logger.info("OptunaTuner initialized: study='" + pyglue::str(config.attr("study_name"_n)) +
                "', direction=" + pyglue::str(config.attr("direction"_n)));
}

void create_study(nb::handle self) {
    if (!pyglue::to_bool(self.attr("optuna_available"_n))) return;
    try {
        nb::object sampler = self.attr("_create_sampler"_n)();
        nb::object pruner = self.attr("_create_pruner"_n)();
        nb::object config = self.attr("config"_n);
        nb::object study =
            self.attr("optuna"_n)
                .attr("create_study"_n)(nb::arg("study_name") = config.attr("study_name"_n),
                                        nb::arg("direction") = config.attr("direction"_n), nb::arg("sampler") = sampler,
                                        nb::arg("pruner") = pruner, nb::arg("storage") = config.attr("storage"_n),
                                        nb::arg("load_if_exists") = config.attr("load_if_exists"_n));
        self.attr("study"_n) = study;
        logger.info("Created Optuna study: " + pyglue::str(config.attr("study_name"_n)));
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
            pyglue::raise(PyExc_TypeError, pyglue::str(cls.attr("__qualname__"_n)) +
                                               "() argument after ** must be a mapping, not " +
                                               std::string(Py_TYPE(kwargs.ptr())->tp_name));
        keywords = dict_type(kwargs);
    }
    return pyglue::apply(cls, nb::tuple(), keywords);
}

struct choice {
    const char* name;    // the configured name
    const char* cls;     // the class built for it
    bool uses_keywords;  // whether the keyword dict is handed on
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
template <size_t N>
struct vocabulary {
    const pyglue::name& package;
    const choice (&rows)[N];
    const choice& fallback;
    const char* kind;  // "sampler", "pruner": the word of the warning
};

/// The object of the first row whose name equals `name`; otherwise a warning and the fallback built bare.
template <size_t N>
nb::object build_choice(nb::handle self, const vocabulary<N>& v, nb::handle name, nb::handle kwargs) {
    nb::object classes = self.attr("optuna"_n).attr(v.package);
    for (const choice& row : v.rows) {
        if (!name.equal(nb::str(row.name))) continue;
        nb::object cls = classes.attr(row.cls);
        return row.uses_keywords ? call_with_keywords(cls, kwargs) : cls();
    }
    logger.warning(std::string("Unknown ") + v.kind + " '" + pyglue::str(name) + "', using " + v.fallback.name);
    return classes.attr(v.fallback.cls)();
}

const vocabulary<std::size(sampler_table)> samplers{"samplers"_n, sampler_table, sampler_table[0], "sampler"};
const vocabulary<std::size(pruner_table)> pruners{"pruners"_n, pruner_table, pruner_table[0], "pruner"};

nb::object create_sampler(nb::handle self) {
    nb::object config = self.attr("config"_n);
    return build_choice(self, samplers, config.attr("sampler"_n), config.attr("sampler_kwargs"_n));
}

nb::object create_pruner(nb::handle self) {
    nb::object config = self.attr("config"_n);
    return build_choice(self, pruners, config.attr("pruner"_n), config.attr("pruner_kwargs"_n));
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
    nb::object config = self.attr("config"_n);
    nb::object trials = count_or_config(n_trials, config.attr("n_trials"_n), "n_trials");
    nb::object limit = count_or_config(timeout, config.attr("timeout"_n), "timeout");
    nb::object jobs = config.attr("n_jobs"_n);
    logger.info("Starting optimization: n_trials=" + pyglue::str(trials) + ", timeout=" + pyglue::str(limit) +
                ", n_jobs=" + pyglue::str(jobs));
    try {
        nb::object study = self.attr("study"_n);
        nb::object listed = callbacks ? nb::object(*callbacks) : nb::none();
        study.attr("optimize"_n)(objective, nb::arg("n_trials") = trials, nb::arg("timeout") = limit,
                                 nb::arg("n_jobs") = jobs, nb::arg("callbacks") = listed,
                                 nb::arg("show_progress_bar") = true);
        nb::object best = study.attr("best_trial"_n);
        nb::object params = best.attr("params"_n), value = best.attr("value"_n);
        logger.info("Optimization complete. Best value: " + pyglue::format(value, ".6f") +
                    ", Best params: " + pyglue::str(params));
        return params;
    } catch (nb::python_error& e) {
        logger.error("Error during optimization: " + pyglue::caught_exception_text(e));
        throw;
    }
}

nb::object best_value(nb::handle self) {
    nb::object study = self.attr("study"_n);
    if (study.is_none()) return nb::none();
    return nb::float_(nb::object(study.attr("best_value"_n)));
}

nb::object study_attr(nb::handle self, const pyglue::name& attr, nb::object empty) {
    nb::object study = self.attr("study"_n);
    return study.is_none() ? empty : nb::object(study.attr(attr));
}

std::string tuner_repr(nb::handle self) {
    nb::object study = self.attr("study"_n);
    const std::string name = pyglue::str(self.attr("config"_n).attr("study_name"_n));
    if (!pyglue::to_bool(study)) return "OptunaTuner(study='" + name + "', not initialized)";
    return "OptunaTuner(study='" + name + "', n_trials=" + std::to_string(nb::len(nb::object(study.attr("trials"_n)))) +
           ")";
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
        nb::object figure = function(self.attr("study"_n));
        if (save_path && nb::len(*save_path) > 0) {
            figure.attr("write_image"_n)(*save_path);
            logger.info(std::string("Saved ") + which.saved + " to " + pyglue::str(*save_path));
        } else {
            figure.attr("show"_n)();
        }
    } catch (nb::python_error& e) {
        logger.error(std::string("Error plotting ") + which.failed + ": " + pyglue::caught_exception_text(e));
    }
}

void define_tuner(nb::module_& m) {
    nb::object none = nb::none();
    const char* plot_doc_tail =
        " Without a save_path (None or '') the figure is shown; otherwise it is written to "
        "save_path with plotly's image export (which needs its export engine). The path "
        "is used as given: never build it from untrusted data.";
    static const std::string history_doc = std::string("Plot the optimization history.") + plot_doc_tail;
    static const std::string importance_doc = std::string("Plot the parameter importances.") + plot_doc_tail;
    static const std::string parallel_doc = std::string("Plot the parallel coordinates.") + plot_doc_tail;
    pyglue::class_builder(m, "OptunaTuner")
        .doc(
            "Runs hyperparameter searches as an Optuna study: the sampler, pruner and study are made from the "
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
        .def(
            "get_best_params", {"self"}, [](nb::handle self) { return study_attr(self, "best_params"_n, nb::dict()); },
            "The best trial's parameters, or {} without a study.")
        .def("get_best_value", {"self"}, best_value, "The best value as a float, or None without a study.")
        .def(
            "get_best_trial", {"self"}, [](nb::handle self) { return study_attr(self, "best_trial"_n, nb::none()); },
            "The best trial, or None without a study.")
        .def(
            "get_trials", {"self"}, [](nb::handle self) { return study_attr(self, "trials"_n, nb::list()); },
            "The study's trials, or [] without a study.")
        .def(
            "get_trials_dataframe", {"self"},
            [](nb::handle self) -> nb::object {
                nb::object study = self.attr("study"_n);
                return study.is_none() ? nb::none() : nb::object(study.attr("trials_dataframe"_n)());
            },
            "The trials as a pandas DataFrame, or None without a study.")
        .def(
            "plot_optimization_history", {"self", {"save_path", none}},
            [](nb::handle self, std::optional<nb::str> path) { draw(self, history_plot, path); }, history_doc.c_str())
        .def(
            "plot_param_importances", {"self", {"save_path", none}},
            [](nb::handle self, std::optional<nb::str> path) { draw(self, importance_plot, path); },
            importance_doc.c_str())
        .def(
            "plot_parallel_coordinate", {"self", {"save_path", none}},
            [](nb::handle self, std::optional<nb::str> path) { draw(self, parallel_plot, path); }, parallel_doc.c_str())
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
