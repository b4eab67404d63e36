// korvane.ml.callbacks: training callbacks. The hook set `Callback`, the dispatcher `CallbackList`, model
// checkpoints, CSV logs, progress lines, the learning-rate history, TensorBoard, MLflow and W&B tracking,
// and the factory `create_callback`.
//
// Invariants:
// - Every class is an ordinary Python class; settings and state are public instance attributes, read at
//   each use, and internal steps are called through the instance (`self._save_model`, ...), so assignments,
//   subclass overrides and patches take effect.
// - Hooks convert `epoch`/`batch` by the int conversion and accept `logs` only as an exact dict or None,
//   before anything else happens.
// - A dispatch hands every element the caller's non-empty dict itself, or one fresh dict shared by the
//   elements; it re-reads the list's length before each step and holds a strong reference to the element
//   it calls, so callbacks may append to or remove from the list while it runs. Nothing is caught.
// - The tracking libraries (torch.utils.tensorboard, mlflow, wandb) are imported by their callback's
//   constructor, never at load; only an ImportError is caught there. The wall clock is `time.time`, read
//   through this module's `time` at each use.
// - Files are written whole: a checkpoint is pickled to bytes, written to a temporary file created
//   exclusively beside its target and renamed over it; a failure removes the temporary file and leaves an
//   earlier checkpoint intact.
// - MLflowCallback's hooks call MLflow under korvane::ml::mlflow_http_bounds.
// - The MLflow and W&B hooks raise the libraries' errors with every URL password masked (pyglue::raise_masked).
#include "korvane/ml/mlflow_http.hpp"
#include "pyglue/atomic_file.hpp"
#include "pyglue/library_front.hpp"
#include "pyglue/paths.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Implements the callback classes as free functions over `self`, each set bound to a Python class
// by its define_* function. Loading the module first fills the kept library objects, then makes
// the base class, which the concrete callbacks need as their base. At run time a training loop
// calls a hook on the dispatcher, which passes it on by name; the concrete hooks take metrics,
// model and parameters from the logs dict. State that outlives a hook sits on the instance:
// on_train_begin opens a file, writer or run, on_epoch_end writes to it and on_train_end closes
// it, so the hooks must come in that order.
constexpr const char* module_name = "korvane.ml.callbacks";

pyglue::logger logger(module_name);
pyglue::module_ref this_module;  // time, and the classes create_callback makes, read at call time

// Filled once while the module loads and used by the hooks without a check. Because the functions
// themselves are held, replacing `os.makedirs` or `pickle.dumps` in their home modules later does
// not change what runs here.
pyglue::kept<> np_inf, np_less, np_greater, os_path_dirname, os_path_exists, os_makedirs, os_fspath, os_pathlike,
    pickle_dumps, open_file, dict_writer, mapping_abc, temp_directory, rmtree, callback_class;

// ---------------------------------------------------------------- helpers

/// The dict a hook works with: the caller's when it is non-empty, otherwise a new empty one.
nb::dict logs_or_fresh(const std::optional<nb::dict>& logs) {
    // An empty dict counts as none given: what a callback adds to the fresh dict does not reach
    // the caller's empty one, while additions to a non-empty dict do, because that dict is passed
    // on itself.
    return logs && PyDict_GET_SIZE(logs->ptr()) > 0 ? *logs : nb::dict();
}

// Compares by Python equality, so a key of another type that equals "model" matches too, and the
// comparison may run that key's own code.
bool is_model_key(nb::handle key) { return key.equal("model"_n.handle()); }

/// The entries of `logs` a metric writer forwards: every key but "model" whose value is an int or a float
/// (bool and subclasses included), in the dict's order.
nb::dict numeric_metrics(nb::handle logs) {
    nb::dict out;
    if (logs.is_none()) return out;
    for (auto [key, value] : nb::borrow<nb::dict>(logs)) {
        nb::object k = nb::borrow(key), v = nb::borrow(value);  // a comparison may run code that mutates logs
        if (is_model_key(k)) continue;
        // {"loss": 0.5, "model": m, "note": "x", "ok": True} gives {"loss": 0.5, "ok": True}. A
        // NumPy float64 passes because it derives from float; a float32 does not and is left out.
        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) out[k] = v;
    }
    return out;
}

/// os.makedirs(directory, exist_ok=True) when `directory` is non-empty and nothing of that name exists.
void make_directory(nb::handle directory) {
    // A bare file name such as "model.pkl" has the directory name "", which means the current
    // directory and needs nothing made.
    if (nb::len(directory) == 0 || pyglue::to_bool(os_path_exists(directory))) return;
    // exist_ok covers a directory that another process makes between the test above and this call.
    os_makedirs(directory, nb::arg("exist_ok") = true);
}

// ---------------------------------------------------------------- Callback

void define_callback(nb::module_& m) {
    nb::object none = nb::none();
    nb::object abc = pyglue::import("abc");
    // The bodies are empty but their parameter types still apply, so the base hooks refuse a wrong
    // `epoch` or `logs` just as an overriding native hook does.
    auto no_logs = [](nb::handle, std::optional<nb::dict>) {};
    auto no_step = [](nb::handle, nb::int_, std::optional<nb::dict>) {};
    // Kept because every concrete callback passes it to finish() as its base. It has ABCMeta as
    // metaclass but declares no abstract method, so a subclass overrides just the hooks it needs.
    callback_class =
        pyglue::class_builder(m, "Callback")
            .doc("Base class of training callbacks: six hooks, each doing nothing until a subclass overrides it.")
            .def("on_train_begin", {"self", {"logs", none}}, no_logs, "Called once before the first epoch.")
            .def("on_train_end", {"self", {"logs", none}}, no_logs, "Called once after the last epoch.")
            .def("on_epoch_begin", {"self", "epoch", {"logs", none}}, no_step, "Called at the start of an epoch.")
            .def("on_epoch_end", {"self", "epoch", {"logs", none}}, no_step, "Called at the end of an epoch.")
            .def("on_batch_begin", {"self", "batch", {"logs", none}}, no_step, "Called at the start of a batch.")
            .def("on_batch_end", {"self", "batch", {"logs", none}}, no_step, "Called at the end of a batch.")
            .finish({abc.attr("ABC"_n)}, abc.attr("ABCMeta"_n));
}

// ------------------------------------------------------------ CallbackList

void list_init(nb::handle self, std::optional<nb::list> callbacks) {
    // A non-empty list is kept itself, not copied, so later changes the caller makes to it are
    // seen by the dispatcher. None or an empty list is replaced by a new list that the caller does
    // not hold.
    self.attr("callbacks"_n) = callbacks && PyList_GET_SIZE(callbacks->ptr()) > 0 ? *callbacks : nb::list();
}

void list_append(nb::handle self, nb::handle callback) { self.attr("callbacks"_n).attr("append"_n)(callback); }

