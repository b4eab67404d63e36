// korvane.ml.training_autopilot: the training autopilot and its one-call-per-step orchestrator.
//
// TrainingAutopilot takes each step's metrics record and applies, in order, its phase rule
// (exploration -> convergence -> refinement), its depth rule (one layer at a time while expressibility is
// low, 50 steps apart), the policy feed (the record's gradient variance) and its plateau rule. Every
// adaptation is an AdaptationEvent in an in-memory log. TrainingOrchestrator builds the record from the
// step's loss, gradient and circuit.
//
// Invariants:
// - State lives in public attributes, read at every call; the rules run through attribute lookup on self,
//   so a subclass's rule takes effect. Records are read by attribute, so any object with the fields serves.
// - A gradient_variance of None is treated like a missing one (skipped by the feed and the phase rule).
// - Means follow NumPy's pairwise summation, so a mean of exactly 0.05 keeps the convergence phase.
// - Imports are lazy: the shot policy when an autopilot is built without one, the noise monitor and the
//   circuit metrics when an orchestrator is built, the metrics record at every update.
// - metrics_history and adaptation_log grow by one record and up to three events per step until reset:
//   memory is linear in the number of steps of a run.
// - A model whose set_circuit_depth raises leaves current_depth raised with no event and no cooldown, so
//   the next call tries again until max_depth is reached.
#include "native/pairwise.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Each training step enters through the orchestrator's update, which turns loss, gradient and
// circuit into one record and hands it to the autopilot's adapt. That call appends the record to
// the history first and then runs the rules, so their windows include the current step. The rules
// communicate only through attributes on the autopilot: a phase changed early in a call is the
// phase stamped on events logged later in it. Phases are compared by object identity, so the
// enumeration must be defined before an autopilot is built. Step numbers are expected to rise,
// because the depth rule measures its cooldown as a difference of steps.
pyglue::logger logger("korvane.ml.training_autopilot");
// Bound at module load; orchestrator_init looks TrainingAutopilot up through it by name, so a
// class assigned to that module attribute later is the one new orchestrators build.
pyglue::module_ref this_module;

// ------------------------------------------------------------------ TrainingPhase, AdaptationEvent

pyglue::kept<> phase_enum, exploration, convergence, refinement;
// Filled by define_event and used by log_event, so it has to be finished before a rule can log.
pyglue::record_type adaptation_event;

// The three members are fetched once and kept, which lets the rules test the phase with an
// identity check instead of comparing strings.
void define_phase(nb::module_& m) {
    phase_enum = pyglue::enumeration(m, "TrainingPhase",
                                     {{"EXPLORATION", nb::str("exploration")},
                                      {"CONVERGENCE", nb::str("convergence")},
                                      {"REFINEMENT", nb::str("refinement")}});
    exploration = phase_enum.get().attr("EXPLORATION"_n);
    convergence = phase_enum.get().attr("CONVERGENCE"_n);
    refinement = phase_enum.get().attr("REFINEMENT"_n);
}

void define_event(nb::module_& m) {
    // The field order is a contract with log_event, which passes its seven values by position;
    // reordering fields here without changing that call would store values under the wrong names.
    adaptation_event = pyglue::record_builder(m, "AdaptationEvent")
                           .doc(
                               "One adaptation: the step, the phase, the action taken, why, and the values before "
                               "and after.")
                           .fields({{"step", "int"},
                                    {"phase", "str"},
                                    {"action", "str"},
                                    {"reason", "str"},
                                    {"old_value", "Any"},
                                    {"new_value", "Any"},
                                    {"metadata", "Optional[Dict[str, Any]]", nb::none()}})
                           .finish();
}

// ------------------------------------------------------------------ TrainingAutopilot

