// korvane.tensorflow.layers: Keras layers on circuits of the core model (QuantumLayer) and the encoding layers
// AmplitudeEncoding and AngleEncoding, with the module-wide backend manager (get_backend_hub).
//
// Invariants:
// - TensorFlow and Keras are imported under a guard at load: HAS_TENSORFLOW, `tf` and `keras` are set once,
//   and the layers derive from keras.layers.Layer, or from object without TensorFlow (then only constructing
//   one fails, after its argument checks). HAS_TENSORFLOW is read from the module at each construction.
// - QuantumLayer runs each row's bound circuit on a backend of the module-wide manager through tf.py_function,
//   one asyncio.run per circuit; no gradient passes through it. Its steps (_build_circuit_template,
//   _prepare_circuits_numpy, _execute_circuits_numpy, _compute_expectations) and get_backend_hub are found by
//   attribute lookup, so overrides and patches apply.
// - In eager execution on the main thread a Ctrl-C is only recorded while TensorFlow's py_function bridge runs
//   its own Python steps (a KeyboardInterrupt raised there aborts the process), and raised as the handler in
//   force would raise it once the bridge has returned; the layer's own work runs under that handler. The
//   eager output is a stop_gradient of the bridge's, so no gradient bridge runs either.
// - The manager is created once, under the module's threading.Lock (taken through its own acquire, which
//   releases the GIL while waiting), and kept in `_global_backend_hub`.
// - The encoding layers fit the feature axis on the static width, or through tf.cond when it is unknown, so
//   they run under tf.function as well as eagerly.
// - Sizes that grow with n_qubits (the measurement list, the circuit template, 2 ** n_qubits features) are
//   measured against the memory available before they are made.
#include "korvane/tensorflow/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "model/run_checks.hpp"
#include "korvane/tensorflow/feature_width.hpp"

#include <algorithm>
#include <memory>
#include <numbers>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::tensorflow::imports;

// Turns each input row into a bound circuit, runs it on a backend and reduces the returned bit
// counts to one expectation per qubit, as Python and NumPy work behind tf.py_function. layer_build
// has to come first, since it creates the template, the weight and the backend that the forward
// pass reads from the instance. quantum_forward then chains preparation, execution and expectation
// steps, inside a SIGINT deferral for eager calls on the main thread. The encoding layers run no
// circuits and consist of tensor operations on a fitted feature axis. The hub and the imported
// modules are shared through module attributes.
constexpr const char* layer_missing = "TensorFlow is required for QuantumLayer. Install with: pip install tensorflow";
constexpr const char* encoding_missing = "TensorFlow is required. Install with: pip install tensorflow";

pyglue::module_ref this_module;
pyglue::kept<> unified_circuit, gate_type, numpy;

// Read from the module at each use and not cached, so a patched `tf` or `keras` attribute is what
// the layers see.
nb::object tf_module() { return this_module.attr("tf"_n); }
nb::object keras_layer() { return this_module.attr("keras"_n).attr("layers"_n).attr("Layer"_n); }

// ------------------------------------------------------------------ get_backend_hub

nb::object get_backend_hub() {
    nb::handle m = this_module.module();
    // First check without the lock: once the hub exists, callers return here and do not contend
    // for it.
    nb::object hub = m.attr("_global_backend_hub"_n);
    if (!hub.is_none()) return hub;
    nb::object lock = m.attr("_backend_hub_lock"_n);
    // A threading.Lock is not reentrant, so create_default_backend_hub must not call
    // get_backend_hub on this thread; it would wait for itself forever.
    lock.attr("acquire"_n)();
    try {
        // Second check, now under the lock, because another thread may have created the hub
        // between the first read and the acquire. Without it two threads could each build one and
        // the later would replace the earlier.
        hub = m.attr("_global_backend_hub"_n);
        if (hub.is_none()) {
            // Stored only after creation succeeds. If creation raises, the attribute stays None
            // and the next caller tries again.
            hub = m.attr("create_default_backend_hub"_n)();
            m.attr("_global_backend_hub"_n) = hub;
        }
    } catch (...) {
        // Released before the error leaves, else every later first use would block.
        lock.attr("release"_n)();
        throw;
    }
    lock.attr("release"_n)();
    return hub;
}

// ------------------------------------------------------------------ QuantumLayer