/// Calls element.<hook>(*args) on every element of self.callbacks, in order, re-reading the length before
/// each step. `number` is the epoch or batch, or null for the train hooks.
void dispatch(nb::handle self, const pyglue::name& hook, PyObject* number, const std::optional<nb::dict>& given) {
    nb::dict logs = logs_or_fresh(given);
    // This reference keeps the list alive and fixes which list is walked: a callback that assigns
    // a new list to self.callbacks affects the next dispatch, not this one.
    nb::object elements = self.attr("callbacks"_n);
    PyObject* args[3];
    const size_t nargs = number ? 3 : 2;
    // The logs dict takes the last slot and the number, if there is one, slot 1: the call is
    // (element, logs) with two arguments and (element, number, logs) with three. Slot 0 is filled
    // in at each step.
    args[nargs - 1] = logs.ptr();
    if (number) args[1] = number;
    // The offset flag allows the call to change args[0] for a moment, which is harmless here
    // because the loop writes that slot anew before each call.
    const size_t flags = nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject* list = elements.ptr();
    // An exact list is read directly. A list subclass or another container goes through Python's
    // len and indexing, so its own overrides hold.
    const bool exact = PyList_CheckExact(list);
    for (Py_ssize_t i = 0;; ++i) {
        nb::object element;
        if (exact) {
            // The index moves on as in a Python for loop over a list. If the first element of [a,
            // b, c] removes itself, the list is [b, c] and index 1 names c, so b misses this hook.
            // An element appended during the run is still called.
            if (i >= PyList_GET_SIZE(list)) break;
            element = nb::borrow(PyList_GET_ITEM(list, i));
        } else {
            if (i >= (Py_ssize_t) nb::len(elements)) break;
            element = pyglue::item(list, i);
        }
        args[0] = element.ptr();
        // The result is dropped, and an error leaves the loop at once, so the callbacks after the
        // failing one do not get this hook.
        pyglue::vectorcall_method(hook, args, flags);
    }
}

void define_callback_list(nb::module_& m) {
    nb::object none = nb::none();
    // finish() is given no base here, so a CallbackList is not an instance of Callback. It offers
    // the same six hooks by name, which is all the dispatch asks for, so one list can be an
    // element of another.
    pyglue::class_builder(m, "CallbackList")
        .doc(
            "Passes each hook call on to every callback of `callbacks`, in order. Elements are called by the "
            "hook's name, so any object offering the hook will do; an exception ends the dispatch.")
        .def("__init__", {"self", {"callbacks", none}}, list_init)
        .def("append", {"self", "callback"}, list_append, "Add a callback at the end of the list.")
        .def("on_train_begin", {"self", {"logs", none}},
             [](nb::handle self, std::optional<nb::dict> logs) { dispatch(self, "on_train_begin"_n, nullptr, logs); })
        .def("on_train_end", {"self", {"logs", none}},
             [](nb::handle self, std::optional<nb::dict> logs) { dispatch(self, "on_train_end"_n, nullptr, logs); })
        .def("on_epoch_begin", {"self", "epoch", {"logs", none}},
             [](nb::handle self, nb::int_ epoch, std::optional<nb::dict> logs) {
                 // The number passed on is the converted int, so each element gets an int even if
                 // the caller gave another type that converts to one.
                 dispatch(self, "on_epoch_begin"_n, epoch.ptr(), logs);
             })
        .def("on_epoch_end", {"self", "epoch", {"logs", none}},
             [](nb::handle self, nb::int_ epoch, std::optional<nb::dict> logs) {
                 dispatch(self, "on_epoch_end"_n, epoch.ptr(), logs);
             })
        .def("on_batch_begin", {"self", "batch", {"logs", none}},
             [](nb::handle self, nb::int_ batch, std::optional<nb::dict> logs) {
                 dispatch(self, "on_batch_begin"_n, batch.ptr(), logs);
             })
        .def("on_batch_end", {"self", "batch", {"logs", none}},
             [](nb::handle self, nb::int_ batch, std::optional<nb::dict> logs) {
                 dispatch(self, "on_batch_end"_n, batch.ptr(), logs);
             })
        .finish();
}

// ---------------------------------------------------------- ModelCheckpoint

void checkpoint_init(nb::handle self, pyglue::file_name name, nb::str monitor, nb::str mode, bool save_best_only,
                     bool save_weights_only, bool verbose) {
    const nb::str& filepath = name.text;  // a template: filled by str.format at each save
    // Checked before any attribute is set or directory made, so a refused mode leaves nothing
    // behind. The match is exact: "Min" is refused.
    const std::string mode_text = pyglue::str(mode);
    if (mode_text != "min" && mode_text != "max")
        pyglue::raise(PyExc_ValueError, "Mode must be 'min' or 'max', got: " + mode_text);
    self.attr("filepath"_n) = filepath;
    self.attr("monitor"_n) = monitor;
    self.attr("mode"_n) = mode;
    self.attr("save_best_only"_n) = nb::bool_(save_best_only);
    self.attr("save_weights_only"_n) = nb::bool_(save_weights_only);
    self.attr("verbose"_n) = nb::bool_(verbose);
    // A directory named by template fields is made per save, once filled.
    nb::object directory = os_path_dirname(filepath);
    const std::string dir_text = pyglue::str(directory);
    // For "ckpt/m_{epoch}.pkl" the directory is "ckpt" and is made now. For "ckpt/{epoch}/m.pkl"
    // it is "ckpt/{epoch}", whose braces would become part of a real directory name, so that is
    // left to `_save_model`, which sees the filled path.
    if (dir_text.find_first_of("{}") == std::string::npos) make_directory(directory);
    const bool min = mode_text == "min";
    // Starting from the worst possible value lets the first finite value count as an improvement:
    // any finite number is less than inf for "min" and greater than -inf for "max".
    self.attr("best_value"_n) = min ? nb::object(np_inf.get()) : nb::object(-np_inf.get());
    // Called as monitor_op(current, best). Both comparisons are strict, so an equal value does not
    // save again, and both are false for NaN, so a NaN never becomes the best value.
    self.attr("monitor_op"_n) = min ? np_less.get() : np_greater.get();
    logger.info("Initialized ModelCheckpoint: filepath=" + pyglue::str(filepath) + ", monitor=" + pyglue::str(monitor) +
                ", mode=" + mode_text);
}

/// template.format(epoch=epoch, **logs), with str.format's own errors for a repeated "epoch" or a key that
/// is not text.
nb::object fill_template(nb::handle templ, nb::handle epoch, nb::dict logs) {
    nb::dict kwargs;
    kwargs["epoch"_n] = epoch;
    // Every entry is offered to the template, "model" included, and str.format ignores those it
    // does not use. "m_{epoch:02d}_{val_loss:.2f}.pkl" with epoch 3 and val_loss 0.1234 gives
    // "m_03_0.12.pkl".
    for (auto [key, value] : logs) {
        if (!PyUnicode_Check(key.ptr())) pyglue::raise(PyExc_TypeError, "keywords must be strings");
        // `kwargs` already holds "epoch", so a logs entry of that name is refused here instead of
        // silently replacing the epoch number in the file name.
        if (pyglue::contains(kwargs, key))
            pyglue::raise(PyExc_TypeError,
                          "str.format() got multiple values for keyword argument '" + pyglue::str(key) + "'");
        kwargs[key] = value;
    }
    nb::object format = templ.attr("format"_n);
    return pyglue::apply(format, nb::tuple(), kwargs);
}

