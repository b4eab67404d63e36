// korvane.ml.tracking.mlflow_logging: a failure-tolerant front to MLflow's process-wide tracking interface.
// `MLflowConfig` holds the settings; `MLflowTracker` finds or creates the experiment, starts and ends runs
// and logs parameters, metrics, artifacts, figures, dictionaries, models and tags into the active run.
//
// Invariants:
// - Loading the module imports neither mlflow nor psutil: mlflow is imported by every construction
//   (importlib.import_module, only ImportError caught: mock mode), psutil and platform at each system-tag
//   write, mlflow.pyfunc at each log_model.
// - Arguments are checked on entry, before the availability and active-run guards, so the checks hold in
//   mock mode too. After the checks, every library error (anything derived from Exception) is logged and
//   swallowed; only the constructor's URI calls and a non-ImportError from its import propagate.
// - State is ordinary instance attributes (`config` is the caller's record itself, read at each use);
//   internal steps go through the instance (`self._get_or_create_experiment`, `self._log_system_info`,
//   `self.set_tags`, `self.start_run`, `self.end_run`), so subclasses and patches take effect.
// - Logged text never carries a password: the tracking URI and every exception text are masked
//   (pyglue::masked_text); `registry_uri` is never logged. MLflow receives the URIs unchanged. The
//   constructor's URI calls raise MLflow's errors masked (pyglue::raise_masked), and MLflowConfig's repr
//   masks the URIs' passwords.
// - Every call that may reach a tracking server or a store runs under call_settings: the HTTP bounds of
//   korvane::ml::mlflow_http_bounds and MLflow's opt-in to a local file store.
// - A tracker that cannot record (MLflow missing, no experiment) says so with a RuntimeWarning besides its
//   log record, once, at construction.
#include "korvane/ml/mlflow_http.hpp"
#include "pyglue/library_front.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Every message of the module goes through this one logger. Severity follows the outcome: error
// for a library call that failed, warning for a missing MLflow, info or debug for success. The
// system-tag step is the exception and reports its own failures at debug level.
pyglue::logger logger("korvane.ml.tracking.mlflow_logging");
// Filled by bind() when the module is initialised. Because the class is looked up at each
// construction and not kept here, an `MLflowConfig` replaced on the module is the one a later
// tracker uses.
pyglue::module_ref this_module;  // MLflowConfig, read when a tracker is made without a record

// Callers pass a dict that has already been type-checked. The length is taken after the MLflow
// call, inside the same protected block, so an error here is handled like an error of the call
// itself.
std::string count_of(nb::handle v) { return std::to_string(nb::len(v)); }

// Tests presence, not truth: a step of 0 or an empty string is passed on as it is, and only an
// argument that was not given becomes None. MLflow therefore receives its optional arguments
// explicitly.
template <typename T>
nb::object none_or(const std::optional<T>& value) {
    return value ? nb::object(*value) : nb::none();
}

/// The settings of the tracker's own MLflow calls: the HTTP bounds, and MLFLOW_ALLOW_FILE_STORE, without which
/// MLflow 3 refuses a local file store such as "./mlruns", the default tracking URI (a user's value holds).
struct call_settings {
    // Both members are scope guards, so an instance has to be a named local that outlives the
    // MLflow call. A temporary would be destroyed at the end of its own statement and cover
    // nothing.
    korvane::ml::mlflow_http_bounds http;
    pyglue::scoped_environment_defaults file_store{{{"MLFLOW_ALLOW_FILE_STORE", "true"}}};
};

/// The active-run guard: the library is present and the tracker holds a run.
bool run_active(nb::handle self) {
    // Compares with None instead of testing truth, so the run object's own truth value plays no
    // part. Callers evaluate this outside their try blocks: an error raised while reading the
    // attributes reaches the caller.
    return pyglue::to_bool(self.attr("mlflow_available"_n)) && !self.attr("active_run"_n).is_none();
}

// ---------------------------------------------------------------- MLflowConfig