void layer_init(nb::handle self, int64_t n_qubits, int64_t depth, nb::str backend, nb::str entanglement,
                nb::handle measurement, nb::str input_encoding, nb::dict kwargs) {
    // Has to precede the base constructor: without TensorFlow the module's `keras` is None, and
    // keras_layer() would fail with an unrelated attribute error instead of the install message.
    pyglue::require(this_module.attr("HAS_TENSORFLOW"_n), layer_missing);
    // Keras sets up its attribute tracking in this constructor, so it must run before the
    // assignments below.
    keras_layer().attr("__init__"_n)(self, **kwargs);
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("depth"_n) = depth;
    self.attr("backend_name"_n) = backend;
    self.attr("entanglement"_n) = entanglement;
    // An exact list is stored as the caller's own object, so later edits to it show up in the
    // layer. Any other value, a tuple included, counts as one observable and is repeated: "Z" with
    // three qubits becomes ["Z", "Z", "Z"].
    if (PyList_CheckExact(measurement.ptr())) {
        pyglue::generic_setattr(self, "measurement"_n, measurement);  // past Keras's tracking, which copies lists
    } else {
        // Clamped at zero before the unsigned cast, since a negative count would wrap to an
        // enormous size.
        model::check_memory(uint64_t(std::max<int64_t>(n_qubits, 0)), sizeof(PyObject*),
                            "A measurement list of " + std::to_string(n_qubits) + " qubits needs");
        nb::list each;
        for (int64_t q = 0; q < n_qubits; ++q) each.append(measurement);
        pyglue::generic_setattr(self, "measurement"_n, each);
    }
    self.attr("input_encoding"_n) = input_encoding;
    // These four exist as None from construction on and get their real values in layer_build.
    self.attr("circuit_template"_n) = nb::none();
    self.attr("n_parameters"_n) = nb::none();
    self.attr("theta"_n) = nb::none();
    self.attr("backend"_n) = nb::none();
}

void layer_build(nb::handle self, nb::handle input_shape) {
    nb::object tf = tf_module();
    // Comes first because the template decides how many parameters the weight below must hold.
    self.attr("circuit_template"_n) = self.attr("_build_circuit_template"_n)();
    self.attr("n_parameters"_n) = self.attr("circuit_template"_n).attr("n_parameters"_n);
    const double pi = std::numbers::pi;
    // Weights start uniformly distributed over one full turn, from -pi to pi.
    nb::object init = this_module.attr("keras"_n)
                          .attr("initializers"_n)
                          .attr("RandomUniform"_n)(nb::arg("minval") = -pi, nb::arg("maxval") = pi);
    nb::dict kw;
    kw["name"] = "quantum_parameters";
    kw["shape"] = nb::make_tuple(self.attr("n_parameters"_n));
    kw["initializer"] = init;
    kw["trainable"] = true;
    kw["dtype"] = tf.attr("float32"_n);
    self.attr("theta"_n) = self.attr("add_weight"_n)(**kw);
    // The name given to the constructor is first resolved here, so a backend registered after
    // construction but before build can still be used.
    self.attr("backend"_n) = this_module.attr("get_backend_hub"_n)().attr("get_backend"_n)(self.attr("backend_name"_n));
    // Keras marks the layer as built in this call. Left until last, it is not reached when an
    // earlier step raises.
    keras_layer().attr("build"_n)(self, input_shape);
}

nb::object build_circuit_template(nb::handle self) {
    nb::object n_qubits = self.attr("n_qubits"_n);
    const int64_t width = pyglue::scalar<int64_t>(n_qubits, "n_qubits");
    // The estimate that follows multiplies width by twice the depth, so 4 qubits at depth 3 count
    // as 24 gates; negative values count as zero.
    const int64_t depth = pyglue::scalar<int64_t>(self.attr("depth"_n), "depth");
    // At least 2 * depth gates per qubit (the two rotation layers of each level), measured first.
    model::check_memory(
        uint64_t(std::max<int64_t>(width, 0)) * 2 * uint64_t(std::max<int64_t>(depth, 0)), model::core_gate_bytes,
        "A template of " + std::to_string(width) + " qubits and depth " + std::to_string(depth) + " needs");
    nb::object circuit = unified_circuit(nb::arg("n_qubits") = n_qubits);
    nb::handle types = gate_type.handle();
    // The encoding rotations go ahead of the trainable ones. prepare_circuits tells features from
    // weights by the prefix "input_encoding", so the name here and the prefix there must change
    // together.
    if (self.attr("input_encoding"_n).equal(nb::str("angle")))
        circuit.attr("add_parameterized_layer"_n)(types.attr("RY"_n), "input_encoding");
    nb::object pattern = self.attr("entanglement"_n);
    for (int64_t l = 0; l < depth; ++l) {
        // The level number keeps parameter names distinct: depth 2 uses theta_y_0, theta_z_0,
        // theta_y_1 and theta_z_1.
        const std::string k = std::to_string(l);
        circuit.attr("add_parameterized_layer"_n)(types.attr("RY"_n), nb::str(("theta_y_" + k).c_str()));
        circuit.attr("add_parameterized_layer"_n)(types.attr("RZ"_n), nb::str(("theta_z_" + k).c_str()));
        // Entanglers sit between levels and not after the last, so depth 3 gets them after levels
        // 0 and 1. Depth 1 has no gap between levels, and without the second condition its circuit
        // would have no entangling layer.
        if (l < depth - 1 || depth == 1)
            circuit.attr("add_entangling_layer"_n)(types.attr("CNOT"_n), nb::arg("pattern") = pattern);
    }
    return circuit;
}