void checkpoint_epoch_end(nb::handle self, nb::int_ epoch, std::optional<nb::dict> given) {
    nb::dict logs = logs_or_fresh(given);
    // The template is filled before `monitor` is looked up, so a template field with no entry in
    // logs raises out of the hook even in an epoch that would not save.
    nb::object filled = fill_template(self.attr("filepath"_n), epoch, logs);
    nb::object monitor = self.attr("monitor"_n);
    // An invalid object means the key is absent, which is distinct from a stored None. The test
    // below treats the two alike.
    nb::object current = pyglue::find_item(logs, monitor);
    const bool verbose = pyglue::to_bool(self.attr("verbose"_n));
    const std::string epoch_text = pyglue::str(epoch);
    if (!current.is_valid() || current.is_none()) {
        nb::object keys = pyglue::list_of(logs);
        if (verbose)
            logger.warning("ModelCheckpoint: " + pyglue::str(monitor) +
                           " not found in logs. Available metrics: " + pyglue::str(keys));
        // Once per instance, whatever verbose says: without the value no epoch saves anything.
        if (!pyglue::find_attr(self, "_missing_monitor_warned"_n).is_valid()) {
            // Set before the warning is issued, so that if a warning filter turns it into an
            // exception the next epoch does not raise it again.
            self.attr("_missing_monitor_warned"_n) = nb::bool_(true);
            pyglue::warn(PyExc_RuntimeWarning, "ModelCheckpoint saves nothing in an epoch whose logs lack " +
                                                   pyglue::str(monitor) + "; available metrics: " + pyglue::str(keys));
        }
        return;
    }
    // Without save_best_only the monitored value is not compared and `best_value` stays as it was,
    // but the value must still be present, because the test above has already returned otherwise.
    if (!pyglue::to_bool(self.attr("save_best_only"_n))) {
        if (verbose) logger.info("Epoch " + epoch_text + ": saving model to " + pyglue::str(filled));
        self.attr("_save_model"_n)(filled, logs);
        return;
    }
    nb::object best = self.attr("best_value"_n);
    // With mode "min" and a best value of 0.50, a current 0.48 saves and becomes the best; another
    // 0.48 in the next epoch does not. The result is taken as a truth value, so the monitored
    // entry has to be a scalar or something that compares like one.
    if (pyglue::to_bool(self.attr("monitor_op"_n)(current, best))) {
        if (verbose)
            logger.info("Epoch " + epoch_text + ": " + pyglue::str(monitor) + " improved from " +
                        pyglue::format(best, ".5f") + " to " + pyglue::format(current, ".5f") + ", saving model to " +
                        pyglue::str(filled));
        self.attr("best_value"_n) = current;
        // The best value was read into `best` before the update, so the log line above could show
        // both the old and the new number.
        self.attr("_save_model"_n)(filled, logs);
    } else if (verbose) {
        logger.debug("Epoch " + epoch_text + ": " + pyglue::str(monitor) + " did not improve from " +
                     pyglue::format(best, ".5f"));
    }
}

void checkpoint_save_model(nb::handle self, pyglue::file_name name, nb::dict logs) {
    const nb::str& filepath = name.text;
    // A missing model is reported and not raised, so a training loop that does not put its model
    // into logs runs on without checkpoints.
    nb::object model = pyglue::find_item(logs, "model"_n);
    if (!model.is_valid() || model.is_none()) {
        logger.warning("No model found in logs to save");
        return;
    }
    try {
        // Needed at each save, since the filled path can name a directory that did not exist when
        // the callback was made, for example one per epoch. It stands inside the try so that a
        // failure here is logged like a failed write.
        make_directory(os_path_dirname(filepath));
        if (pyglue::to_bool(self.attr("save_weights_only"_n))) {
            nb::object get_weights = pyglue::find_attr(model, "get_weights"_n);
            // There is no fallback to pickling the whole model: when only weights were asked for
            // and the model cannot give them, nothing is written.
            if (!get_weights.is_valid()) {
                logger.warning("Model does not have get_weights method");
                return;
            }
            // The steps that write are looked up on the instance, so a subclass can change the
            // file format by overriding `_save_weights` or `_save_full_model` and still keep the
            // directory and error handling of this method.
            self.attr("_save_weights"_n)(filepath, get_weights(), logs);
        } else {
            self.attr("_save_full_model"_n)(filepath, model, logs);
        }
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller and can still stop the training. Ordinary errors, such as a full disk or an
        // object that cannot be pickled, end in the log.
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("Error saving model: " + pyglue::str(e.value()));
    }
}

/// Pickles {first_key: value, "metrics": logs without "model", "timestamp": time.time()} and writes it.
void write_checkpoint(nb::handle filepath, const pyglue::name& first_key, nb::handle value, nb::dict logs) {
    nb::dict metrics;
    for (auto [key, item] : logs) {
        nb::object k = nb::borrow(key), v = nb::borrow(item);
        // Leaving the model out keeps a weights checkpoint from pickling the whole model through
        // its metrics. Other entries are kept whatever their type, so each of them must be
        // picklable.
        if (!is_model_key(k)) metrics[k] = v;
    }
    nb::dict record;
    record[first_key] = value;
    record["metrics"_n] = metrics;
    record["timestamp"_n] = pyglue::wall_clock(this_module);
    // Pickled in full before any file is opened, so an object that cannot be pickled fails without
    // a temporary file having been made.
    nb::object bytes = pickle_dumps(record);
    // The earlier checkpoint stays whole until the new one is on disk.
    pyglue::atomic_file out(filepath);
    out.open("wb").attr("write"_n)(bytes);
    // The target is replaced only here. If the write throws, `out` is destroyed without a commit
    // and the file under the final name is still the earlier one.
    out.commit();
}

void define_model_checkpoint(nb::module_& m) {
    nb::object f = nb::bool_(false), t = nb::bool_(true);
    pyglue::class_builder(m, "ModelCheckpoint")
        .doc(
            "Saves the model found under logs['model'] at the end of epochs, every epoch or on improvement of "
            "`monitor`. A checkpoint is a pickled dict {'model' or 'weights', 'metrics', 'timestamp'}, written "
            "to a temporary file and renamed, so a failed save leaves the previous file intact.\n\n"
            "Loading a checkpoint with pickle runs code from the file: load checkpoints only from trusted "
            "locations. `filepath` is filled by str.format from `epoch` and the entries of logs, which can "
            "read attributes and items of logged objects and choose the directory: do not take the template "
            "from an untrusted configuration.\n\n"
            "An epoch whose logs lack `monitor` (or hold None under it) saves nothing, in either mode: it logs a "
            "warning when verbose, and the first such epoch of an instance also issues a RuntimeWarning.")
        .def("__init__",
             {"self",
              "filepath",
              {"monitor", nb::str("val_loss")},
              {"mode", nb::str("min")},
              {"save_best_only", f},
              {"save_weights_only", f},
              {"verbose", t}},
             checkpoint_init)
        .def("on_epoch_end", {"self", "epoch", {"logs", nb::none()}}, checkpoint_epoch_end,
             "Fill the path template and save when due.")
        .def("_save_model", {"self", "filepath", "logs"}, checkpoint_save_model,
             "Save logs['model'] (or its weights) to filepath; errors are logged, not raised.")
        .def(
            "_save_full_model", {"self", "filepath", "model", "logs"},
            [](nb::handle, nb::str filepath, nb::handle model, nb::dict logs) {
                // The first key is what tells the two kinds of checkpoint apart when one is read
                // back: "model" here, "weights" in `_save_weights`.
                write_checkpoint(filepath, "model"_n, model, logs);
            },
            "Write a checkpoint record holding the model object.")
        .def(
            "_save_weights", {"self", "filepath", "weights", "logs"},
            [](nb::handle, nb::str filepath, nb::handle weights, nb::dict logs) {
                write_checkpoint(filepath, "weights"_n, weights, logs);
            },
            "Write a checkpoint record holding the weights.")
        .finish({callback_class.get()});
}