void define_config(nb::module_& m) {
    nb::object none = nb::none();
    // The default of `tags` is a factory, the dict type itself, so that each record gets its own
    // empty dict. A single dict as the default would be shared, and a tag added to one record
    // would show up in others.
    pyglue::record_builder(m, "MLflowConfig")
        .doc(
            "Settings of an MLflowTracker. tracking_uri: the tracking store (default a local './mlruns' "
            "directory); experiment_name: found or created when a tracker is made; registry_uri: the model "
            "registry, applied when non-empty; artifact_location: used only when the experiment is created; "
            "run_name_prefix and auto_log_models: stored, read by no operation; log_system_metrics: write the "
            "system tags (OS, Python version, CPU count, memory) at each run start; tags: given to a created "
            "experiment and the base tags of every run. Values are stored unchecked.")
        .fields({pyglue::field("tracking_uri", "str", nb::str("./mlruns")).secrets_masked(),
                 {"experiment_name", "str", nb::str("davovad_ad")},
                 pyglue::field("registry_uri", "Optional[str]", none).secrets_masked(),
                 {"artifact_location", "Optional[str]", none},
                 {"run_name_prefix", "str", nb::str("run")},
                 {"auto_log_models", "bool", nb::bool_(false)},
                 {"log_system_metrics", "bool", nb::bool_(true)},
                 pyglue::field::factory("tags", "Dict[str, str]", nb::borrow(pyglue::builtin(&PyDict_Type)))})
        .finish();
}

// ------------------------------------------------------ construction, lifecycle

void tracker_init(nb::handle self, nb::handle given) {
    // A truth test, so None and any other falsy argument select a default record. The caller's
    // record is stored without a copy: later edits to its tags or `log_system_metrics` affect the
    // next run, while edits to its URIs do not reach MLflow, because they are applied only in this
    // constructor.
    nb::object config = pyglue::to_bool(given) ? nb::borrow(given) : this_module.attr("MLflowConfig"_n)();
    self.attr("config"_n) = config;
    // A missing library comes back as an invalid (null) object, not as Python None, hence the
    // is_valid() test. The null object must not be stored on the instance; mock mode stores a real
    // None instead.
    nb::object mlflow = pyglue::import_if_available("mlflow");
    if (!mlflow.is_valid()) {
        const char* const missing =
            "MLflow not available. Install with: pip install mlflow\nTracker will run in mock mode.";
        logger.warning(missing);
        pyglue::warn(PyExc_RuntimeWarning, missing);
        // Mock mode sets the same attributes as the normal path, so get_run_id, get_experiment_id,
        // is_active and the guards can read them without an AttributeError.
        self.attr("mlflow"_n) = nb::none();
        self.attr("mlflow_available"_n) = nb::bool_(false);
        self.attr("experiment"_n) = nb::none();
        self.attr("active_run"_n) = nb::none();
        self.attr("run_id"_n) = nb::none();
        return;
    }
    // Must come before the experiment lookup below: _get_or_create_experiment takes no arguments
    // and reads `mlflow`, `mlflow_available` and `config` from the instance.
    self.attr("mlflow"_n) = mlflow;
    self.attr("mlflow_available"_n) = nb::bool_(true);
    // The URIs are set before the experiment lookup because they decide which store is asked. An
    // error here leaves the constructor, so no half-configured tracker is handed to the caller.
    pyglue::with_masked_errors([&] {
        mlflow.attr("set_tracking_uri"_n)(config.attr("tracking_uri"_n));
        nb::object registry = config.attr("registry_uri"_n);
        // None and the empty string both skip the call. MLflow's registry setting is process-wide,
        // so skipping leaves in force whatever was set earlier in the process instead of resetting
        // it.
        if (pyglue::to_bool(registry)) mlflow.attr("set_registry_uri"_n)(registry);
    });
    // May be None after a failed lookup. The tracker is still built, with `mlflow_available` true,
    // so later code must not take that flag as proof that an experiment exists. `active_run` and
    // `run_id` are assigned only after this call, so an override of the step cannot rely on them.
    self.attr("experiment"_n) = self.attr("_get_or_create_experiment"_n)();
    self.attr("active_run"_n) = nb::none();
    self.attr("run_id"_n) = nb::none();
    // Written after a failed lookup too, so this line shows that construction ended, not that the
    // tracker can record.
    logger.info("MLflow tracker initialized: experiment='" + pyglue::str(config.attr("experiment_name"_n)) +
                "', tracking_uri='" + pyglue::masked_text(config.attr("tracking_uri"_n)) + "'");
}