nb::object quantum_forward(nb::handle self, nb::handle inputs_np, nb::handle params_np) {
    nb::object batch = inputs_np.attr("shape"_n)[nb::int_(0)];
    nb::object circuits = self.attr("_prepare_circuits_numpy"_n)(inputs_np, params_np);
    nb::object expectations = self.attr("_execute_circuits_numpy"_n)(circuits);
    // The explicit shape matters for an empty batch: the result array then has shape (0,), and the
    // reshape makes it (0, n_qubits). The cast matches the float32 that layer_call declares as
    // Tout.
    return expectations.attr("reshape"_n)(batch, self.attr("n_qubits"_n))
        .attr("astype"_n)(numpy.handle().attr("float32"_n));
}

/// SIGINT handling around one eager py_function call on the main thread: `recorder` only notes a signal;
/// `previous` is the handler in force before, the one the layer's own work and the final raise use.
struct sigint_deferral {
    nb::object signal_module, previous, recorder;
    // Set by the recorder, by install and by deferred_forward, and not cleared again; each
    // layer_call makes a new deferral.
    bool interrupted = false;

    /// signal.signal(SIGINT, handler); a signal already pending runs the handler being replaced first, so a
    /// KeyboardInterrupt it raises is noted, not let into TensorFlow's steps.
    void install(nb::handle handler) {
        // Retries until signal.signal returns. Each KeyboardInterrupt caught here came from a
        // pending signal and stopped the swap, so leaving after the first would keep the wrong
        // handler in force. Other errors pass on.
        for (;;) {
            try {
                signal_module.attr("signal"_n)(signal_module.attr("SIGINT"_n), handler);
                return;
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_KeyboardInterrupt)) throw;
                interrupted = true;
            }
        }
    }
};

/// A deferral when the call runs eagerly on the main thread under a Python SIGINT handler, else null.
std::shared_ptr<sigint_deferral> eager_sigint_deferral(nb::handle tf) {
    // In graph mode the call only records an operation that runs later, so there is nothing to
    // shield at this moment.
    if (!pyglue::to_bool(tf.attr("executing_eagerly"_n)())) return nullptr;
    // Python runs signal handlers on the main thread, and signal.signal raises ValueError on any
    // other.
    if (!imports::threading_current_thread().is(imports::threading_main_thread())) return nullptr;
    auto d = std::make_shared<sigint_deferral>();
    d->signal_module = pyglue::import("signal");
    d->previous = d->signal_module.attr("getsignal"_n)(d->signal_module.attr("SIGINT"_n));
    // SIG_DFL and SIG_IGN are not callable, and getsignal returns None for a handler not installed
    // from Python. None of these could be called afterwards to deliver the interrupt.
    if (!PyCallable_Check(d->previous.ptr())) return nullptr;
    // The deferral owns the recorder, so a strong reference back would form a cycle that keeps
    // both alive. If the deferral is already gone, lock() yields null and the recorder does
    // nothing.
    std::weak_ptr<sigint_deferral> weak = d;
    d->recorder = pyglue::function("record_interrupt", {"signum", "frame"}, [weak](nb::handle, nb::handle) {
        if (auto held = weak.lock()) held->interrupted = true;
    });
    return d;
}