void autopilot_init(nb::handle self, nb::int_ initial_depth, nb::int_ max_depth, nb::int_ min_depth,
                    nb::object measurement_policy, double expressibility_threshold, nb::int_ plateau_window,
                    double plateau_threshold) {
    self.attr("current_depth"_n) = initial_depth;
    self.attr("max_depth"_n) = max_depth;
    self.attr("min_depth"_n) = min_depth;
    // A policy passed in is stored as the same object, so autopilots given one policy share its
    // state, and resetting one of them resets the policy for the others too.
    if (measurement_policy.is_none())
        measurement_policy = pyglue::import("korvane.storage.shot_policy").attr("ShotPolicyPolicy"_n)();
    self.attr("measurement_policy"_n) = measurement_policy;
    self.attr("expressibility_threshold"_n) = nb::float_(expressibility_threshold);
    self.attr("plateau_window"_n) = plateau_window;
    self.attr("plateau_threshold"_n) = nb::float_(plateau_threshold);
    self.attr("current_phase"_n) = exploration.handle();
    self.attr("metrics_history"_n) = nb::list();
    self.attr("adaptation_log"_n) = nb::list();
    // Zero counts as the last increase, so the cooldown also covers the start of a run: at step 49
    // the distance is 49 and the depth rule declines, at step 50 it may act.
    self.attr("last_depth_increase_step"_n) = nb::int_(0);
    // Not a constructor argument, but read at each call, so assigning the attribute changes the
    // spacing from then on; reset leaves an assigned value in place.
    self.attr("depth_increase_cooldown"_n) = nb::int_(50);
    logger.info("Initialized TrainingAutopilot: depth=" + pyglue::str(initial_depth) + "-" + pyglue::str(max_depth) +
                ", expressibility_threshold=" + pyglue::float_repr(expressibility_threshold));
}

// The record's gradient_variance, or a null object when it has none (missing or None).
nb::object variance_of(nb::handle record) {
    nb::object v = pyglue::find_attr(record, "gradient_variance"_n);
    // Folding None into the null object leaves callers a single is_valid test for both cases.
    if (v.is_valid() && v.is_none()) return nb::object();
    return v;
}

// Builds the event positionally and appends it to the log. Callers pass the phase themselves
// because a transition is logged under the phase being left, while current_phase already holds the
// new one.
void log_event(nb::handle self, nb::handle step, nb::handle phase, const char* action, nb::handle reason,
               nb::handle old_value, nb::handle new_value, nb::handle metadata) {
    nb::object event = adaptation_event.make({step, phase, nb::str(action), reason, old_value, new_value, metadata});
    self.attr("adaptation_log"_n).attr("append"_n)(event);
}

// Gives the enumeration member's string, the form used in events, summaries, adapt's result and
// the request to the measurement policy. It is also bound directly as get_training_phase.
nb::object phase_value(nb::handle self) { return self.attr("current_phase"_n).attr("value"_n); }

nb::dict adapt(nb::handle self, nb::handle metrics, nb::handle model) {
    // Appending comes before the rules because the phase and plateau rules read the history, not
    // just their argument. If a rule raises, the record stays in the history.
    self.attr("metrics_history"_n).attr("append"_n)(metrics);
    nb::dict changes;
    // The value is read after the rule has run, so the result names the phase entered, not the one
    // left.
    if (pyglue::to_bool(self.attr("_update_training_phase"_n)(metrics))) changes["phase"] = phase_value(self);
    if (pyglue::to_bool(self.attr("_adapt_circuit_depth"_n)(metrics, model)))
        changes["circuit_depth"] = self.attr("current_depth"_n);
    // The feed does not add to the returned changes, so a step that only updated the policy still
    // returns an empty dict.
    if (nb::object variance = variance_of(metrics); variance.is_valid())
        self.attr("measurement_policy"_n).attr("update_policy"_n)(variance);
    // Detection takes no record because it works on the history alone; the handler gets the record
    // for its step number and the model for overriding subclasses.
    if (pyglue::to_bool(self.attr("_detect_plateau"_n)())) {
        changes["plateau_detected"] = nb::bool_(true);
        self.attr("_handle_plateau"_n)(metrics, model);
    }
    if (nb::len(changes) > 0)
        logger.info("Step " + pyglue::str(metrics.attr("step"_n)) + ": Adaptations made: " + pyglue::str(changes));
    return changes;
}