// Returns the experiment without storing it; only the constructor assigns `experiment`. Calling
// this again on a tracker whose first lookup failed can return an experiment, but start_run will
// still see the old None.
nb::object get_or_create_experiment(nb::handle self) {
    if (!pyglue::to_bool(self.attr("mlflow_available"_n))) return nb::none();
    call_settings settings;
    try {
        nb::object mlflow = self.attr("mlflow"_n), config = self.attr("config"_n);
        nb::object name = config.attr("experiment_name"_n);
        // MLflow answers None for an unknown name and raises for a store error. Only the None
        // answer leads to creation; an error goes to the handler, so an unreachable store is not
        // mistaken for a missing experiment.
        nb::object experiment = mlflow.attr("get_experiment_by_name"_n)(name);
        if (experiment.is_none()) {
            // create_experiment returns only an id, so a second request fetches the object whose
            // `experiment_id` start_run and get_experiment_id read. The artifact location and tags
            // are sent only on this branch; changing them in the config has no effect on an
            // experiment that already exists.
            nb::object id = mlflow.attr("create_experiment"_n)(
                nb::arg("name") = name, nb::arg("artifact_location") = config.attr("artifact_location"_n),
                nb::arg("tags") = config.attr("tags"_n));
            experiment = mlflow.attr("get_experiment"_n)(id);
            logger.info("Created new MLflow experiment: " + pyglue::str(name));
        } else {
            logger.info("Using existing MLflow experiment: " + pyglue::str(name));
        }
        return experiment;
    } catch (nb::python_error& e) {
        // Built once so that the log record and the warning carry the same text. None is the
        // failure result, which the constructor stores as the experiment.
        const std::string failure = "Failed to get/create experiment: " + pyglue::caught_exception_text(e);
        logger.error(failure);
        pyglue::warn(PyExc_RuntimeWarning, "MLflow tracker will record nothing. " + failure);
        return nb::none();
    }
}

nb::object start_run(nb::handle self, std::optional<nb::str> run_name, std::optional<nb::dict> tags, bool nested) {
    // Tests availability alone and not run_active, since no run needs to exist yet. Unlike the
    // logging operations, which return silently, this path leaves a warning on each attempt.
    if (!pyglue::to_bool(self.attr("mlflow_available"_n))) {
        logger.warning("MLflow not available, cannot start run");
        return nb::none();
    }
    call_settings settings;
    try {
        nb::object config = self.attr("config"_n);
        // Works on a copy, because the update below would otherwise write one run's tags into the
        // shared config and so into later runs. With config tags {"team": "a", "env": "dev"} and
        // `tags` {"env": "prod"}, the run gets {"team": "a", "env": "prod"} and the config keeps
        // "dev".
        nb::object run_tags = pyglue::dict_of(config.attr("tags"_n));
        if (tags && pyglue::to_bool(*tags)) run_tags.attr("update"_n)(*tags);
        // With `experiment` None, reading its `experiment_id` raises an AttributeError, which the
        // handler logs; that is how a tracker without an experiment ends up returning None. MLflow
        // also raises when a run is already active and `nested` is false; the tracker then keeps
        // the run it held before.
        nb::object run =
            self.attr("mlflow"_n)
                .attr("start_run"_n)(nb::arg("experiment_id") = self.attr("experiment"_n).attr("experiment_id"_n),
                                     nb::arg("run_name") = none_or(run_name), nb::arg("tags") = run_tags,
                                     nb::arg("nested") = nb::bool_(nested));
        // Read before either attribute is assigned, so an error here leaves `active_run` and
        // `run_id` as they were and still matching each other.
        nb::object run_id = run.attr("info"_n).attr("run_id"_n);
        self.attr("active_run"_n) = run;
        self.attr("run_id"_n) = run_id;
        // Affects only the log line: an empty name is still passed to MLflow as given, but the
        // message shows the run id instead of a blank.
        const bool named = run_name && nb::len(*run_name) > 0;
        logger.info("Started MLflow run: " + (named ? pyglue::str(*run_name) : pyglue::str(run_id)));
        // Has to follow the assignment of `active_run`: _log_system_info and set_tags both return
        // at once when the tracker holds no run. An override that raises lands in the handler
        // below, so start_run would return None although the run is open and recorded on the
        // instance.
        if (pyglue::to_bool(config.attr("log_system_metrics"_n))) self.attr("_log_system_info"_n)();
        return run_id;
    } catch (nb::python_error& e) {
        logger.error("Failed to start run: " + pyglue::caught_exception_text(e));
        return nb::none();
    }
}