/// The layer's forward pass inside the bridge, under the previous handler; an interrupt ends it with zeros,
/// which the caller never returns (it raises once the bridge is done).
nb::object deferred_forward(sigint_deferral& d, nb::handle layer, nb::handle x, nb::handle p) {
    nb::object result;
    // An interrupt noted on the way into the bridge skips the circuits altogether.
    if (!d.interrupted) {
        // The circuits can take long, so the caller's handler is put back while they run and
        // Ctrl-C can stop them.
        d.install(d.previous);
        try {
            // Checked again because the install just above may itself have noted an interrupt
            // during the swap.
            if (!d.interrupted) result = quantum_forward(layer, x.attr("numpy"_n)(), p.attr("numpy"_n)());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) {
                // The recorder goes back before the error travels through TensorFlow's own steps,
                // where a KeyboardInterrupt must not be raised.
                d.install(d.recorder);
                throw;
            }
            // The interrupt is turned into a flag and stops here, so the bridge sees a normal
            // return.
            d.interrupted = true;
        }
        d.install(d.recorder);
    }
    if (!result.is_valid()) {
        nb::object rows = x.attr("shape"_n)[nb::int_(0)];
        // Same shape and type as a real result, so the bridge can finish its conversion to
        // float32.
        result = numpy.handle().attr("zeros"_n)(nb::make_tuple(rows, layer.attr("n_qubits"_n)),
                                                nb::arg("dtype") = numpy.handle().attr("float32"_n));
    }
    return result;
}

nb::object layer_call(nb::handle self, nb::handle inputs, nb::handle /*training*/) {
    nb::object tf = tf_module();
    // An owned reference, because in graph mode TensorFlow calls f after this function has
    // returned.
    nb::object layer = nb::borrow(self);
    std::shared_ptr<sigint_deferral> deferral = eager_sigint_deferral(tf);
    nb::object f = pyglue::function("quantum_forward", {"inputs", "params"},
                                    [layer, deferral](nb::handle x, nb::handle p) -> nb::object {
                                        // The closure shares ownership of the deferral, so the
                                        // recorder's weak reference stays valid while f exists.
                                        if (deferral) return deferred_forward(*deferral, layer, x, p);
                                        // py_function hands its callable eager tensors even inside
                                        // a graph, which is why numpy() is available here.
                                        return quantum_forward(layer, x.attr("numpy"_n)(), p.attr("numpy"_n)());
                                    });
    nb::list inp;
    // The weight is an input of the operation and not read inside f, so each run of a graph
    // receives its value at that time.
    inp.append(inputs), inp.append(self.attr("theta"_n));
    const auto bridge = [&] {
        return tf.attr("py_function"_n)(nb::arg("func") = f, nb::arg("inp") = inp,
                                        nb::arg("Tout") = tf.attr("float32"_n));
    };
    nb::object output;
    if (!deferral) {
        output = bridge();
    } else {
        deferral->install(deferral->recorder);
        try {
            // Installing the recorder may already have caught an interrupt, in which case the
            // bridge is not started.
            if (!deferral->interrupted) output = bridge();
        } catch (nb::python_error&) {
            // The handler is restored first so that it is back in force whichever error leaves. A
            // noted interrupt takes precedence: the handler normally raises on the next line, and
            // the bridge's error is rethrown only if it returns.
            deferral->install(deferral->previous);
            if (deferral->interrupted) deferral->previous(deferral->signal_module.attr("SIGINT"_n), nb::none());
            throw;
        }
        deferral->install(deferral->previous);
        if (deferral->interrupted) {
            // Called by hand with the signal number and None as the frame, since the signal itself
            // was consumed by the recorder.
            deferral->previous(deferral->signal_module.attr("SIGINT"_n), nb::none());
            if (!output.is_valid()) output = bridge();  // the handler did not raise: run after all
        }
    }
    nb::list shape;
    // The output of py_function carries no static shape in a graph. Stating [None, n_qubits] gives
    // later layers the width they need to build their weights.
    shape.append(nb::none()), shape.append(self.attr("n_qubits"_n));
    output.attr("set_shape"_n)(shape);
    // No gradient passes through the layer; saying so keeps the tape from running the bridge's gradient, a
    // second py_function call outside the deferral.
    if (deferral) output = tf.attr("stop_gradient"_n)(output);
    return output;
}