// ---------------------------------------------------------------- CSVLogger

void csv_init(nb::handle self, pyglue::file_name name, nb::str separator, bool append) {
    const nb::str& filename = name.text;
    self.attr("filename"_n) = filename;
    self.attr("separator"_n) = separator;
    self.attr("append"_n) = nb::bool_(append);
    self.attr("writer"_n) = nb::none();
    self.attr("csv_file"_n) = nb::none();
    // None means that the columns are not fixed yet; the first epoch after on_train_begin replaces
    // it with the list of column names.
    self.attr("keys"_n) = nb::none();
    // The file name is no template, so its directory can be made at once, but the file itself is
    // opened only when training begins. Constructing the callback leaves an existing log as it is.
    make_directory(os_path_dirname(filename));
    logger.info("Initialized CSVLogger: filename=" + pyglue::str(filename));
}

void csv_train_begin(nb::handle self, std::optional<nb::dict>) {
    // A logger reused for another run closes its old file and starts new columns and a new writer.
    nb::object previous = self.attr("csv_file"_n);
    // on_train_end closes the file but leaves it in `csv_file`, so after a finished run this
    // closes it a second time, which does nothing for a Python file. After a run that broke off it
    // is the first close.
    if (!previous.is_none()) previous.attr("close"_n)();
    // Dropping the keys makes the next epoch end build a new writer and header; the old writer is
    // bound to the file just closed.
    self.attr("keys"_n) = nb::none();
    self.attr("writer"_n) = nb::none();
    nb::str mode(pyglue::to_bool(self.attr("append"_n)) ? "a" : "w");
    // The csv module writes its own line ends. Without newline="" the text layer would translate
    // them again, which on Windows puts a blank line after each record.
    self.attr("csv_file"_n) = open_file(self.attr("filename"_n), mode, nb::arg("newline") = "");
}

void csv_epoch_end(nb::handle self, nb::int_ epoch, std::optional<nb::dict> given) {
    nb::dict logs = logs_or_fresh(given);
    nb::dict row;
    // Put in first so that it is the first column. If logs has its own scalar "epoch", the loop
    // replaces the value but the column keeps its place: epoch 3 with logs {"epoch": 7, "loss":
    // 0.5} writes 7,0.5.
    row["epoch"_n] = epoch;
    for (auto [key, item] : logs) {
        nb::object k = nb::borrow(key), v = nb::borrow(item);
        if (is_model_key(k)) continue;
        // Text is accepted here, unlike in numeric_metrics. None, lists and arrays are left out,
        // so they get no column.
        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyUnicode_Check(v.ptr())) row[k] = v;
    }
    // Runs once per training run and needs the file that on_train_begin opened. If the first row
    // has epoch and loss, these are the columns from then on; a later row without loss gets an
    // empty field there.
    if (self.attr("keys"_n).is_none()) {
        nb::object keys = pyglue::list_of(row);
        self.attr("keys"_n) = keys;
        self.attr("writer"_n) =
            dict_writer(self.attr("csv_file"_n), keys, nb::arg("delimiter") = self.attr("separator"_n));
        self.attr("writer"_n).attr("writeheader"_n)();
    }
    self.attr("writer"_n).attr("writerow"_n)(row);
    // Pushes each record out of Python's buffer, so the epochs so far can be read while training
    // runs and are not lost if the process dies.
    self.attr("csv_file"_n).attr("flush"_n)();
}

void csv_train_end(nb::handle self, std::optional<nb::dict>) {
    nb::object file = self.attr("csv_file"_n);
    // Nothing was opened if on_train_begin never ran, so there is nothing to close or report.
    if (file.is_none()) return;
    file.attr("close"_n)();
    logger.info("Training log saved to " + pyglue::str(self.attr("filename"_n)));
}

void define_csv_logger(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "CSVLogger")
        .doc(
            "Writes one CSV record per epoch: 'epoch', then the scalar entries of logs (int, float, str, bool). "
            "Columns are fixed by the first epoch; a later new key raises ValueError. With append a new "
            "header is written after the existing content. Values are written as given: a text value "
            "beginning with '=', '+', '-' or '@' is read as a formula by spreadsheets.")
        .def("__init__", {"self", "filename", {"separator", nb::str(",")}, {"append", nb::bool_(false)}}, csv_init)
        .def("on_train_begin", {"self", {"logs", none}}, csv_train_begin, "Open the log file.")
        .def("on_epoch_end", {"self", "epoch", {"logs", none}}, csv_epoch_end, "Write one record and flush.")
        .def("on_train_end", {"self", {"logs", none}}, csv_train_end, "Close the log file.")
        .finish({callback_class.get()});
}

// --------------------------------------------------------- ProgressCallback

void progress_init(nb::handle self, nb::int_ print_freq, std::optional<nb::list> metrics, nb::int_ verbose) {
    // An epoch is shown when its number is a multiple of print_freq: 0 has no multiples to divide by.
    if (print_freq.equal(nb::int_(0)))
        pyglue::raise(PyExc_ValueError,
                      "print_freq must not be 0 (an epoch is shown when its number is a multiple "
                      "of print_freq), got 0");
    self.attr("print_freq"_n) = print_freq;
    // A given list is kept itself. An empty one is stored as empty but selects nothing at epoch
    // end, which has the same effect as None.
    self.attr("metrics_to_display"_n) = metrics ? nb::object(*metrics) : nb::none();
    self.attr("verbose"_n) = verbose;
    self.attr("start_time"_n) = nb::none();
    self.attr("epoch_start_time"_n) = nb::none();
}

void progress_train_begin(nb::handle self, std::optional<nb::dict>) {
    // Start times are kept whatever `verbose` says, so switching it on during a run still gives
    // correct durations.
    self.attr("start_time"_n) = pyglue::wall_clock(this_module);
    if (pyglue::to_bool(self.attr("verbose"_n))) logger.info("Training started");
}

void progress_epoch_begin(nb::handle self, nb::int_, std::optional<nb::dict>) {
    self.attr("epoch_start_time"_n) = pyglue::wall_clock(this_module);
}