void end_run(nb::handle self, nb::str status) {
    // Keeps the tracker from ending a run it does not hold: the MLflow call below names no run and
    // would close whichever one is current in the process.
    if (!run_active(self)) return;
    call_settings settings;
    try {
        self.attr("mlflow"_n).attr("end_run"_n)(nb::arg("status") = status);
        // Logged before the fields are cleared, since the id is read from the instance.
        logger.info("Ended MLflow run: " + pyglue::str(self.attr("run_id"_n)) + " with status " + pyglue::str(status));
        // Reached only when MLflow accepted the end. After a failure both fields keep their
        // values, so end_run can be called again for the same run.
        self.attr("active_run"_n) = nb::none();
        self.attr("run_id"_n) = nb::none();
    } catch (nb::python_error& e) {
        logger.error("Failed to end run: " + pyglue::caught_exception_text(e));
    }
}

void log_system_info(nb::handle self) {
    if (!run_active(self)) return;
    try {
        // Imported inside the try, so a missing psutil skips the whole step. The tags are sent in
        // one call at the end, which means that a failure while collecting them writes none, not
        // even the platform ones.
        nb::object platform = pyglue::import("platform"), psutil = pyglue::import("psutil");
        nb::dict tags;
        tags["system"] = platform.attr("system"_n)();
        tags["python_version"] = platform.attr("python_version"_n)();
        // Converted to text because the tags are sent as strings. psutil returns None when it
        // cannot determine the count, and the tag then reads "None".
        tags["cpu_count"] = nb::str(psutil.attr("cpu_count"_n)());
        nb::object total = psutil.attr("virtual_memory"_n)().attr("total"_n);
        // Bytes divided by 1024^3, so despite the tag's name the unit is GiB. True division keeps
        // the fraction for rounding: 17179869184 bytes give "16.0", and 8000000000 bytes give
        // 7.4506, written as "7.5".
        nb::object gib = pyglue::true_divide(total, nb::int_(1073741824));
        tags["memory_gb"] = nb::str(pyglue::format(gib, ".1f").c_str());
        // The built-in set_tags catches its own library errors and logs them at error level. The
        // debug line below therefore covers failures in collecting the values, or an override of
        // set_tags that raises.
        self.attr("set_tags"_n)(tags);
    } catch (nb::python_error& e) {
        logger.debug("Could not log system info: " + pyglue::caught_exception_text(e));
    }
}

nb::object experiment_id(nb::handle self) {
    nb::object experiment = self.attr("experiment"_n);
    // None in mock mode and after a failed lookup. It does not depend on a run being active.
    return pyglue::to_bool(experiment) ? nb::object(experiment.attr("experiment_id"_n)) : nb::none();
}

nb::handle enter(nb::handle self) {
    // The returned id is dropped: if no run could be started, the block still executes and its
    // logging calls do nothing, unless the tracker already held a run, into which they then write.
    self.attr("start_run"_n)();
    return self;
}

void exit(nb::handle self, nb::handle exc_type, nb::handle, nb::handle) {
    // `exc_type` is None only when the block ended normally, so KeyboardInterrupt and SystemExit
    // count as FAILED too. Returning nothing gives Python a falsy result, which lets the exception
    // continue. The status is passed by keyword, so an override of end_run has to keep the
    // parameter name `status`.
    self.attr("end_run"_n)(nb::arg("status") = exc_type.is_none() ? "FINISHED" : "FAILED");
}

// ------------------------------------------------------------ logging operations