nb::object prepare_circuits(nb::handle self, nb::handle inputs_np, nb::handle params_np) {
    const int64_t rows = pyglue::scalar<int64_t>(inputs_np.attr("shape"_n)[nb::int_(0)], "rows");
    const int64_t n_qubits = pyglue::scalar<int64_t>(self.attr("n_qubits"_n), "n_qubits");
    const bool angle = self.attr("input_encoding"_n).equal(nb::str("angle"));
    nb::object template_ = self.attr("circuit_template"_n);
    // params_np is indexed as a flat vector, matching the one-dimensional weight made in
    // layer_build.
    const size_t n_params = nb::len(params_np);
    const nb::str encoding_prefix("input_encoding");
    nb::list out;
    for (int64_t i = 0; i < rows; ++i) {
        nb::object row = inputs_np[nb::int_(i)];
        // Each row works on its own copy, which leaves the template unbound for the next row and
        // the next call.
        nb::object circuit = template_.attr("copy"_n)();
        nb::dict values;
        // The order of these names decides which weight goes to which parameter, so it must stay
        // the same between calls for trained weights to keep their meaning.
        nb::object param_names = circuit.attr("get_parameter_names"_n)();
        if (angle) {
            // The shorter of the two lengths wins. With three qubits, a row of five features uses
            // the first three, and a row of two adds no entry for input_encoding_2.
            const int64_t width = std::min<int64_t>(int64_t(nb::len(row)), n_qubits);
            for (int64_t j = 0; j < width; ++j)
                values[nb::str(("input_encoding_" + std::to_string(j)).c_str())] =
                    nb::float_(pyglue::to_float(row[nb::int_(j)]));
            // k counts weight names only. If two encoding names come first, the first weight name
            // still takes params_np[0] and not params_np[2].
            size_t k = 0;
            for (nb::handle name : param_names) {
                if (pyglue::scalar<bool>(name.attr("startswith"_n)(encoding_prefix), "startswith")) continue;
                // Names beyond the end of params_np get no entry.
                if (k < n_params) values[name] = nb::float_(pyglue::to_float(params_np[nb::int_(int64_t(k))]));
                ++k;
            }
        } else {
            // The template holds encoding names only for "angle", so here each name takes the next
            // weight in turn.
            size_t k = 0;
            for (nb::handle name : param_names) {
                if (k < n_params) values[name] = nb::float_(pyglue::to_float(params_np[nb::int_(int64_t(k))]));
                ++k;
            }
        }
        out.append(circuit.attr("bind_parameters"_n)(values));
    }
    return out;
}

/// One circuit through execute_circuit (run by asyncio.run), else through execute; when both raise
/// AttributeError, the documented AttributeError is raised from the second, whose context is the first.
nb::object execute_one(nb::handle backend, nb::handle circuit, nb::handle asyncio) {
    try {
        // The fallback depends on the exception type and not on a prior attribute test. Other
        // errors pass through, such as the RuntimeError asyncio.run raises when this thread
        // already has a running event loop.
        return asyncio.attr("run"_n)(backend.attr("execute_circuit"_n)(circuit, nb::arg("shots") = 1000));
    } catch (nb::python_error& first) {
        if (!first.matches(PyExc_AttributeError)) throw;
        try {
            // This result is used as it is, with no event loop, so execute has to be an ordinary
            // function and not a coroutine.
            return backend.attr("execute"_n)(circuit, nb::arg("shots") = 1000);
        } catch (nb::python_error& second) {
            if (!second.matches(PyExc_AttributeError)) throw;
            pyglue::chain_context(second.value(), first.value());
            const std::string text =
                "Backend " + pyglue::type_name(backend) + " has neither execute_circuit() nor execute() method";
            pyglue::raise_from(nb::borrow(PyExc_AttributeError)(nb::str(text.c_str())), second.value());
        }
    }
}

nb::object execute_circuits(nb::handle self, nb::handle circuits) {
    nb::object asyncio = pyglue::import("asyncio");
    nb::object backend = self.attr("backend"_n);
    // Circuits run one after another in row order, so entry i belongs to input row i. Each raw
    // result is reduced at once and not collected.
    nb::list results;
    for (nb::handle circuit : circuits)
        results.append(self.attr("_compute_expectations"_n)(execute_one(backend, circuit, asyncio)));
    return numpy.handle().attr("array"_n)(results, nb::arg("dtype") = numpy.handle().attr("float32"_n));
}