// Makes at most one transition per call: the branches are exclusive, so a record that ends
// exploration cannot also end convergence. Refinement has no branch and lasts until reset. The
// return value comes from comparing the phase object before and after, which avoids a flag in each
// branch.
bool update_training_phase(nb::handle self, nb::handle metrics) {
    nb::object old_phase = self.attr("current_phase"_n);
    if (old_phase.is(exploration.handle())) {
        nb::object step = metrics.attr("step"_n);
        // The bound is strict: a record at step 100 stays in exploration and one at step 101
        // leaves it.
        if (pyglue::greater(step, nb::int_(100))) {
            self.attr("current_phase"_n) = convergence.handle();
            log_event(self, step, nb::str("exploration"), "phase_transition", nb::str("completed exploration phase"),
                      nb::str("exploration"), nb::str("convergence"), nb::none());
        }
    } else if (old_phase.is(convergence.handle())) {
        nb::object history = self.attr("metrics_history"_n);
        // This counts records since the last reset, not steps spent in convergence. With one
        // record per step from 0, step 101 enters convergence with 102 records, so step 102
        // already passes and its window still holds exploration records. With a record every 10
        // steps, convergence starts at step 110 but the fiftieth record arrives at step 490.
        if (nb::len(history) >= 50) {
            std::vector<double> variances;
            for (nb::handle record : pyglue::slice(history, nb::int_(-20), nb::none())) {
                nb::object v = variance_of(record);
                // Records without a variance are dropped, not replaced by older ones, so the mean
                // may rest on fewer than 20 values, even on one.
                if (v.is_valid()) variances.push_back(pyglue::to_float(v));
            }
            // With no variance in the window there is nothing to average, and the phase holds.
            if (!variances.empty()) {
                double mean = native::pairwise_mean(variances);
                // A NaN among the variances makes the mean NaN and this comparison false, so the
                // phase holds until that record leaves the window.
                if (mean < 0.05) {
                    self.attr("current_phase"_n) = refinement.handle();
                    nb::dict metadata;
                    metadata["mean_variance"] = nb::float_(mean);
                    log_event(self, metrics.attr("step"_n), nb::str("convergence"), "phase_transition",
                              nb::str("gradients stabilized"), nb::str("convergence"), nb::str("refinement"), metadata);
                }
            }
        }
    }
    return !self.attr("current_phase"_n).is(old_phase);
}