/// The shape of every logging operation once its arguments are checked: nothing without an active run;
/// otherwise `call(self.mlflow)`, and an Exception from it logged as `failure()` and the masked text.
template <typename Call, typename Failure>
void into_run(nb::handle self, Call&& call, Failure&& failure) {
    // Checked before the settings are created, so a call without an active run leaves the
    // environment untouched.
    if (!run_active(self)) return;
    call_settings settings;
    try {
        // The temporary owns a reference for the whole call, while the lambdas take only a
        // non-owning handle; they must not keep it afterwards. Whatever Python error the lambda
        // raises, its own success message included, ends in the handler below.
        call(nb::object(self.attr("mlflow"_n)));
    } catch (nb::python_error& e) {
        // `failure` is a callable so that its text, which may convert a key or path to a string,
        // is built only when something went wrong.
        logger.error(failure() + pyglue::caught_exception_text(e));
    }
}

void log_param(nb::handle self, nb::str key, nb::handle value) {
    // MLflow does not let a parameter change within a run: logging the same key again with a
    // different value raises, which here becomes an error record while the first value stays.
    into_run(
        self, [&](nb::handle mlflow) { mlflow.attr("log_param"_n)(key, value); },
        [&] { return "Failed to log parameter " + pyglue::str(key) + ": "; });
}

void log_params(nb::handle self, nb::dict params) {
    into_run(
        self,
        [&](nb::handle mlflow) {
            // Only the container is checked to be a dict; keys and values go to MLflow as they
            // are. The success line comes after the call, so it is missing when the call raised.
            mlflow.attr("log_params"_n)(params);
            logger.debug("Logged " + count_of(params) + " parameters");
        },
        [] { return std::string("Failed to log parameters: "); });
}

void log_metric(nb::handle self, nb::str key, double value, std::optional<nb::int_> step) {
    into_run(
        self,
        [&](nb::handle mlflow) {
            // The value is already a C++ double here, so an integer 3 is sent as 3.0. Without a
            // step MLflow receives None, which it records as step 0.
            mlflow.attr("log_metric"_n)(key, nb::float_(value), nb::arg("step") = none_or(step));
        },
        [&] { return "Failed to log metric " + pyglue::str(key) + ": "; });
}

void log_metrics(nb::handle self, nb::dict metrics, std::optional<nb::int_> step) {
    into_run(
        self,
        [&](nb::handle mlflow) {
            // Converted once for both the call and the message, which reads "at step None" when no
            // step was given. Unlike in log_metric, the values inside the dict are not converted
            // to float here.
            nb::object at = none_or(step);
            mlflow.attr("log_metrics"_n)(metrics, nb::arg("step") = at);
            logger.debug("Logged " + count_of(metrics) + " metrics at step " + pyglue::str(at));
        },
        [] { return std::string("Failed to log metrics: "); });
}

void log_artifact(nb::handle self, nb::str local_path, std::optional<nb::str> artifact_path) {
    into_run(
        self,
        [&](nb::handle mlflow) {
            // Without `artifact_path` MLflow gets None and places the file at the root of the
            // run's artifact directory.
            mlflow.attr("log_artifact"_n)(local_path, none_or(artifact_path));
            logger.info("Logged artifact: " + pyglue::str(local_path));
        },
        [&] { return "Failed to log artifact " + pyglue::str(local_path) + ": "; });
}

void log_artifacts(nb::handle self, nb::str local_dir, std::optional<nb::str> artifact_path) {
    into_run(
        self,
        [&](nb::handle mlflow) {
            // The path is not examined beforehand, so a directory that cannot be read shows up as
            // an error record naming it, not as an exception.
            mlflow.attr("log_artifacts"_n)(local_dir, none_or(artifact_path));
            logger.info("Logged artifacts from directory: " + pyglue::str(local_dir));
        },
        [&] { return "Failed to log artifacts from " + pyglue::str(local_dir) + ": "; });
}

void log_model(nb::handle self, nb::handle model, nb::str artifact_path, std::optional<nb::str> registered_model_name) {
    into_run(
        self,
        [&](nb::handle) {
            // Uses its own import in place of the `mlflow` handle, because a submodule is not
            // certain to be loaded as an attribute of the package. Since the import happens inside
            // the lambda, its failure is logged like any other.
            nb::object pyfunc = pyglue::import("mlflow.pyfunc");
            pyfunc.attr("log_model"_n)(nb::arg("artifact_path") = artifact_path, nb::arg("python_model") = model,
                                       nb::arg("registered_model_name") = none_or(registered_model_name));
            logger.info("Logged model to " + pyglue::str(artifact_path));
        },
        [] { return std::string("Failed to log model: "); });
}