nb::object compute_expectations(nb::handle self, nb::handle result) {
    const int64_t n = pyglue::scalar<int64_t>(self.attr("n_qubits"_n), "n_qubits");
    nb::object measurement = self.attr("measurement"_n);
    const int64_t listed = int64_t(nb::len(measurement));
    for (int64_t q = 0; q < n; ++q) {
        // Qubits beyond the end of the measurement list are not checked and are evaluated as Z
        // like the rest.
        if (q >= listed) continue;
        nb::object obs = measurement[nb::int_(q)];
        // Counts describe the computational basis, from which only Z can be computed. The refusal
        // comes before any counts are read.
        if (!obs.equal(nb::str("Z")))
            pyglue::raise(PyExc_ValueError, "observable " + pyglue::repr(obs) +
                                                " needs a basis change, which the circuit template does not contain");
    }
    // A plain mapping is read by its "counts" key. Anything with a counts attribute, even if it is
    // also a mapping, is read through the attribute.
    nb::object counts = PyMapping_Check(result.ptr()) && !nb::hasattr(result, "counts"_n)
                            ? nb::object(result[nb::str("counts")])
                            : nb::object(result.attr("counts"_n));
    std::vector<double> sums(size_t(n), 0.0);
    double total = 0.0;
    nb::object items = pyglue::checked(PyMapping_Items(counts.ptr()));
    for (nb::handle item : items) {
        nb::handle key = item[nb::int_(0)], value = item[nb::int_(1)];
        if (!PyUnicode_Check(key.ptr()))
            pyglue::raise(PyExc_ValueError, "counts key " + pyglue::repr(key) + " is not a bitstring");
        const std::string bits = nb::cast<std::string>(key);
        // One character per qubit is required, because the loop below indexes the string by qubit
        // number.
        if (int64_t(bits.size()) != n)
            pyglue::raise(PyExc_ValueError, "counts key " + pyglue::repr(key) + " has " + std::to_string(bits.size()) +
                                                " bits, expected one per qubit (" + std::to_string(n) + ")");
        const double c = pyglue::to_float(value);
        total += c;
        for (int64_t q = 0; q < n; ++q) {
            const char b = bits[size_t(q)];
            if (b != '0' && b != '1')
                pyglue::raise(PyExc_ValueError, "counts key " + pyglue::repr(key) + " is not a bitstring");
            // A 0 contributes +1 and a 1 contributes -1 per shot. Counts {"00": 600, "10": 400}
            // give sums of 200 and 1000 with a total of 1000, hence expectations 0.2 and 1.0.
            sums[size_t(q)] += b == '0' ? c : -c;
        }
    }
    // Written as a negation so that a NaN total is refused along with zero and negative ones. An
    // empty counts mapping also ends here, before the division.
    if (!(total > 0.0)) pyglue::raise(PyExc_ValueError, "the result holds no counts");
    nb::list out;
    for (double s : sums) out.append(s / total);
    return numpy.handle().attr("array"_n)(out);
}

nb::object layer_get_config(nb::handle self) {
    // Starts from the base configuration, so entries such as the layer name survive a round trip.
    nb::object config = keras_layer().attr("get_config"_n)(self);
    nb::dict own;
    own["n_qubits"] = self.attr("n_qubits"_n);
    own["depth"] = self.attr("depth"_n);
    // The keys must match the constructor's parameter names, since from_config passes them as
    // keywords. The value is the name, because the `backend` attribute holds the live object,
    // which cannot be serialized.
    own["backend"] = self.attr("backend_name"_n);
    own["entanglement"] = self.attr("entanglement"_n);
    // Saved in its expanded list form, so a rebuilt layer takes the exact-list branch of the
    // constructor.
    own["measurement"] = self.attr("measurement"_n);
    own["input_encoding"] = self.attr("input_encoding"_n);
    config.attr("update"_n)(own);
    return config;
}

// Uses the class it was called on, so a subclass is rebuilt as itself. Keys that are not named
// parameters reach the Keras constructor through **kwargs.
nb::object layer_from_config(nb::handle cls, nb::dict config) { return cls(**config); }

// The batch entry is passed through unchanged, None included. The layers differ only in which
// attribute supplies the width.
nb::object output_shape(nb::handle self, nb::handle input_shape, const pyglue::name& width) {
    return nb::make_tuple(input_shape[nb::int_(0)], self.attr(width));
}