// Runs its guards first and changes state only once all of them pass, so a False return means
// nothing was touched. Each call raises the depth by at most one layer.
bool adapt_circuit_depth(nb::handle self, nb::handle metrics, nb::handle model) {
    nb::object score = pyglue::find_attr(metrics, "expressibility_score"_n);
    // The orchestrator stores None as the score when update gets no circuit, so such steps never
    // deepen the circuit.
    if (!score.is_valid() || score.is_none()) return false;
    nb::object old_depth = self.attr("current_depth"_n);
    // Tests for below the maximum rather than for equality, so a starting depth above max_depth is
    // left alone instead of growing further.
    if (!pyglue::less(old_depth, self.attr("max_depth"_n))) return false;
    nb::object step = metrics.attr("step"_n);
    nb::object distance = pyglue::subtract(step, self.attr("last_depth_increase_step"_n));
    // After an increase at step 50, steps up to 99 are refused and step 100 may act again. A step
    // number lower than the last increase gives a negative distance and is refused as well.
    if (pyglue::less(distance, self.attr("depth_increase_cooldown"_n))) return false;
    // Strict again: with the default threshold, a score of 0.3 leaves the depth alone and 0.29
    // raises it.
    if (!pyglue::less(score, self.attr("expressibility_threshold"_n))) return false;

    nb::object new_depth = pyglue::add(old_depth, nb::int_(1));
    self.attr("current_depth"_n) = new_depth;
    // The model is optional, and so is its setter. Without either, the increase is still recorded
    // and reported, and the caller can apply it by reading current_depth.
    if (!model.is_none())
        if (nb::object setter = pyglue::find_attr(model, "set_circuit_depth"_n); setter.is_valid()) setter(new_depth);
    self.attr("last_depth_increase_step"_n) = step;
    std::string shown = pyglue::format(score, ".3f");
    nb::dict metadata;
    // The metadata keeps the unrounded score, since the reason text shows only three decimals.
    metadata["expressibility"] = score;
    log_event(self, step, phase_value(self), "increase_depth", nb::str(("low expressibility (" + shown + ")").c_str()),
              old_depth, new_depth, metadata);
    logger.info("Step " + pyglue::str(step) + ": Increased circuit depth: " + pyglue::str(old_depth) + " → " +
                pyglue::str(new_depth) + " (expressibility=" + shown + ")");
    return true;
}

// Compares the mean of the oldest five losses in the window with the mean of the newest five. With
// the defaults, means of 0.520 and 0.515 differ by 0.005, below 0.01, which is a plateau. It
// changes no state; the event is logged by the handler.
bool detect_plateau(nb::handle self) {
    nb::object history = self.attr("metrics_history"_n);
    nb::object window = self.attr("plateau_window"_n);
    // Too little history is not a plateau, so with the default window the first possible detection
    // is at the twentieth record.
    if (pyglue::less(nb::int_(nb::len(history)), window)) return false;
    std::vector<double> losses;
    for (nb::handle record : pyglue::slice(history, pyglue::negative(window), nb::none()))
        losses.push_back(pyglue::to_float(record.attr("train_loss"_n)));
    // Capping at the number of losses keeps both spans inside the vector. In windows shorter than
    // ten the groups overlap: with eight losses, the fourth and fifth belong to both means, which
    // pulls the means together.
    size_t five = losses.size() < 5 ? losses.size() : 5;
    std::span<const double> all(losses);
    double early = native::pairwise_mean(all.first(five)), late = native::pairwise_mean(all.last(five));
    // The absolute value means a rising loss counts as movement too: going from 0.5 to 0.9 gives
    // 0.4 and is not a plateau.
    double improvement = std::fabs(early - late);
    bool plateau = improvement < pyglue::scalar<double>(self.attr("plateau_threshold"_n), "plateau_threshold");
    if (plateau)
        logger.warning("Training plateau detected: improvement=" + pyglue::format_float(improvement, ".6f") + " over " +
                       pyglue::str(window) + " steps");
    return plateau;
}

// Only records and warns; depth, phase and model stay as they are. There is no cooldown here, so a
// stagnating loss adds one event for each step on which it is detected.
void handle_plateau(nb::handle self, nb::handle metrics, nb::handle) {
    nb::object step = metrics.attr("step"_n);
    nb::dict metadata;
    metadata["window"] = self.attr("plateau_window"_n);
    metadata["threshold"] = self.attr("plateau_threshold"_n);
    // Both values are None because a plateau replaces no setting; the window and threshold in
    // force are kept in the metadata, as the attributes may change later.
    log_event(self, step, phase_value(self), "plateau_detected", nb::str("loss stagnation"), nb::none(), nb::none(),
              metadata);
    logger.warning("Step " + pyglue::str(step) +
                   ": Plateau detected. Consider adjusting learning rate or circuit architecture.");
}