void progress_epoch_end(nb::handle self, nb::int_ epoch, std::optional<nb::dict> given) {
    nb::dict logs = logs_or_fresh(given);
    nb::object rest = pyglue::remainder(epoch, self.attr("print_freq"_n));
    // With print_freq 5, epoch 10 leaves 0 and is shown, while 12 leaves 2 and returns here. Epoch
    // 0 leaves 0 for every divisor, so a run counted from 0 shows its first epoch.
    if (pyglue::to_bool(rest)) return;
    nb::object started = self.attr("epoch_start_time"_n);
    // If on_epoch_begin was not called there is no start time, and the line shows 0.00s instead of
    // failing on a subtraction from None.
    nb::object elapsed =
        pyglue::to_bool(started) ? nb::object(pyglue::wall_clock(this_module) - started) : nb::object(nb::int_(0));
    nb::object wanted = self.attr("metrics_to_display"_n);
    // None and an empty list are both false, so both show every metric.
    const bool select = pyglue::to_bool(wanted);
    std::string metrics;
    for (auto [key, item] : logs) {
        nb::object k = nb::borrow(key), v = nb::borrow(item);
        if (select && !pyglue::contains(wanted, k)) continue;
        // Tested after the selection, so the model is never printed, even when "model" stands in
        // metrics_to_display.
        if (is_model_key(k)) continue;
        if (!metrics.empty()) metrics += " - ";
        // Only floats get a fixed number of decimals; anything else is shown as str() gives it.
        // {"loss": 0.25, "step": 10} becomes "loss: 0.250000 - step: 10".
        metrics += pyglue::str(k) + ": " + (PyFloat_Check(v.ptr()) ? pyglue::format(v, ".6f") : pyglue::str(v));
    }
    if (pyglue::to_bool(self.attr("verbose"_n)))
        logger.info("Epoch " + pyglue::str(epoch) + " - " + pyglue::format(elapsed, ".2f") + "s - " + metrics);
}

void progress_train_end(nb::handle self, std::optional<nb::dict>) {
    if (!pyglue::to_bool(self.attr("verbose"_n))) return;
    nb::object started = self.attr("start_time"_n);
    // Without on_train_begin there is no start time, and the hook stays silent instead of
    // reporting a duration it cannot know.
    if (!pyglue::to_bool(started)) return;
    nb::object total = pyglue::wall_clock(this_module) - started;
    logger.info("Training completed in " + pyglue::format(total, ".2f") + "s");
}

void define_progress_callback(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "ProgressCallback")
        .doc(
            "Logs progress lines at info level: training start, every print_freq-th epoch with its duration "
            "and metrics, and the total training time. An epoch is shown when its number is a multiple of\n"
            "print_freq (a negative print_freq shows the same epochs as its magnitude); 0 is refused (ValueError).")
        .def("__init__", {"self", {"print_freq", nb::int_(1)}, {"metrics_to_display", none}, {"verbose", nb::int_(1)}},
             progress_init)
        .def("on_train_begin", {"self", {"logs", none}}, progress_train_begin, "Start the training clock.")
        .def("on_epoch_begin", {"self", "epoch", {"logs", none}}, progress_epoch_begin, "Start the epoch clock.")
        .def("on_epoch_end", {"self", "epoch", {"logs", none}}, progress_epoch_end, "Log the epoch's line.")
        .def("on_train_end", {"self", {"logs", none}}, progress_train_end, "Log the total training time.")
        .finish({callback_class.get()});
}

// ------------------------------------------------------- LearningRateLogger

void lr_init(nb::handle self, bool verbose) {
    self.attr("verbose"_n) = nb::bool_(verbose);
    self.attr("lr_history"_n) = nb::list();
}

void lr_epoch_end(nb::handle self, nb::int_ epoch, std::optional<nb::dict> given) {
    nb::dict logs = logs_or_fresh(given);
    nb::object rate = pyglue::find_item(logs, "lr"_n);
    // A false value under "lr", such as None, gives way to "learning_rate": {"lr": None,
    // "learning_rate": 0.01} records 0.01. The second key is taken as it is, so a 0.0 found there
    // is recorded.
    if (!rate.is_valid() || !pyglue::to_bool(rate)) {
        rate = pyglue::find_item(logs, "learning_rate"_n);
        if (!rate.is_valid()) return;
    }
    // A None that came from "learning_rate" is dropped here, so the history holds no record
    // without a rate.
    if (rate.is_none()) return;
    nb::dict record;
    record["epoch"_n] = epoch;
    record["lr"_n] = rate;
    // The epoch is stored beside the rate because epochs without a rate add nothing, so a record's
    // position in the list need not equal its epoch number.
    self.attr("lr_history"_n).attr("append"_n)(record);
    if (pyglue::to_bool(self.attr("verbose"_n)))
        logger.info("Epoch " + pyglue::str(epoch) + ": learning_rate = " + pyglue::format(rate, ".6e"));
}

nb::object lr_history(nb::handle self) {
    nb::object history = self.attr("lr_history"_n);
    // `lr_history` is a public attribute that may have been assigned from outside, so its type is
    // checked before it is handed out; None is let through.
    if (!history.is_none() && !PyList_Check(history.ptr()))
        pyglue::raise(PyExc_TypeError, "Expected list, got " + pyglue::type_name(history));
    // This is the list that on_epoch_end appends to, so the caller sees later epochs in it, and
    // clearing it clears the recorded history.
    return history;
}

void define_learning_rate_logger(nb::module_& m) {
    pyglue::class_builder(m, "LearningRateLogger")
        .doc("Keeps the learning rate found in logs['lr'] (or logs['learning_rate']) at each epoch end.")
        .def("__init__", {"self", {"verbose", nb::bool_(true)}}, lr_init)
        .def("on_epoch_end", {"self", "epoch", {"logs", nb::none()}}, lr_epoch_end, "Record the epoch's rate.")
        .def("get_lr_history", {"self"}, lr_history, "The list of {'epoch', 'lr'} records itself.")
        .finish({callback_class.get()});
}

// -------------------------------------------------------- tracking libraries

// ------------------------------------------------------ TensorBoardCallback

void tensorboard_init(nb::handle self, nb::str log_dir, bool write_graph, nb::handle update_freq) {
    pyglue::fs_path(log_dir);  // a NUL is refused as open() refuses it
    // Only numbers are checked; a text passes whatever it says. Written as "not at least 1"
    // instead of "less than 1" so that NaN, for which both comparisons are false, is refused as
    // well. 0.5 is refused and 1 is accepted.
    if (pyglue::is_real_number(update_freq) && !pyglue::greater_equal(update_freq, nb::int_(1)))
        pyglue::raise(PyExc_ValueError,
                      "update_freq must be 'epoch', 'batch' or a number of batches of at least 1, got " +
                          pyglue::repr(update_freq));
    self.attr("log_dir"_n) = log_dir;
    self.attr("write_graph"_n) = nb::bool_(write_graph);
    self.attr("update_freq"_n) = update_freq;
    self.attr("writer"_n) = nb::none();
    // An invalid result stands for an import that failed with ImportError. The callback is still
    // made; its flag is false and its hooks then do nothing, so a training script runs without the
    // library.
    nb::object writer_type = pyglue::guarded_import_from("torch.utils.tensorboard", "SummaryWriter");
    if (writer_type.is_valid()) {
        self.attr("tensorboard_available"_n) = nb::bool_(true);
        // Set only when the import succeeded, which is why on_train_begin tests
        // `tensorboard_available` before it reads this attribute.
        self.attr("SummaryWriter"_n) = writer_type;
    } else {
        logger.warning("TensorBoard not available. Install with: pip install tensorboard");
        self.attr("tensorboard_available"_n) = nb::bool_(false);
    }
}