// The base comes from module setup, so the same registration works with Keras's Layer and with
// plain object.
void define_quantum_layer(nb::module_& m, nb::handle base) {
    pyglue::class_builder(m, "QuantumLayer")
        .doc(
            "Keras layer that runs a variational circuit of the core model per input row on a backend of the "
            "module-wide manager (get_backend_hub) and returns one <Z> per qubit from 1000 shots.\n\n"
            "Backends: 'mock_ideal' (default), or any name registered in get_backend_hub() (e.g. 'qsim', "
            "'lightning', 'ionq_simulator'). Entanglement patterns 'linear', 'circular', 'full'. Observables: "
            "only 'Z' is measured by the template; 'X' or 'Y' raise ValueError. input_encoding 'angle' binds the "
            "features as RY angles; any other value ('amplitude', 'none') binds no features.\n\n"
            "No gradient reaches the weight 'quantum_parameters' or the inputs: the weight is trainable but does "
            "not train under model.fit; estimate gradients with korvane.tensorflow.tf_spsa in a custom loop, or "
            "use korvane.tensorflow.variational_layer.QuantumLayer. The default mock backend samples fair bits "
            "whatever the angles, so its outputs are near 0 and carry no physics.")
        .def("__init__",
             {"self",
              "n_qubits",
              {"depth", nb::int_(2)},
              {"backend", nb::str("mock_ideal")},
              {"entanglement", nb::str("linear")},
              {"measurement", nb::str("Z")},
              {"input_encoding", nb::str("angle")},
              "**kwargs"},
             layer_init, "Store the configuration; the circuit and the backend are made at build.")
        .def("build", {"self", "input_shape"}, layer_build, "Build the template, the weight and the backend.")
        .def("_build_circuit_template", {"self"}, build_circuit_template, "The unbound variational template.")
        .def("call", {"self", "inputs", {"training", nb::none()}}, layer_call,
             "Run one bound circuit per row: float32 [batch_size, n_qubits].")
        .def("_prepare_circuits_numpy", {"self", "inputs_np", "params_np"}, prepare_circuits,
             "One bound circuit per input row.")
        .def("_execute_circuits_numpy", {"self", "circuits"}, execute_circuits,
             "Run every circuit with 1000 shots: float32 [len(circuits), n_qubits].")
        .def("_compute_expectations", {"self", "measurement_result"}, compute_expectations,
             "<Z_q> per qubit from result.counts, qubit 0 the leftmost character.")
        .def("get_config", {"self"}, layer_get_config, "Layer configuration.")
        .def_class("from_config", {"cls", "config"}, layer_from_config, "Layer from its configuration.")
        .def(
            "compute_output_shape", {"self", "input_shape"},
            [](nb::handle self, nb::handle s) { return output_shape(self, s, "n_qubits"_n); }, "Output shape.")
        .finish({base});
}

// ------------------------------------------------------------------ AmplitudeEncoding, AngleEncoding

void amplitude_init(nb::handle self, int64_t n_qubits, bool normalize, nb::dict kwargs) {
    pyglue::require(this_module.attr("HAS_TENSORFLOW"_n), encoding_missing);
    keras_layer().attr("__init__"_n)(self, **kwargs);
    self.attr("n_qubits"_n) = n_qubits;
    // One feature per basis state: three qubits take eight features. Derived once here and read
    // again by the call and the output shape.
    self.attr("n_features"_n) = model::power_of_two(nb::int_(n_qubits));
    self.attr("normalize"_n) = normalize;
}

nb::object amplitude_call(nb::handle self, nb::handle inputs) {
    nb::object tf = tf_module();
    nb::object x =
        korvane::tensorflow::fit_width(tf, inputs, pyglue::scalar<int64_t>(self.attr("n_features"_n), "n_features"));
    if (pyglue::scalar<bool>(self.attr("normalize"_n), "normalize")) {
        // keepdims leaves the norms as one column, which broadcasts over each row in the division.
        nb::object norms = tf.attr("norm"_n)(x, nb::arg("axis") = 1, nb::arg("keepdims") = true);
        // The small constant keeps an all-zero row at zero, where dividing by its norm would give
        // NaN. A row [3, 4] has norm 5 and becomes very nearly [0.6, 0.8].
        x = pyglue::true_divide(x, pyglue::add(norms, nb::float_(1e-08)));
    }
    // Cuts the gradient for whatever precedes this layer too, so trainable layers in front of it
    // receive none through this path.
    return tf.attr("stop_gradient"_n)(x);
}

nb::object amplitude_get_config(nb::handle self) {
    nb::object config = keras_layer().attr("get_config"_n)(self);
    // n_features is left out because the constructor derives it from n_qubits.
    nb::dict own;
    own["n_qubits"] = self.attr("n_qubits"_n);
    own["normalize"] = self.attr("normalize"_n);
    config.attr("update"_n)(own);
    return config;
}

void angle_init(nb::handle self, int64_t n_qubits, double scaling, nb::dict kwargs) {
    pyglue::require(this_module.attr("HAS_TENSORFLOW"_n), encoding_missing);
    keras_layer().attr("__init__"_n)(self, **kwargs);
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("scaling"_n) = scaling;
}