nb::dict adaptation_summary(nb::handle self) {
    nb::list log = nb::borrow<nb::list>(self.attr("adaptation_log"_n));
    nb::dict summary;
    summary["total_adaptations"] = nb::int_(nb::len(log));
    // The other keys are absent in this case, so callers must check the total before reading the
    // counts, depth or phase.
    if (nb::len(log) == 0) return summary;
    nb::dict counts;
    for (nb::handle event : log) {
        nb::object action = event.attr("action"_n);
        // Counting covers the whole log: two increase_depth events and one plateau_detected give 2
        // and 1. An action not seen before starts from 0.
        nb::object seen = pyglue::find_item(counts, action);
        counts[action] = pyglue::add(seen.is_valid() ? seen : nb::object(nb::int_(0)), nb::int_(1));
    }
    nb::list recent;
    // The slice keeps log order, oldest of the ten first, and yields the whole log when it is
    // shorter. Entries omit the phase, the old and new values and the metadata.
    for (nb::handle event : pyglue::slice(log, nb::int_(-10), nb::none())) {
        nb::dict entry;
        entry["step"] = event.attr("step"_n);
        entry["action"] = event.attr("action"_n);
        entry["reason"] = event.attr("reason"_n);
        recent.append(entry);
    }
    summary["action_counts"] = counts;
    summary["current_depth"] = self.attr("current_depth"_n);
    summary["current_phase"] = phase_value(self);
    summary["recent_adaptations"] = recent;
    return summary;
}

// The policy is asked by the phase's string, not by the enumeration member, and its answer is
// returned unchanged.
nb::object measurement_config(nb::handle self) {
    return self.attr("measurement_policy"_n).attr("get_measurement_config"_n)(phase_value(self));
}

void autopilot_reset(nb::handle self) {
    self.attr("current_phase"_n) = exploration.handle();
    // The lists are emptied in place rather than replaced, so a reference taken earlier from
    // either attribute is emptied as well; copy them before resetting to keep them.
    self.attr("metrics_history"_n).attr("clear"_n)();
    self.attr("adaptation_log"_n).attr("clear"_n)();
    // Step numbers are not restarted here. If the caller carries on at step 500, the distance is
    // 500, so the depth may rise at once, and the first record already ends exploration.
    self.attr("last_depth_increase_step"_n) = nb::int_(0);
    self.attr("measurement_policy"_n).attr("reset"_n)();
    logger.info("Reset TrainingAutopilot");
}

// The underscored names bound here are the ones adapt looks up on self, so renaming a rule means
// changing both places. The defaults apply only to direct construction; the orchestrator supplies
// both depths itself.
void define_autopilot(nb::module_& m) {
    pyglue::class_builder cls(m, "TrainingAutopilot");
    cls.doc(
           "Adapts a training run from each step's metrics record: the training phase, the circuit depth while\n"
           "expressibility stays low, the measurement policy's variance feed, and loss-plateau detection.\n"
           "Every adaptation is logged as an AdaptationEvent; history and log grow until reset().")
        .def("__init__",
             {"self",
              {"initial_depth", nb::int_(3)},
              {"max_depth", nb::int_(8)},
              {"min_depth", nb::int_(2)},
              {"measurement_policy", nb::none()},
              {"expressibility_threshold", nb::float_(0.3)},
              {"plateau_window", nb::int_(20)},
              {"plateau_threshold", nb::float_(0.01)}},
             autopilot_init)
        .def("adapt", {"self", "metrics", {"model", nb::none()}}, adapt,
             "Apply the step's record; returns the changes made (\"phase\", \"circuit_depth\", \"plateau_detected\").")
        .def("_update_training_phase", {"self", "metrics"}, update_training_phase,
             "Phase rule; True when the phase changed.")
        .def("_adapt_circuit_depth", {"self", "metrics", "model"}, adapt_circuit_depth,
             "Depth rule; True when the depth was raised.")
        .def("_detect_plateau", {"self"}, detect_plateau, "Whether the loss over the plateau window stagnates.")
        .def("_handle_plateau", {"self", "metrics", "model"}, handle_plateau, "Record a plateau.")
        .def("get_adaptation_summary", {"self"}, adaptation_summary,
             "{\"total_adaptations\": 0} with an empty log; counts, depth, phase and the latest 10 events otherwise.")
        .def("get_training_phase", {"self"}, phase_value, "The current phase's value.")
        .def("get_measurement_config", {"self"}, measurement_config,
             "The measurement policy's configuration for the current phase.")
        .def("reset", {"self"}, autopilot_reset, "Back to exploration with empty history and log; the depth stays.");
    cls.finish();
}