void tensorboard_train_begin(nb::handle self, std::optional<nb::dict>) {
    if (!pyglue::to_bool(self.attr("tensorboard_available"_n))) return;
    nb::object log_dir = self.attr("log_dir"_n);
    // Each training run gets a writer of its own, so a callback used for a second run does not
    // write to the one closed at the end of the first.
    self.attr("writer"_n) = self.attr("SummaryWriter"_n)(log_dir);
    logger.info("TensorBoard logging to " + pyglue::str(log_dir));
}

void tensorboard_epoch_end(nb::handle self, nb::int_ epoch, std::optional<nb::dict> logs) {
    if (!pyglue::to_bool(self.attr("tensorboard_available"_n))) return;
    nb::object writer = self.attr("writer"_n);
    // The writer is None until on_train_begin has run, so an epoch reported before that is skipped
    // without an error.
    if (writer.is_none() || !logs || PyDict_GET_SIZE(logs->ptr()) == 0) return;
    for (auto [key, item] : nb::borrow<nb::dict>(*logs)) {
        nb::object k = nb::borrow(key), v = nb::borrow(item);
        if (is_model_key(k)) continue;
        // The key becomes the tag and the epoch the step. True and False count as ints here and
        // are written too; text and None are left out.
        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) writer.attr("add_scalar"_n)(k, v, epoch);
    }
}

void tensorboard_train_end(nb::handle self, std::optional<nb::dict>) {
    nb::object writer = self.attr("writer"_n);
    // This also covers a missing library: the writer then stays None from the constructor on, so
    // the availability flag need not be read here.
    if (writer.is_none()) return;
    writer.attr("close"_n)();
    logger.info("TensorBoard writer closed");
}

void define_tensorboard_callback(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "TensorBoardCallback")
        .doc(
            "Writes the numeric metrics of each epoch as TensorBoard scalars through PyTorch's SummaryWriter "
            "(torch.utils.tensorboard, loaded by the constructor). update_freq: the update frequency, 'epoch' "
            "or a batch number (a number below 1 is refused with ValueError); scalars are written once per "
            "epoch. A log_dir holding a NUL is refused with ValueError, as open() refuses it.")
        .def("__init__",
             {"self",
              {"log_dir", nb::str("./logs")},
              {"write_graph", nb::bool_(false)},
              {"update_freq", nb::str("epoch")}},
             tensorboard_init)
        .def("on_train_begin", {"self", {"logs", none}}, tensorboard_train_begin, "Make a writer on log_dir.")
        .def("on_epoch_end", {"self", "epoch", {"logs", none}}, tensorboard_epoch_end, "Write the epoch's scalars.")
        .def("on_train_end", {"self", {"logs", none}}, tensorboard_train_end, "Close the writer.")
        .finish({callback_class.get()});
}

// ----------------------------------------------------------- MLflowCallback

/// A tracking hook whose library errors propagate with URL passwords masked, so a tracking URI given with
/// credentials never shows them in an error or its traceback.
template <auto Hook>
struct masked_hook;
// Takes the parameter types from the hook itself, so `call` has the same signature and the binding
// converts the arguments as it would for the bare hook. For mlflow_epoch_end, Args is nb::int_,
// std::optional<nb::dict>.
template <typename... Args, void (*Hook)(nb::handle, Args...)>
struct masked_hook<Hook> {
    static void call(nb::handle self, Args... args) {
        // The call runs inside the lambda so that a library error passes through the masking on
        // its way out. Moving the arguments is fine because `call` owns them by value and uses
        // them once.
        pyglue::with_masked_errors([&] { Hook(self, std::move(args)...); });
    }
};

void mlflow_init(nb::handle self, std::optional<nb::str> tracking_uri, nb::str experiment_name,
                 std::optional<nb::str> run_name, bool log_models) {
    self.attr("tracking_uri"_n) = tracking_uri ? nb::object(*tracking_uri) : nb::none();
    self.attr("experiment_name"_n) = experiment_name;
    self.attr("run_name"_n) = run_name ? nb::object(*run_name) : nb::none();
    self.attr("log_models"_n) = nb::bool_(log_models);
    // None until start_run has succeeded; the later hooks take it as the sign that there is no run
    // to log to or to end.
    self.attr("run"_n) = nb::none();
    nb::object mlflow = pyglue::import_if_available("mlflow");
    if (mlflow.is_valid()) {
        self.attr("mlflow_available"_n) = nb::bool_(true);
        // The module is kept on the instance, and only when it was found. Each hook therefore
        // tests `mlflow_available` before it touches this attribute.
        self.attr("mlflow"_n) = mlflow;
    } else {
        logger.warning("MLflow not available. Install with: pip install mlflow");
        self.attr("mlflow_available"_n) = nb::bool_(false);
    }
}

void mlflow_train_begin(nb::handle self, std::optional<nb::dict> given) {
    if (!pyglue::to_bool(self.attr("mlflow_available"_n))) return;
    nb::dict logs = given ? *given : nb::dict();
    // Made before the first library call and alive until the hook returns, so all the requests
    // below run under the same limits.
    korvane::ml::mlflow_http_bounds bounds;
    nb::object mlflow = self.attr("mlflow"_n);
    nb::object uri = self.attr("tracking_uri"_n);
    // None or an empty text leaves the tracking URI as MLflow itself has it configured.
    if (pyglue::to_bool(uri)) mlflow.attr("set_tracking_uri"_n)(uri);
    // The order matters: the experiment is looked up on the server chosen above, and start_run
    // opens its run in the experiment that is current at that moment.
    mlflow.attr("set_experiment"_n)(self.attr("experiment_name"_n));
    nb::object run = mlflow.attr("start_run"_n)(nb::arg("run_name") = self.attr("run_name"_n));
    // Stored before the parameters are logged, so if log_params fails the run is already known and
    // on_train_end can still end it.
    self.attr("run"_n) = run;
    nb::object params = pyglue::find_item(logs, "params"_n);
    if (params.is_valid() && pyglue::to_bool(params)) mlflow.attr("log_params"_n)(params);
    logger.info("MLflow run started: " + pyglue::str(run.attr("info"_n).attr("run_id"_n)));
}