void log_figure(nb::handle self, nb::handle figure, nb::str artifact_file) {
    into_run(
        self,
        [&](nb::handle mlflow) {
            // The figure is accepted as any object; MLflow decides whether it can handle the type,
            // and a refusal is logged and swallowed.
            mlflow.attr("log_figure"_n)(figure, artifact_file);
            logger.info("Logged figure: " + pyglue::str(artifact_file));
        },
        [] { return std::string("Failed to log figure: "); });
}

void log_dict(nb::handle self, nb::dict dictionary, nb::str artifact_file) {
    into_run(
        self,
        [&](nb::handle mlflow) {
            // Only the outer object is known to be a dict. A nested value that MLflow cannot
            // serialise raises inside this call and ends as an error record.
            mlflow.attr("log_dict"_n)(dictionary, artifact_file);
            logger.info("Logged dictionary: " + pyglue::str(artifact_file));
        },
        [] { return std::string("Failed to log dictionary: "); });
}

void set_tag(nb::handle self, nb::str key, nb::str value) {
    // Both key and value are checked as strings on entry, whereas set_tags checks only that it was
    // given a dict.
    into_run(
        self, [&](nb::handle mlflow) { mlflow.attr("set_tag"_n)(key, value); },
        [&] { return "Failed to set tag " + pyglue::str(key) + ": "; });
}

void set_tags(nb::handle self, nb::dict tags) {
    // start_run reaches this too, through _log_system_info, so an override of set_tags also
    // receives the system tags.
    into_run(
        self,
        [&](nb::handle mlflow) {
            mlflow.attr("set_tags"_n)(tags);
            logger.debug("Set " + count_of(tags) + " tags");
        },
        [] { return std::string("Failed to set tags: "); });
}