// ------------------------------------------------------------------ TrainingOrchestrator

void orchestrator_init(nb::handle self, nb::int_ initial_depth, nb::int_ max_depth, nb::dict controller_kwargs) {
    nb::object monitor = pyglue::import("korvane.ml.gradient_noise_monitor").attr("GradientNoiseMonitor"_n);
    nb::object metrics = pyglue::import("korvane.analysis.circuit_quality_metrics").attr("CircuitQualityMetrics"_n);
    nb::dict kwargs;
    kwargs["initial_depth"] = initial_depth;
    kwargs["max_depth"] = max_depth;
    // PyDict_Update reports failure by its return value with a Python error set; throwing
    // python_error passes that error on to the caller.
    if (PyDict_Update(kwargs.ptr(), controller_kwargs.ptr()) < 0) throw nb::python_error();
    nb::object autopilot = this_module.attr("TrainingAutopilot"_n);
    self.attr("controller"_n) = pyglue::apply(autopilot, nb::tuple(), kwargs);
    self.attr("gradient_tracker"_n) = monitor();
    self.attr("metrics_computer"_n) = metrics();
    logger.info("Initialized TrainingOrchestrator");
}

nb::dict orchestrator_update(nb::handle self, nb::int_ step, nb::int_ epoch, double loss, nb::object gradient,
                             nb::object circuit, nb::object model, nb::dict extra) {
    // The tracker runs first because the record takes its three gradient fields from these
    // statistics. An error here leaves the autopilot untouched.
    nb::object stats = self.attr("gradient_tracker"_n).attr("update"_n)(gradient, step);
    nb::dict quantum_metrics;
    // Without a circuit the dict stays empty and is returned that way, while the record receives
    // the fallbacks of 0, 0 and None.
    if (!circuit.is_none()) {
        nb::object computer = self.attr("metrics_computer"_n);
        quantum_metrics["expressibility_score"] = computer.attr("compute_expressibility"_n)(circuit);
        quantum_metrics["circuit_depth"] = computer.attr("_get_circuit_depth"_n)(circuit);
        quantum_metrics["entangling_gates"] = computer.attr("_count_entangling_gates"_n)(circuit);
    }
    nb::object record_type = pyglue::import("korvane.storage.metrics_layout").attr("QuantumMetrics"_n);
    // The fallback is used only for an absent key. Borrowing it takes a new reference, which the
    // returned object needs because the fallback passed in is a temporary that dies with the
    // calling expression.
    auto entry = [&](const char* key, nb::handle fallback) {
        nb::object v = pyglue::find_item(quantum_metrics, nb::str(key));
        return v.is_valid() ? v : nb::borrow(fallback);
    };
    nb::dict kwargs;
    kwargs["epoch"] = epoch;
    kwargs["step"] = step;
    kwargs["timestamp"] = nb::float_(pyglue::wall_time());
    kwargs["train_loss"] = nb::float_(loss);
    kwargs["grad_norm"] = stats.attr("gradient_norm"_n);
    kwargs["gradient_variance"] = stats.attr("gradient_variance"_n);
    kwargs["gradient_snr"] = stats.attr("gradient_snr"_n);
    kwargs["circuit_depth"] = entry("circuit_depth", nb::int_(0));
    kwargs["entangling_gates"] = entry("entangling_gates", nb::int_(0));
    kwargs["expressibility_score"] = entry("expressibility_score", nb::none());
    for (auto [key, value] : extra) {
        // Extra keywords may add fields but not replace computed ones, as in a Python call with a
        // repeated keyword: passing grad_norm raises TypeError. The check precedes adapt, so the
        // autopilot sees no record, though the tracker has already taken the gradient.
        if (kwargs.contains(key))
            pyglue::raise(PyExc_TypeError,
                          "korvane.storage.metrics_layout.QuantumMetrics() got multiple values for "
                          "keyword argument '" +
                              pyglue::str(key) + "'");
        kwargs[key] = value;
    }
    nb::object record = pyglue::apply(record_type, nb::tuple(), kwargs);
    nb::object controller = self.attr("controller"_n);
    nb::object adaptations = controller.attr("adapt"_n)(record, model);
    nb::dict result;
    result["gradient_stats"] = stats;
    result["quantum_metrics"] = quantum_metrics;
    result["adaptations"] = adaptations;
    // Asked after adapt, so a transition made on this step already shows here.
    result["phase"] = controller.attr("get_training_phase"_n)();
    return result;
}