void mlflow_epoch_end(nb::handle self, nb::int_ epoch, std::optional<nb::dict> logs) {
    if (!pyglue::to_bool(self.attr("mlflow_available"_n)) || self.attr("run"_n).is_none()) return;
    nb::dict metrics = numeric_metrics(logs ? nb::handle(*logs) : nb::handle(Py_None));
    // Returns before the limits are set up and a request is made, so an epoch without numeric
    // entries costs no contact with the server.
    if (PyDict_GET_SIZE(metrics.ptr()) == 0) return;
    korvane::ml::mlflow_http_bounds bounds;
    self.attr("mlflow"_n).attr("log_metrics"_n)(metrics, nb::arg("step") = epoch);
}

/// Logs the model as an artifact: a str or path-like value as the path it names, any other object pickled
/// to model.pkl in a temporary directory that is removed afterwards.
void log_model_artifact(nb::handle mlflow, nb::handle model) {
    // A text is taken as a path and not as a model to pickle, so MLflow uploads the file it names.
    // os.fspath turns a path object into the plain path.
    if (PyUnicode_Check(model.ptr()) || nb::isinstance(model, os_pathlike)) {
        mlflow.attr("log_artifact"_n)(os_fspath(model));
        return;
    }
    // Pickled before the directory is made, so a model that cannot be pickled leaves nothing to
    // clean up.
    nb::object bytes = pickle_dumps(model);
    nb::object directory = temp_directory();
    try {
        nb::object path = directory + nb::str("/model.pkl");
        nb::object file = open_file(path, "wb");
        try {
            file.attr("write"_n)(bytes);
        } catch (...) {
            // Sets aside any pending Python error while close() runs. A failure of close() is
            // cleared, so the rethrow below reports the failed write, which is the cause.
            nb::error_scope pending;
            try {
                file.attr("close"_n)();
            } catch (...) {
                PyErr_Clear();
            }
            throw;
        }
        // Closing flushes the buffer; log_artifact reads the file by its path and would otherwise
        // find it empty or cut short.
        file.attr("close"_n)();
        mlflow.attr("log_artifact"_n)(path);
    } catch (...) {
        nb::error_scope pending;
        try {
            // mkdtemp leaves the removal to its caller, so it is done on this path and again after
            // success. With ignore_errors a file that cannot be deleted does not hide the error
            // that led here.
            rmtree(directory, nb::arg("ignore_errors") = true);
        } catch (...) {
            PyErr_Clear();
        }
        throw;
    }
    rmtree(directory, nb::arg("ignore_errors") = true);
}

void mlflow_train_end(nb::handle self, std::optional<nb::dict> logs) {
    if (!pyglue::to_bool(self.attr("mlflow_available"_n)) || self.attr("run"_n).is_none()) return;
    korvane::ml::mlflow_http_bounds bounds;
    nb::object mlflow = self.attr("mlflow"_n);
    // Read at each end of training, so log_models can still be changed on the instance while a run
    // is going on.
    if (pyglue::to_bool(self.attr("log_models"_n)) && logs && PyDict_GET_SIZE(logs->ptr()) > 0) {
        nb::object model = pyglue::find_item(*logs, "model"_n);
        if (model.is_valid() && pyglue::to_bool(model)) {
            try {
                log_model_artifact(mlflow, model);
            } catch (nb::python_error& e) {
                // The run is process-wide: end it as failed so the next run can start, then re-raise.
                e.restore();
                {
                    // The error was just put back into Python's error indicator, and end_run must
                    // not be called with one set. This scope takes it out for the call and puts it
                    // back when the block ends.
                    nb::error_scope pending;
                    try {
                        mlflow.attr("end_run"_n)(nb::arg("status") = "FAILED");
                    } catch (...) {
                        // A failure to end the run, for instance because the same server does not
                        // answer, is dropped so that the caller sees the error that came first.
                        PyErr_Clear();
                    }
                }
                // Picks the original error up again from the indicator. It has to stand after the
                // inner block, because the indicator is refilled only when `pending` is destroyed.
                // The throw also skips the ordinary end_run below, so the run is not ended twice.
                throw nb::python_error();
            }
        }
    }
    mlflow.attr("end_run"_n)();
    logger.info("MLflow run ended");
}

// The constructor is bound directly because it only stores the tracking URI. The three hooks go
// through masked_hook, since their library calls can raise errors that contain it.
void define_mlflow_callback(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "MLflowCallback")
        .doc(
            "Tracks training as an MLflow run: parameters from logs['params'] at the start, numeric metrics "
            "per epoch with the epoch as step, the run ended at the end. With log_models, logs['model'] is "
            "logged as an artifact (a path as given, another object pickled to model.pkl); if that fails the "
            "run is ended as FAILED and the error re-raised. MLflow's current run is process-wide: use one "
            "MLflow tracker per run. During the hooks' calls a request to a tracking server waits at most 5 s "
            "for a connection or a read, its answer must be complete 5 s after it was sent, it is retried at "
            "most once and never waits for a Retry-After, so an unreachable, silent or trickling server fails "
            "the hook within seconds; MLflow's variables "
            "MLFLOW_HTTP_REQUEST_TIMEOUT, MLFLOW_HTTP_REQUEST_MAX_RETRIES and "
            "MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER set by the user hold instead.")
        .def("__init__",
             {"self",
              {"tracking_uri", none},
              {"experiment_name", nb::str("davovad_ad")},
              {"run_name", none},
              {"log_models", nb::bool_(false)}},
             mlflow_init)
        .def("on_train_begin", {"self", {"logs", none}}, masked_hook<mlflow_train_begin>::call,
             "Start a run and log parameters.")
        .def("on_epoch_end", {"self", "epoch", {"logs", none}}, masked_hook<mlflow_epoch_end>::call,
             "Log the epoch's metrics.")
        .def("on_train_end", {"self", {"logs", none}}, masked_hook<mlflow_train_end>::call, "End the run.")
        .finish({callback_class.get()});
}

// ------------------------------------------------------------ WandBCallback

void wandb_init(nb::handle self, nb::str project, std::optional<nb::str> entity, std::optional<nb::str> name,
                std::optional<nb::dict> config) {
    self.attr("project"_n) = project;
    self.attr("entity"_n) = entity ? nb::object(*entity) : nb::none();
    self.attr("name"_n) = name ? nb::object(*name) : nb::none();
    // A non-empty dict is kept itself, so changes the caller makes before training begins still
    // reach the run.
    self.attr("config"_n) = config && PyDict_GET_SIZE(config->ptr()) > 0 ? *config : nb::dict();
    nb::object wandb = pyglue::import_if_available("wandb");
    if (wandb.is_valid()) {
        self.attr("wandb_available"_n) = nb::bool_(true);
        self.attr("wandb"_n) = wandb;
    } else {
        logger.warning("Weights & Biases not available. Install with: pip install wandb");
        self.attr("wandb_available"_n) = nb::bool_(false);
    }
}