nb::object angle_call(nb::handle self, nb::handle inputs) {
    nb::object x = korvane::tensorflow::fit_width(tf_module(), inputs,
                                                  pyglue::scalar<int64_t>(self.attr("n_qubits"_n), "n_qubits"));
    // With the default scaling of pi and three qubits, a row [0.5, 1] is padded to [0.5, 1, 0] and
    // becomes about [1.571, 3.142, 0]. There is no stop_gradient here, so gradients reach the
    // inputs.
    return pyglue::multiply(x, self.attr("scaling"_n));
}

nb::object angle_get_config(nb::handle self) {
    nb::object config = keras_layer().attr("get_config"_n)(self);
    nb::dict own;
    own["n_qubits"] = self.attr("n_qubits"_n);
    own["scaling"] = self.attr("scaling"_n);
    config.attr("update"_n)(own);
    return config;
}

void define_encodings(nb::module_& m, nb::handle base) {
    pyglue::class_builder(m, "AmplitudeEncoding")
        .doc(
            "Encode classical data as quantum amplitudes\n\nEvery row is zero-padded or truncated to "
            "2 ** n_qubits entries and, with normalize, divided by its length plus 1e-08; no gradient passes.")
        .def("__init__", {"self", "n_qubits", {"normalize", nb::bool_(true)}, "**kwargs"}, amplitude_init,
             "Create the layer.")
        .def("call", {"self", "inputs"}, amplitude_call, "Encode classical data as quantum amplitudes")
        .def("get_config", {"self"}, amplitude_get_config, "Layer configuration.")
        .def(
            "compute_output_shape", {"self", "input_shape"},
            [](nb::handle self, nb::handle s) { return output_shape(self, s, "n_features"_n); }, "Output shape.")
        .finish({base});
    pyglue::class_builder(m, "AngleEncoding")
        .doc(
            "Encode classical data as rotation angles\n\nEvery row is zero-padded or truncated to n_qubits "
            "entries and multiplied by scaling: one rotation angle per qubit.")
        .def("__init__", {"self", "n_qubits", {"scaling", nb::float_(std::numbers::pi)}, "**kwargs"}, angle_init,
             "Create the layer.")
        .def("call", {"self", "inputs"}, angle_call, "Encode classical data as rotation angles")
        .def("get_config", {"self"}, angle_get_config, "Layer configuration.")
        .def(
            "compute_output_shape", {"self", "input_shape"},
            [](nb::handle self, nb::handle s) { return output_shape(self, s, "n_qubits"_n); }, "Output shape.")
        .finish({base});
}

void define_module_state(nb::module_& m) {
    bool has_tf = pyglue::guarded_import(m, "tensorflow", "HAS_TENSORFLOW", "tf");
    if (has_tf) {
        nb::object keras = pyglue::guarded_import_from("tensorflow", "keras");
        // TensorFlow may import while its keras does not. That counts as having neither, so the
        // flag and `tf` are rolled back to keep the three attributes consistent for the
        // constructors' check.
        if (!keras.is_valid()) {
            has_tf = false;
            m.attr("tf"_n) = nb::none();
            m.attr("HAS_TENSORFLOW"_n) = false;
            keras = nb::none();
        }
        m.attr("keras"_n) = keras;
    } else {
        m.attr("keras"_n) = nb::none();
    }
    // Both attributes must exist before the first get_backend_hub call, which reads them without a
    // default.
    m.attr("_global_backend_hub"_n) = nb::none();
    m.attr("_backend_hub_lock"_n) = pyglue::import("threading").attr("Lock"_n)();
    pyglue::def(m, "get_backend_hub", {}, get_backend_hub,
                "The module-wide BackendManager, created on first use by create_default_backend_hub().");
}

}  // namespace

NB_MODULE(layers, m) {
    m.doc() = "Keras layers on circuits: QuantumLayer, AmplitudeEncoding and AngleEncoding.";
    // Bound before anything else, since the helpers above find their modules through it.
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, {"GateType", gate_type}});
    // Not kept in C++: get_backend_hub looks the factory up on the module, so a patched one is
    // used.
    pyglue::import_names(m, "korvane.backends", {"BackendManager", "create_default_backend_hub"});
    define_module_state(m);
    // Read after define_module_state, which settles the flag and `keras`. The base is fixed at
    // load, unlike the flag, which constructors read each time.
    nb::object base = pyglue::scalar<bool>(m.attr("HAS_TENSORFLOW"_n), "HAS_TENSORFLOW")
                          ? nb::object(m.attr("keras"_n).attr("layers"_n).attr("Layer"_n))
                          : nb::borrow((PyObject*) &PyBaseObject_Type);
    define_quantum_layer(m, base);
    define_encodings(m, base);
}