// Reads the autopilot's live state without running a rule, so after an update it describes the
// settings for the next step.
nb::dict orchestrator_config(nb::handle self) {
    nb::object controller = self.attr("controller"_n);
    nb::dict config;
    config["phase"] = controller.attr("get_training_phase"_n)();
    config["depth"] = controller.attr("current_depth"_n);
    config["measurement"] = controller.attr("get_measurement_config"_n)();
    return config;
}

nb::dict orchestrator_statistics(nb::handle self) {
    nb::dict stats;
    stats["controller"] = self.attr("controller"_n).attr("get_adaptation_summary"_n)();
    stats["gradients"] = self.attr("gradient_tracker"_n).attr("get_summary"_n)();
    return stats;
}

// The metrics computer is left as it is, and the autopilot keeps its current depth, so a new run
// starts at the depth the last one reached unless the caller assigns another.
void orchestrator_reset(nb::handle self) {
    self.attr("controller"_n).attr("reset"_n)();
    self.attr("gradient_tracker"_n).attr("reset"_n)();
    logger.info("Reset TrainingOrchestrator");
}

void define_orchestrator(nb::module_& m) {
    pyglue::class_builder cls(m, "TrainingOrchestrator");
    cls.doc(
           "One call per training step: tracks gradient noise, scores the circuit, builds the step's\n"
           "QuantumMetrics record and lets its TrainingAutopilot adapt. Further keywords of the constructor go\n"
           "to the autopilot; further keywords of update go to the record.")
        .def("__init__", {"self", {"initial_depth", nb::int_(3)}, {"max_depth", nb::int_(8)}, "**controller_kwargs"},
             orchestrator_init)
        .def("update",
             {"self", "step", "epoch", "loss", "gradient", {"circuit", nb::none()}, {"model", nb::none()}, "**kwargs"},
             orchestrator_update, "Process one step; returns gradient_stats, quantum_metrics, adaptations and phase.")
        .def("get_config", {"self"}, orchestrator_config, "The current phase, depth and measurement configuration.")
        .def("get_statistics", {"self"}, orchestrator_statistics, "The autopilot's summary and the tracker's.")
        .def("reset", {"self"}, orchestrator_reset, "Reset the autopilot and the tracker.");
    cls.finish();
}

}  // namespace

NB_MODULE(training_autopilot, m) {
    m.doc() = "Adaptive training: the training autopilot and the orchestrator that drives it once per step.";
    // The module must be bound before an orchestrator is constructed, since its constructor finds
    // the autopilot class through this reference. The phases and the event type are defined ahead
    // of the classes whose methods use them.
    this_module.bind(m);
    m.attr("logger"_n) = logger.object();
    define_phase(m);
    define_event(m);
    define_autopilot(m);
    define_orchestrator(m);
}