void wandb_train_begin(nb::handle self, std::optional<nb::dict> given) {
    if (!pyglue::to_bool(self.attr("wandb_available"_n))) return;
    nb::dict logs = given ? *given : nb::dict();
    // The parameters are merged into a copy, so `config` keeps the user's settings and a second
    // run does not inherit the parameters of the first.
    nb::dict config = pyglue::dict_copy(self.attr("config"_n));
    nb::object params = pyglue::find_item(logs, "params"_n);
    if (params.is_valid()) {
        // A list of pairs is refused with a clear message, and so is a None stored under "params",
        // whereas the MLflow hook passes over a None there.
        if (!nb::isinstance(params, mapping_abc))
            pyglue::raise(PyExc_TypeError, "logs['params'] must be a mapping, got " + pyglue::type_name(params));
        // On a shared key the parameters win: config {"lr": 0.1} with params {"lr": 0.01,
        // "layers": 2} gives {"lr": 0.01, "layers": 2}.
        for (nb::handle key : nb::object(params.attr("keys"_n)())) config[key] = params[key];
    }
    nb::object wandb = self.attr("wandb"_n);
    wandb.attr("init"_n)(nb::arg("project") = self.attr("project"_n), nb::arg("entity") = self.attr("entity"_n),
                         nb::arg("name") = self.attr("name"_n), nb::arg("config") = config);
    // The name is read from the run and not from the attribute, because W&B chooses one itself
    // when none was given.
    logger.info("W&B run initialized: " + pyglue::str(wandb.attr("run"_n).attr("name"_n)));
}

void wandb_epoch_end(nb::handle self, nb::int_ epoch, std::optional<nb::dict> logs) {
    if (!pyglue::to_bool(self.attr("wandb_available"_n))) return;
    nb::dict data = numeric_metrics(logs ? nb::handle(*logs) : nb::handle(Py_None));
    // Tested before the epoch is added; afterwards the dict would never be empty, and an epoch
    // without metrics would still be logged.
    if (PyDict_GET_SIZE(data.ptr()) == 0) return;
    // Replaces a numeric "epoch" from logs with the hook's own number, the reverse of what
    // CSVLogger does. numeric_metrics returned a new dict, so the caller's logs stay unchanged.
    data["epoch"_n] = epoch;
    self.attr("wandb"_n).attr("log"_n)(data);
}

void wandb_train_end(nb::handle self, std::optional<nb::dict>) {
    if (!pyglue::to_bool(self.attr("wandb_available"_n))) return;
    // No run object is kept on the instance: init, log and finish are functions of the wandb
    // module and act on its current run.
    self.attr("wandb"_n).attr("finish"_n)();
    logger.info("W&B run finished");
}

void define_wandb_callback(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "WandBCallback")
        .doc(
            "Tracks training as a Weights & Biases run: config merged with logs['params'] at the start, the "
            "numeric metrics and the epoch per epoch, the run finished at the end.")
        .def("__init__", {"self", "project", {"entity", none}, {"name", none}, {"config", none}}, wandb_init)
        .def("on_train_begin", {"self", {"logs", none}}, masked_hook<wandb_train_begin>::call, "Start a run.")
        .def("on_epoch_end", {"self", "epoch", {"logs", none}}, masked_hook<wandb_epoch_end>::call,
             "Log the epoch's metrics.")
        .def("on_train_end", {"self", {"logs", none}}, masked_hook<wandb_train_end>::call, "Finish the run.")
        .finish({callback_class.get()});
}

// ---------------------------------------------------------- create_callback

struct factory_entry {
    const char* key;
    // An attribute name of this module, not a pointer to the class, so the class is looked up when
    // a callback is made.
    const char* cls;
};
// The order here is the order in which the error message of create_callback lists the types. The
// docstring given to that function names the same keys and has to be kept in step by hand.
constexpr factory_entry callback_map[] = {
    {"checkpoint", "ModelCheckpoint"},   {"csv", "CSVLogger"},       {"tensorboard", "TensorBoardCallback"},
    {"mlflow", "MLflowCallback"},        {"wandb", "WandBCallback"}, {"progress", "ProgressCallback"},
    {"lr_logger", "LearningRateLogger"},
};

nb::object create_callback(std::string callback_type, nb::dict kwargs) {
    for (const factory_entry& e : callback_map) {
        if (callback_type != e.key) continue;
        // Read from the module at each call, so a class that was replaced there, in a test for
        // example, is the one that gets made.
        nb::object cls = this_module.attr(e.cls);
        nb::dict copy = pyglue::dict_copy(kwargs);
        // The constructor checks the arguments itself: "csv" without a filename or with an unknown
        // keyword fails with the constructor's own error.
        return pyglue::apply(cls, nb::tuple(), copy);
    }
    // Reached only when no key matched. The comparison is exact, so "CSV" ends here too, with a
    // message that lists the keys in the form ['checkpoint', 'csv', ...].
    std::string message = "Unsupported callback type: " + callback_type + ". Available types: [";
    bool first = true;
    for (const factory_entry& e : callback_map) {
        message += first ? "'" : ", '";
        message += e.key;
        message += "'";
        first = false;
    }
    pyglue::raise(PyExc_ValueError, message + "]");
}

void define_create_callback(nb::module_& m) {
    pyglue::def(m, "create_callback", {"callback_type", "**kwargs"}, create_callback,
                "Make a callback by type key ('checkpoint', 'csv', 'tensorboard', 'mlflow', 'wandb', 'progress', "
                "'lr_logger') with the keyword arguments of its constructor.");
}

}  // namespace

NB_MODULE(callbacks, m) {
    m.doc() = "Training callbacks: hooks, dispatcher, checkpoints, CSV logs, progress, learning rates and trackers.";
    // Gives the wall clock and create_callback their way back to the module's attributes, so it
    // must be done before any of them can run.
    this_module.bind(m);
    nb::object np = pyglue::import("numpy");
    np_inf = np.attr("inf"_n);
    np_less = np.attr("less"_n);
    np_greater = np.attr("greater"_n);
    nb::object os = pyglue::import("os");
    os_path_dirname = os.attr("path"_n).attr("dirname"_n);
    os_path_exists = os.attr("path"_n).attr("exists"_n);
    os_makedirs = os.attr("makedirs"_n);
    os_fspath = os.attr("fspath"_n);
    os_pathlike = os.attr("PathLike"_n);
    pickle_dumps = pyglue::import("pickle").attr("dumps"_n);
    open_file = pyglue::import("io").attr("open"_n);
    dict_writer = pyglue::import("csv").attr("DictWriter"_n);
    mapping_abc = pyglue::import("collections.abc").attr("Mapping"_n);
    temp_directory = pyglue::import("tempfile").attr("mkdtemp"_n);
    rmtree = pyglue::import("shutil").attr("rmtree"_n);
    // The name the wall clock reads: putting another object with a time() function under it
    // changes the timestamps and durations of these callbacks without touching Python's own time
    // module.
    m.attr("time"_n) = pyglue::import("time");
    m.attr("logger"_n) = logger.object();
    // Must come before the definitions that pass callback_class to finish(); until this call it
    // holds no class.
    define_callback(m);
    define_callback_list(m);
    define_model_checkpoint(m);
    define_csv_logger(m);
    define_progress_callback(m);
    define_learning_rate_logger(m);
    define_tensorboard_callback(m);
    define_mlflow_callback(m);
    define_wandb_callback(m);
    define_create_callback(m);
}