void define_tracker(nb::module_& m) {
    nb::object none = nb::none();
    // The names in braces are the Python parameter names, and the value beside a name is its
    // default. They form the public calling interface, so renaming one breaks callers that pass it
    // by keyword, even if the C++ function is unchanged.
    pyglue::class_builder(m, "MLflowTracker")
        .doc(
            "Tracks experiments in MLflow without letting an MLflow error reach the caller: the experiment is "
            "found or created when the tracker is made, runs are started and ended (also as a context manager: "
            "FINISHED, or FAILED when the block raises), and the logging operations write into the active run. "
            "Without MLflow the tracker runs in mock mode and every operation does nothing. Argument types are "
            "checked first and raise TypeError; library errors are logged and swallowed. A tracker made while "
            "the store was unreachable has no experiment and never starts a run: make a new one. A tracker that "
            "cannot record (MLflow missing, no experiment) also says so with one RuntimeWarning. During its "
            "own calls a request to a tracking server waits at most 5 s for a connection or a read, its answer "
            "must be complete 5 s after it was sent, it is retried at most once and never waits for a "
            "Retry-After, so an unreachable, silent or trickling server costs seconds and a logged error: "
            "MLflow's variables MLFLOW_HTTP_REQUEST_TIMEOUT (also the bound on the answer), "
            "MLFLOW_HTTP_REQUEST_MAX_RETRIES and MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER, and "
            "MLFLOW_ALLOW_FILE_STORE=true (so that MLflow 3 opens a local file store such as the default "
            "'./mlruns'), are set in os.environ for the duration of those calls when the user has not set "
            "them (the user's values hold).\n\n"
            "MLflow's tracking URI, registry URI and current run are process-wide: the URIs of the tracker made "
            "last apply to every tracker, end_run ends MLflow's current run, and a tracker and an "
            "MLflowCallback must not hold runs at the same time. Logged URIs and error texts have the "
            "password of any URL masked; registry_uri is never logged.")
        .def("__init__", {"self", {"config", none}}, tracker_init,
             "Import MLflow (mock mode without it), set the tracking URI and, when non-empty, the registry URI "
             "(their errors propagate), then find or create the experiment.")
        .def("_get_or_create_experiment", {"self"}, get_or_create_experiment,
             "The configured experiment, created with artifact_location and the config's tags when it does not "
             "exist; None when MLflow is missing or the lookup or creation failed (logged).")
        .def("start_run", {"self", {"run_name", none}, {"tags", none}, {"nested", nb::bool_(false)}}, start_run,
             "Start a run with the config's tags updated by `tags` and return its id, or None on failure (logged). "
             "Writes the system tags (OS name, Python version, CPU count, memory size, sent to the tracking "
             "server) when config.log_system_metrics is true. The tracker remembers only the run it started "
             "last: after a nested run ends it no longer knows the outer run, which stays open in MLflow.")
        .def("end_run", {"self", {"status", nb::str("FINISHED")}}, end_run,
             "End MLflow's current run with `status` ('FINISHED', 'FAILED' or 'KILLED'); nothing without an "
             "active run. A failure is logged and the run still counts as active.")
        .def("_log_system_info", {"self"}, log_system_info,
             "Write the tags system, python_version, cpu_count and memory_gb (GiB, one decimal) through "
             "set_tags; a failure, psutil missing included, is only a debug line.")
        .def(
            "get_run_id", {"self"}, [](nb::handle self) { return self.attr("run_id"_n); },
            "The active run's id, or None.")
        .def("get_experiment_id", {"self"}, experiment_id, "The experiment's id, or None.")
        .def_property(
            "is_active", [](nb::handle self) { return !self.attr("active_run"_n).is_none(); },
            "Whether the tracker holds an active run.")
        .def("__enter__", {"self"}, enter, "Start a run with the defaults; returns the tracker.")
        .def("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, exit,
             "End the run as FAILED when the block raised, else as FINISHED; the exception propagates.")
        .def("log_param", {"self", "key", "value"}, log_param, "Log one parameter; the value is passed as given.")
        .def("log_params", {"self", "params"}, log_params, "Log a dict of parameters.")
        .def("log_metric", {"self", "key", "value", {"step", none}}, log_metric,
             "Log one metric as a float; a non-int step is converted as int() does.")
        .def("log_metrics", {"self", "metrics", {"step", none}}, log_metrics, "Log a dict of metrics at `step`.")
        .def("log_artifact", {"self", "local_path", {"artifact_path", none}}, log_artifact,
             "Upload the local file `local_path` into the run. The path is used as given: never build it from "
             "untrusted data, or any file the process can read may reach the tracking server.")
        .def("log_artifacts", {"self", "local_dir", {"artifact_path", none}}, log_artifacts,
             "Upload every file under the local directory `local_dir` into the run. The path is used as given: "
             "never build it from untrusted data, or any directory the process can read may reach the tracking "
             "server.")
        .def("log_model", {"self", "model", {"artifact_path", nb::str("model")}, {"registered_model_name", none}},
             log_model,
             "Log `model` (an mlflow.pyfunc.PythonModel) with mlflow.pyfunc.log_model under artifact_path, "
             "registered under registered_model_name when given. MLflow serialises the object with pickle-based "
             "tools: loading the model later runs its code, so load only models from trusted runs.")
        .def("log_figure", {"self", "figure", "artifact_file"}, log_figure,
             "Log a matplotlib or plotly figure as the artifact file `artifact_file`.")
        .def("log_dict", {"self", "dictionary", "artifact_file"}, log_dict,
             "Log a dict as a JSON or YAML artifact file (by the file's extension).")
        .def("set_tag", {"self", "key", "value"}, set_tag, "Set one tag of the run; the value must be a str.")
        .def("set_tags", {"self", "tags"}, set_tags, "Set a dict of tags of the run.")
        .finish();
}

}  // namespace

NB_MODULE(mlflow_logging, m) {
    m.doc() = "Experiment tracking in MLflow: the tracker settings record and the failure-tolerant tracker.";
    // Binds the module reference before the classes are defined, so it is ready for the first
    // tracker built without a config.
    this_module.bind(m);
    define_config(m);
    define_tracker(m);
}
