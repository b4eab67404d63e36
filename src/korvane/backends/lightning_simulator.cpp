// korvane.backends.lightning_simulator: LightningBackend, core circuits on PennyLane's Lightning devices.
//
// Each run makes a new device sized to its circuit, translates the circuit into PennyLane operations and
// executes one tape holding them and one measurement: the tape a QNode with default settings would build,
// without the QNode's per-call tracing. Shots go to the tape, where PennyLane 0.45 takes them (its device
// keyword is deprecated).
//
// Invariants:
// - Every core gate kind has a translation (a table indexed by the native kind); a gate without one raises
//   ValueError, so no circuit runs with a gate left out.
// - qml, HAS_PENNYLANE, ExecutionResult and LightningBackend are read from this module at each call.
// - Everything runs with the GIL held: PennyLane does the numerical work.
#include "pyglue/library_front.hpp"
#include "pyglue/pyglue.hpp"
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "model/run_checks.hpp"
#include "native/gates.hpp"
#include "korvane/backends/sync_simulator.hpp"
#include "imports.hpp"

#include <algorithm>
#include <array>
#include <complex>
#include <numbers>
#include <optional>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::backends::imports;
using namespace korvane::backends;
using native::gate_kind;

namespace {

// Runs core circuits through PennyLane and hands back samples, a state vector or an expectation
// value. The three entry points check the circuit, then build a run, which calls back into the
// Python object for its device and its translated operations and puts them on a tape;
// run::result() executes it. Sampling puts a shot count on the tape, while the other two leave it
// None for exact results. The constructor settles device_name and _gpu_available by trying the
// GPU, and later calls read those attributes. this_module has to be bound before any of this runs,
// because the PennyLane module is fetched through it.
const pyglue::logger logger("korvane.backends.lightning_simulator");
pyglue::module_ref this_module;

nb::object qml() { return this_module.attr("qml"_n); }

// The PennyLane class of each core kind (GPI and GPI2 are built as QubitUnitary from their matrices; MS is
// IsingXX, whose matrix is exp(-i t/2 X(x)X), MS's exactly).
constexpr auto pennylane_class = [] {
    std::array<const char*, native::gate_kind_count> c{};
    c[size_t(gate_kind::h)] = "Hadamard";
    c[size_t(gate_kind::x)] = "PauliX";
    c[size_t(gate_kind::y)] = "PauliY";
    c[size_t(gate_kind::z)] = "PauliZ";
    c[size_t(gate_kind::s)] = "S";
    c[size_t(gate_kind::t)] = "T";
    c[size_t(gate_kind::sx)] = "SX";
    c[size_t(gate_kind::rx)] = "RX";
    c[size_t(gate_kind::ry)] = "RY";
    c[size_t(gate_kind::rz)] = "RZ";
    c[size_t(gate_kind::cnot)] = "CNOT";
    c[size_t(gate_kind::cz)] = "CZ";
    c[size_t(gate_kind::swap)] = "SWAP";
    c[size_t(gate_kind::toffoli)] = "Toffoli";
    c[size_t(gate_kind::gpi)] = "QubitUnitary";
    c[size_t(gate_kind::gpi2)] = "QubitUnitary";
    c[size_t(gate_kind::ms)] = "IsingXX";
    return c;
}();
// Entries not assigned above stay null from the c{} initialisation, so a gate kind added without a
// class name stops the build here instead of handing a null name to attr() at run time.
static_assert(std::find(pennylane_class.begin(), pennylane_class.end(), nullptr) == pennylane_class.end(),
              "every core gate kind has a PennyLane class");

// ------------------------------------------------------------------ construction

void init(nb::handle self, nb::str device, std::optional<nb::int_> wires, nb::int_ shots) {
    // Tested before any attribute is set, since the GPU trial below already needs qml.
    pyglue::require(this_module.attr("HAS_PENNYLANE"_n),
                    "PennyLane is required for LightningBackend. Install with: pip install pennylane "
                    "pennylane-lightning");

    self.attr("device_name"_n) = device;
    self.attr("n_wires"_n) = wires ? nb::object(*wires) : nb::none();
    self.attr("default_shots"_n) = shots;
    self.attr("dev"_n) = nb::none();
    self.attr("_gpu_available"_n) = false;
    std::string name = pyglue::to_string(device, "device");
    // Any other name is kept as given without a trial, so a name PennyLane does not know shows up
    // when a run creates its device.
    if (name == "lightning.gpu" || name == "auto") {
        // Creating a lightning.gpu device allocates its state on the GPU, so success confirms the GPU.
        try {
            // The device is dropped at once; only whether its creation succeeds matters, and two
            // wires keep its state to four amplitudes.
            qml().attr("device"_n)("lightning.gpu", nb::arg("wires") = 2);
            self.attr("_gpu_available"_n) = true;
            // Replaces "auto" with a concrete name, as the fall-back below does too, because
            // device_name is passed unchanged to qml.device on each run.
            self.attr("device_name"_n) = "lightning.gpu";
            logger.info("Lightning GPU device available");
        } catch (nb::python_error& e) {
            // Only ordinary errors lead to the CPU; a KeyboardInterrupt during the trial still
            // ends the constructor.
            if (!e.matches(PyExc_Exception)) throw;
            logger.warning("GPU device unavailable (" + pyglue::str(e.value()) + "), falling back to CPU");
            self.attr("device_name"_n) = "lightning.qubit";
            self.attr("_gpu_available"_n) = false;
        }
    }
    // Set last, so an object whose constructor raised does not pass for an open one in
    // require_open.
    self.attr("_initialized"_n) = true;
    logger.info("LightningBackend initialized (device=" + pyglue::str(self.attr("device_name"_n)) + ")");
}

// device_name is read at each call, so a changed attribute takes effect on the next run. A run
// passes only the qubit count, which leaves shots None here.
nb::object create_device(nb::handle self, nb::int_ n_qubits, std::optional<nb::int_> shots) {
    nb::object device_name = self.attr("device_name"_n);
    return qml().attr("device"_n)(device_name, nb::arg("wires") = n_qubits,
                                  nb::arg("shots") = shots ? nb::object(*shots) : nb::none());
}

nb::object get_capabilities(nb::handle self) {
    // Uses the flag settled in the constructor; no device is created to answer this.
    return capabilities(this_module.module(), pyglue::to_bool(self.attr("_gpu_available"_n)) ? 30 : 25);
}

nb::dict get_backend_info(nb::handle self) {
    nb::dict info;
    info["backend"] = "lightning";
    info["backend_type"] = "simulator";
    info["version"] = qml().attr("__version__"_n);
    info["device"] = self.attr("device_name"_n);
    info["gpu_used"] = self.attr("_gpu_available"_n);
    return info;
}

void close_now(nb::handle self) {
    // This is the flag require_open reads, so execute and get_state_vector raise RuntimeError
    // after a close.
    self.attr("_initialized"_n) = false;
    self.attr("dev"_n) = nb::none();
    logger.info("Lightning backend closed");
}

// ------------------------------------------------------------------ translation

// The PennyLane names one translation uses, looked up once per call.
struct pennylane_api {
    // Resolves the class of every kind, not just those the circuit uses, so a PennyLane without
    // one of the names raises before the first gate is translated. The array shares its index with
    // gate_kind, which lets of() do without a search.
    explicit pennylane_api(nb::handle qml) {
        for (size_t k = 0; k < native::gate_kind_count; ++k) classes[k] = qml.attr(pennylane_class[k]);
        ctrl = qml.attr("ctrl"_n);
    }
    const nb::object& of(gate_kind k) const { return classes[size_t(k)]; }
    std::array<nb::object, native::gate_kind_count> classes;
    nb::object ctrl;
};

[[noreturn]] void unsupported(nb::handle gate) {
    pyglue::raise(PyExc_ValueError, "Unsupported gate configuration: " + pyglue::str(gate));
}

// parameters[name] as a number PennyLane takes, or a null object when the dictionary (None counts as
// empty) has no such entry. A core Parameter gives its value once bound; an unbound one has none.
nb::object entry(nb::handle gate, nb::handle parameters, const pyglue::name& name) {
    nb::object v;
    // The null object tells "no such entry" apart from an entry whose value is None; callers test
    // it with is_valid() and choose their own default or error.
    if (parameters.is_none()) return v;
    if (PyDict_Check(parameters.ptr())) {
        v = pyglue::find_item(parameters, name);
    } else {
        // A mapping that is not a dict is asked through its own item look-up, where only KeyError
        // means absent; other errors are passed on.
        try {
            v = parameters[name.handle()];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
    }
    // Plain numbers have no is_symbolic attribute and are returned as they are; what follows is
    // for parameter objects only.
    if (!v.is_valid() || !nb::hasattr(v, "is_symbolic"_n)) return v;
    // Refused here because a tape needs numbers: an RX whose angle is still a symbol raises,
    // naming the gate, the parameter and the entry.
    if (pyglue::to_bool(v.attr("is_symbolic"_n)))
        pyglue::raise(PyExc_ValueError, pyglue::str(gate) + " has the unbound parameter " +
                                            pyglue::repr(v.attr("name"_n)) + " as its " + name.c_str());
    return v.attr("value"_n);
}

// cls(*args, wires=wires)
nb::object build(nb::handle cls, std::initializer_list<nb::handle> args, nb::handle wires) {
    // Holds borrowed references, so callers must keep the arguments alive during the call. There
    // is room for three positional arguments and the wires.
    std::array<PyObject*, 4> argv{};
    size_t n = 0;
    for (nb::handle h : args) argv[n++] = h.ptr();
    // The vectorcall convention puts keyword values after the positional ones, and n counts only
    // the latter: for RX, argv is {angle, wires}, n is 1 and keywords is ("wires",).
    argv[n] = wires.ptr();
    // Built on the first call and kept for the life of the process; the GIL is held, so sharing it
    // is fine.
    static PyObject* keywords = Py_BuildValue("(O)", "wires"_n.ptr());
    return pyglue::vectorcall(cls, argv.data(), n, keywords);
}

using cplx = std::complex<double>;

// A 2x2 complex128 matrix [[a, b], [c, d]].
nb::object matrix(cplx a, cplx b, cplx c, cplx d) {
    // Each entry becomes a Python complex, even a purely real one, so NumPy infers complex128 for
    // any matrix.
    auto z = [](cplx v) { return nb::steal(PyComplex_FromDoubles(v.real(), v.imag())); };
    return imports::np_array(nb::make_tuple(nb::make_tuple(z(a), z(b)), nb::make_tuple(z(c), z(d))));
}

double phase(nb::handle gate, nb::handle parameters) {
    nb::object phi = entry(gate, parameters, "phi"_n);
    // A missing phi counts as zero, for which GPI is the Pauli X matrix.
    return phi.is_valid() ? pyglue::to_float(phi) : 0.0;
}

// The PennyLane operation of one core gate.
nb::object translate(const pennylane_api& api, nb::handle gate) {
    nb::object gate_type = gate.attr("gate_type"_n);
    std::optional<gate_kind> found = model::find_core_gate_kind(gate_type);
    if (!found)
        pyglue::raise(PyExc_ValueError,
                      "Gate type " + pyglue::str(gate_type) + " not supported in PennyLane conversion");
    const gate_kind k = *found;
    const native::gate_info& info = native::gate_table[size_t(k)];
    // Made a list so that the unchecked PyList macros below may be used on it.
    nb::object targets = pyglue::list_of(nb::object(gate.attr("targets"_n)));
    size_t n = (size_t) PyList_GET_SIZE(targets.ptr());
    nb::object parameters = gate.attr("parameters"_n);
    // An empty dictionary counts as no parameters, so such a gate takes the fixed-gate branches
    // below.
    bool has_parameters = !parameters.is_none() && pyglue::to_bool(parameters);
    nb::object controls = gate.attr("controls"_n);
    // Stays empty when controls is None or empty, and the operation is then returned without a
    // ctrl wrapper.
    nb::list control_wires;
    if (!controls.is_none() && pyglue::to_bool(controls)) control_wires = nb::list(controls);
    nb::handle cls = api.of(k);
    // Returns a borrowed handle, valid while targets lives, and does not check i against n; each
    // branch tests n first.
    auto target = [&](size_t i) { return nb::handle(PyList_GET_ITEM(targets.ptr(), (Py_ssize_t) i)); };

    nb::object op;
    switch (k) {
        case gate_kind::gpi:
        case gate_kind::gpi2: {
            // The matrix is 2x2, so exactly one target can take it.
            if (n != 1) unsupported(gate);
            // e is exp(i phi), with phi in radians. For phi = pi/2, e is i, and GPI becomes [[0,
            // -i], [i, 0]], which is Pauli Y. For phi = 0, GPI2 becomes [[r, -ir], [-ir, r]],
            // which is RX(pi/2).
            const cplx e = std::polar(1.0, phase(gate, parameters)), i(0, 1);
            const double r = std::numbers::sqrt2 / 2;
            nb::object u =
                k == gate_kind::gpi ? matrix(0, std::conj(e), e, 0) : matrix(r, -i * std::conj(e) * r, -i * e * r, r);
            op = build(cls, {u}, target(0));
            break;
        }
        case gate_kind::ms: {
            if (n != 2) unsupported(gate);
            nb::object angle = entry(gate, parameters, "angle"_n);
            // Without an angle the gate is IsingXX(pi/4), that is exp(-i pi/8 X(x)X).
            if (!angle.is_valid()) angle = nb::float_(std::numbers::pi / 4);
            op = build(cls, {angle}, targets);
            break;
        }
        default: {
            if (has_parameters) {
                // An angle, on the first target, whatever the gate and the number of targets.
                nb::object angle = entry(gate, parameters, "angle"_n);
                // Parameters without an "angle" entry are refused rather than ignored, since
                // dropping them would run a different gate.
                if (!angle.is_valid() || n == 0) unsupported(gate);
                op = build(cls, {angle}, target(0));
            } else if (info.controlled == gate_kind::x && control_wires.size() && n >= 1 &&
                       n <= size_t(info.leading_controls) + 1) {
                // CNOT, TOFFOLI: X on the last target, controlled by the targets before it and by the controls.
                nb::list all;
                for (size_t t = 0; t + 1 < n; ++t) all.append(target(t));
                for (nb::handle c : control_wires) all.append(c);
                control_wires = all;
                // Uses the X class rather than cls, because the ctrl call below supplies all the
                // control wires.
                op = build(api.of(gate_kind::x), {}, target(n - 1));
            } else if (n == 1) {
                op = build(cls, {}, target(0));
            } else if (n == 2 || (n == 3 && k == gate_kind::toffoli)) {
                // The whole list is passed in the order given, so CNOT with targets [0, 1] has
                // wire 0 as control and wire 1 as target.
                op = build(cls, {}, targets);
            } else {
                unsupported(gate);
            }
        }
    }
    // Applies to whichever branch built the operation: RZ on wire 1 with controls [0] becomes an
    // RZ controlled by wire 0.
    if (control_wires.size()) op = api.ctrl(op, nb::arg("control") = control_wires);
    return op;
}

nb::list unified_to_pennylane(nb::handle, nb::handle circuit) {
    // One look-up table serves the whole circuit, so the cost of finding PennyLane's names does
    // not grow with the number of gates.
    pennylane_api api(qml());
    nb::list ops;
    for (nb::handle gate : circuit.attr("gates"_n)) ops.append(translate(api, gate));
    return ops;
}

// ------------------------------------------------------------------ execution

// Lightning's complex128 state and the copy a state vector is returned in.
constexpr uint64_t bytes_per_amplitude = 32;

// PennyLane's int64 samples and the copy of them it returns, per shot and qubit.
constexpr uint64_t bytes_per_sample = 16;

void require_open(nb::handle self) {
    if (!pyglue::to_bool(self.attr("_initialized"_n)))
        pyglue::raise(PyExc_RuntimeError, "LightningBackend not initialized");
}

// The device and operations of one run, and the tape of `measurement` over them.
struct run {
    nb::object device, tape;

    // Only prepares the run; nothing is simulated until result(). The device and the operations
    // are obtained through the Python methods of self, so an override in a subclass takes effect.
    run(nb::handle self, nb::handle circuit, int64_t n_qubits, nb::handle measurement, nb::handle shots) {
        nb::object q = qml();
        device = self.attr("_create_device"_n)(n_qubits);
        nb::object ops = self.attr("_unified_to_pennylane"_n)(circuit);
        nb::list measurements;
        measurements.append(measurement);
        tape = q.attr("tape"_n).attr("QuantumScript"_n)(ops, measurements, nb::arg("shots") = shots);
    }

    nb::object result() const {
        nb::list tapes;
        tapes.append(tape);
        // PennyLane executes a batch and returns one entry per tape, so [0] is the result of the
        // only tape.
        return qml().attr("execute"_n)(tapes, device)[0];
    }
};

nb::object execute(nb::handle self, nb::handle unbound, nb::int_ shots_obj, std::optional<nb::dict> parameters) {
    model::require_circuit_kind(unbound, model::circuit_kind::core, "LightningBackend.execute");
    int64_t shots = pyglue::to_int(shots_obj, "shots");
    // Comes before the shot check and the binding, so a closed backend is reported first.
    require_open(self);
    model::check_shots(shots);
    // From here on only the bound circuit is used; translating the unbound one would raise at its
    // first symbolic angle.
    nb::object circuit = with_parameters(unbound, parameters);
    // Done before the device exists, so a refused run allocates no state. By the two constants, 10
    // qubits and 1000 shots come to 32 * 1024 = 32768 bytes of state and 16 * 1000 * 10 = 160000
    // bytes of samples.
    int64_t n = check_run(self, circuit, shots, bytes_per_amplitude, bytes_per_sample);
    // Stays empty for zero shots: no device is made and no gate translated, and no_samples
    // supplies the samples instead.
    std::optional<run> r;
    if (shots > 0) r.emplace(self, circuit, n, qml().attr("sample"_n)(), shots_obj);

    // The run was built outside this call, so a ValueError from translation does not pass through
    // guarded; the execution itself does. The reshape turns a single shot [0, 1, 1] on three
    // qubits into the one row [[0, 1, 1]].
    return guarded(logger, "Lightning execution failed: ", [&] {
        // One row per shot and one column per wire, whatever shape PennyLane gives one shot or one wire.
        nb::object samples =
            r ? nb::object(imports::np_asarray(r->result()).attr("reshape"_n)(shots_obj, n)) : no_samples(shots_obj, n);
        nb::dict metadata;
        metadata["backend"] = "lightning";
        metadata["device"] = self.attr("device_name"_n);
        metadata["shots"] = shots_obj;
        metadata["num_qubits"] = n;
        metadata["gpu_used"] = self.attr("_gpu_available"_n);
        return make_result(this_module.attr("ExecutionResult"_n), samples, shots, metadata);
    });
}

nb::object get_state_vector(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "LightningBackend.get_state_vector");
    require_open(self);
    // check_run is an argument here, so it finishes before the constructor creates the device. No
    // samples are drawn, hence zero bytes per sample, and shots None makes the state exact.
    run r(self, circuit, check_run(self, circuit, -1, bytes_per_amplitude, 0), qml().attr("state"_n)(), nb::none());
    return imports::np_asarray(r.result());
}

nb::float_ compute_expectation(nb::handle self, nb::handle unbound, nb::handle observable,
                               std::optional<nb::dict> parameters) {
    model::require_circuit_kind(unbound, model::circuit_kind::core, "LightningBackend.compute_expectation");
    nb::object circuit = with_parameters(unbound, parameters);
    nb::object q = qml();
    // "Z" is tied to wire 0 whatever the circuit's size: a circuit that only flips qubit 0 gives
    // -1. Another observable names its own wires.
    nb::object obs = is_z(observable) ? q.attr("PauliZ"_n)(0) : nb::borrow(observable);
    run r(self, circuit, check_run(self, circuit, -1, bytes_per_amplitude, 0), q.attr("expval"_n)(obs), nb::none());
    // Converts PennyLane's scalar result into a plain Python float.
    return nb::float_(r.result());
}

// ------------------------------------------------------------------ LightningBackend, create_lightning_simulator

pyglue::kept<> quantum_backend;

nb::object create_simulator(bool use_gpu) {
    // Passes only the device, so wires and shots keep the constructor's defaults of None and 1000.
    // The choice of lightning.gpu still goes through the trial in init.
    return this_module.attr("LightningBackend"_n)(nb::arg("device") = use_gpu ? "lightning.gpu" : "lightning.qubit");
}

// Needs quantum_backend to be filled already, as finish() takes it as the base of the class.
void define_backend(nb::module_& m) {
    nb::none none;
    pyglue::class_builder cls(m, "LightningBackend");
    cls.doc(
           "Core circuits on PennyLane Lightning: lightning.gpu when a GPU device can be created, else\n"
           "lightning.qubit.\n\n"
           "Every declared qubit is a device wire and is measured: bitstring character i is qubit i, and\n"
           "qubit 0 is the most significant bit of a state-vector index.")
        .def("__init__", {"self", {"device", nb::str("lightning.qubit")}, {"wires", none}, {"shots", nb::int_(1000)}},
             init,
             "device: the PennyLane device name; \"lightning.gpu\" and \"auto\" try the GPU and fall back\n"
             "to lightning.qubit with a warning. wires and shots are kept as n_wires and default_shots;\n"
             "each run sizes its device by its circuit and passes its own shots.")
        .def("_create_device", {"self", "n_qubits", {"shots", none}}, create_device,
             "A new device of device_name on wires 0 .. n_qubits - 1; shots None for exact results.")
        .def("get_capabilities", {"self"}, get_capabilities, "The description of the backend.")
        .def("get_backend_info", {"self"}, get_backend_info, "A new dictionary describing the backend.")
        .def("_unified_to_pennylane", {"self", "circuit"}, unified_to_pennylane,
             "The circuit's gates as PennyLane operations, in order. ValueError for a gate without a\n"
             "translation: nothing is left out.")
        .def("execute", {"self", "circuit", {"shots", nb::int_(1000)}, {"parameters", none}}, execute,
             "Samples the circuit shots times, after binding parameters when they are given.\n\n"
             "Returns an ExecutionResult with samples (one row per shot, one column per qubit), counts and\n"
             "probabilities by bitstring in ascending order, and metadata.")
        .def("get_state_vector", {"self", "circuit"}, get_state_vector,
             "The exact final state: 2**n_qubits complex128 amplitudes, qubit 0 the most significant bit.")
        .def("compute_expectation", {"self", "circuit", "observable", {"parameters", none}}, compute_expectation,
             "The exact expectation value of observable: \"Z\" for Pauli Z on qubit 0, or a PennyLane\n"
             "observable used as given.")
        .def("reset", {"self"}, [](nb::handle) {}, "Nothing to reset.");
    // Added before finish(), like the methods above, with close_now as this backend's own part of
    // closing.
    add_contract(cls, close_now);
    cls.finish({quantum_backend});

    pyglue::def(m, "create_lightning_simulator", {{"use_gpu", nb::bool_(true)}}, create_simulator,
                "A LightningBackend on lightning.gpu (use_gpu true, with the CPU fall-back) or\n"
                "lightning.qubit.");
}

}  // namespace

NB_MODULE(lightning_simulator, m) {
    m.doc() = "The Lightning simulator backend: LightningBackend, create_lightning_simulator, HAS_PENNYLANE.";
    // Comes first because the functions above reach the module's names through this_module.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    // Without PennyLane the module still loads; HAS_PENNYLANE then makes the constructor raise
    // with the install hint.
    if (pyglue::guarded_import(m, "pennylane", "HAS_PENNYLANE", "qml")) {
        // pennylane.numpy only confirms the installation.
        if (!pyglue::import_if_available("pennylane.numpy").is_valid()) m.attr("HAS_PENNYLANE"_n) = false;
    }

    pyglue::import_names(m, "korvane.core.circuit_model", {"UnifiedCircuit", "GateType"});
    // Besides setting the module's names, this stores QuantumBackend in quantum_backend, which
    // define_backend uses below; the order of the two matters.
    pyglue::import_names(
        m, "korvane.backends.backend_protocol",
        {{"QuantumBackend", quantum_backend}, "BackendType", "BackendCapabilities", "ExecutionResult"});

    m.attr("logger"_n) = logger.object();
    define_backend(m);
}
