// korvane.backends.lightning_simulator: LightningBackend, core circuits on PennyLane's Lightning devices.
//
// Each run makes a new device sized to its circuit, translates the circuit into PennyLane operations and
// executes one tape holding them and one measurement: the tape a QNode with default settings would build,
// without the QNode's per-call tracing. Shots go to the tape, where PennyLane 0.45 takes them (its device
// keyword is deprecated). Every gate of the core model has a translation; a gate without one raises
// ValueError, so no circuit runs with a gate left out. qml and HAS_PENNYLANE are module attributes read
// at each call.
#include "korvane/backends/sync_simulator.hpp"
#include "pyglue/core_circuit.hpp"
#include "pyglue/run_checks.hpp"

#include <array>
#include <complex>
#include <numbers>
#include <optional>

namespace nb = nanobind;
using pyglue::call;

namespace {

constexpr const char* module_name = "korvane.backends.lightning_simulator";
const pyglue::logger logger(module_name);

nb::handle module;

nb::object module_attr(const char* name) { return module.attr(name); }

nb::object qml() { return module_attr("qml"); }

// The core gate kinds in the native order, and what each becomes.
enum kind { H, X, Y, Z, S, T, SX, RX, RY, RZ, CNOT, CZ, SWAP, TOFFOLI, GPI, GPI2, MS, n_kinds };
static_assert(n_kinds == native::gate_kind_count && int(native::gate_kind::ms) == MS &&
              int(native::gate_kind::cnot) == CNOT && int(native::gate_kind::sx) == SX);

// The PennyLane class of each kind (GPI and GPI2 are built as QubitUnitary from their matrices; MS is
// IsingXX, whose matrix is exp(-i t/2 X(x)X), MS's exactly).
constexpr std::array<const char*, n_kinds> pennylane_class = {
    "Hadamard", "PauliX", "PauliY", "PauliZ", "S", "T", "SX", "RX", "RY", "RZ",
    "CNOT",     "CZ",     "SWAP",   "Toffoli", "QubitUnitary", "QubitUnitary", "IsingXX"};

int kind_of(nb::handle gate_type) {
    auto kind = pyglue::find_core_gate_kind(gate_type);
    return kind ? int(*kind) : -1;
}

struct attribute_names {
    PyObject *gate_type, *targets, *parameters, *controls, *angle, *phi, *wires, *is_symbolic, *name, *value;
};
attribute_names key;

nb::object get(nb::handle obj, PyObject* name) {
    PyObject* out = PyObject_GetAttr(obj.ptr(), name);
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// ------------------------------------------------------------------ construction

nb::object init(const call& a) {
    nb::handle self = a[0];
    nb::str device = pyglue::expect_str(a[1], "device");
    nb::object wires = a[2].is_none() ? nb::none() : nb::object(pyglue::to_int_object(a[2], "wires"));
    nb::object shots = pyglue::to_int_object(a[3], "shots");
    pyglue::require(module_attr("HAS_PENNYLANE"),
                    "PennyLane is required for LightningBackend. Install with: pip install pennylane "
                    "pennylane-lightning");

    self.attr("device_name") = device;
    self.attr("n_wires") = wires;
    self.attr("default_shots") = shots;
    self.attr("dev") = nb::none();
    self.attr("_gpu_available") = false;
    std::string name = pyglue::to_string(device, "device");
    if (name == "lightning.gpu" || name == "auto") {
        // Creating a lightning.gpu device allocates its state on the GPU, so success confirms the GPU.
        try {
            qml().attr("device")("lightning.gpu", nb::arg("wires") = 2);
            self.attr("_gpu_available") = true;
            self.attr("device_name") = "lightning.gpu";
            logger.info("Lightning GPU device available");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger.warning("GPU device unavailable (" + pyglue::str(e.value()) + "), falling back to CPU");
            self.attr("device_name") = "lightning.qubit";
            self.attr("_gpu_available") = false;
        }
    }
    self.attr("_initialized") = true;
    logger.info("LightningBackend initialized (device=" + pyglue::str(self.attr("device_name")) + ")");
    return nb::none();
}

nb::object create_device(const call& a) {
    nb::object n_qubits = pyglue::to_int_object(a[1], "n_qubits");
    nb::object shots = a[2].is_none() ? nb::none() : nb::object(pyglue::to_int_object(a[2], "shots"));
    nb::object device_name = a[0].attr("device_name");
    return qml().attr("device")(device_name, nb::arg("wires") = n_qubits, nb::arg("shots") = shots);
}

nb::object get_capabilities(const call& a) {
    return simulators::capabilities(module, pyglue::to_bool(a[0].attr("_gpu_available")) ? 30 : 25);
}

nb::object get_backend_info(const call& a) {
    nb::handle self = a[0];
    nb::dict info;
    info["backend"] = "lightning";
    info["backend_type"] = "simulator";
    info["version"] = qml().attr("__version__");
    info["device"] = self.attr("device_name");
    info["gpu_used"] = self.attr("_gpu_available");
    return info;
}

void close_now(nb::handle self) {
    self.attr("_initialized") = false;
    self.attr("dev") = nb::none();
    logger.info("Lightning backend closed");
}

// ------------------------------------------------------------------ translation

// The PennyLane names one translation uses, looked up once per call.
struct pennylane_api {
    explicit pennylane_api(nb::handle qml) {
        for (size_t k = 0; k < n_kinds; ++k) classes[k] = qml.attr(pennylane_class[k]);
        ctrl = qml.attr("ctrl");
    }
    std::array<nb::object, n_kinds> classes;
    nb::object ctrl;
};

[[noreturn]] void unsupported(nb::handle gate) {
    pyglue::raise(PyExc_ValueError, "Unsupported gate configuration: " + pyglue::str(gate));
}

// parameters[name] as a number PennyLane takes, or a null object when the dictionary (None counts as
// empty) has no such entry. A core Parameter gives its value once bound; an unbound one has none.
nb::object entry(nb::handle gate, nb::handle parameters, PyObject* name) {
    nb::object v;
    if (parameters.is_none()) return v;
    if (PyDict_Check(parameters.ptr())) {
        PyObject* found = PyDict_GetItemWithError(parameters.ptr(), name);
        if (!found && PyErr_Occurred()) throw nb::python_error();
        v = nb::borrow(found);
    } else {
        v = nb::steal(PyObject_GetItem(parameters.ptr(), name));
        if (!v.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
    if (!v.is_valid() || !PyObject_HasAttr(v.ptr(), key.is_symbolic)) return v;
    if (pyglue::to_bool(get(v, key.is_symbolic)))
        pyglue::raise(PyExc_ValueError, pyglue::str(gate) + " has the unbound parameter " +
                                            pyglue::repr(get(v, key.name)) + " as its " + pyglue::str(name));
    return get(v, key.value);
}

// cls(*args, wires=wires)
nb::object build(nb::handle cls, std::initializer_list<nb::handle> args, nb::handle wires) {
    std::array<PyObject*, 4> argv{};
    size_t n = 0;
    for (nb::handle h : args) argv[n++] = h.ptr();
    argv[n] = wires.ptr();
    static PyObject* names = Py_BuildValue("(O)", key.wires);
    PyObject* out = PyObject_Vectorcall(cls.ptr(), argv.data(), n, names);
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

using cplx = std::complex<double>;

// A 2x2 complex128 matrix [[a, b], [c, d]].
nb::object matrix(cplx a, cplx b, cplx c, cplx d) {
    static pyglue::lazy_import array("numpy", "array");
    auto z = [](cplx v) { return nb::steal(PyComplex_FromDoubles(v.real(), v.imag())); };
    return array(nb::make_tuple(nb::make_tuple(z(a), z(b)), nb::make_tuple(z(c), z(d))));
}

double phase(nb::handle gate, nb::handle parameters) {
    nb::object phi = entry(gate, parameters, key.phi);
    return phi.is_valid() ? pyglue::to_float(phi) : 0.0;
}

// The PennyLane operation of one core gate.
nb::object translate(const pennylane_api& api, nb::handle gate) {
    nb::object gate_type = get(gate, key.gate_type);
    int k = kind_of(gate_type);
    if (k < 0)
        pyglue::raise(PyExc_ValueError,
                      "Gate type " + pyglue::str(gate_type) + " not supported in PennyLane conversion");
    nb::object targets = nb::steal(PySequence_List(get(gate, key.targets).ptr()));
    if (!targets.is_valid()) throw nb::python_error();
    size_t n = (size_t) PyList_GET_SIZE(targets.ptr());
    nb::object parameters = get(gate, key.parameters);
    bool has_parameters = !parameters.is_none() && pyglue::to_bool(parameters);
    nb::object controls = get(gate, key.controls);
    nb::list control_wires;
    if (!controls.is_none() && pyglue::to_bool(controls)) control_wires = nb::list(controls);
    nb::handle cls = api.classes[(size_t) k];
    auto target = [&](size_t i) { return nb::handle(PyList_GET_ITEM(targets.ptr(), (Py_ssize_t) i)); };

    nb::object op;
    switch (k) {
        case GPI:
        case GPI2: {
            if (n != 1) unsupported(gate);
            const cplx e = std::polar(1.0, phase(gate, parameters)), i(0, 1);
            const double r = std::numbers::sqrt2 / 2;
            nb::object u = k == GPI ? matrix(0, std::conj(e), e, 0)
                                    : matrix(r, -i * std::conj(e) * r, -i * e * r, r);
            op = build(cls, {u}, target(0));
            break;
        }
        case MS: {
            if (n != 2) unsupported(gate);
            nb::object angle = entry(gate, parameters, key.angle);
            if (!angle.is_valid()) angle = nb::float_(std::numbers::pi / 4);
            op = build(cls, {angle}, targets);
            break;
        }
        default: {
            if (has_parameters) {
                // An angle, on the first target, whatever the gate and the number of targets.
                nb::object angle = entry(gate, parameters, key.angle);
                if (!angle.is_valid() || n == 0) unsupported(gate);
                op = build(cls, {angle}, target(0));
            } else if ((k == CNOT || k == TOFFOLI) && control_wires.size() && n >= 1 &&
                       n <= (k == CNOT ? 2u : 3u)) {
                // X on the last target, controlled by the targets before it and by the controls.
                nb::list all;
                for (size_t t = 0; t + 1 < n; ++t) all.append(target(t));
                for (nb::handle c : control_wires) all.append(c);
                control_wires = all;
                op = build(api.classes[X], {}, target(n - 1));
            } else if (n == 1) {
                op = build(cls, {}, target(0));
            } else if (n == 2 || (n == 3 && k == TOFFOLI)) {
                op = build(cls, {}, targets);
            } else {
                unsupported(gate);
            }
        }
    }
    if (control_wires.size()) op = api.ctrl(op, nb::arg("control") = control_wires);
    return op;
}

nb::object unified_to_pennylane(const call& a) {
    pennylane_api api(qml());
    nb::list ops;
    for (nb::handle gate : a[1].attr("gates")) ops.append(translate(api, gate));
    return ops;
}

// ------------------------------------------------------------------ execution

// Lightning's complex128 state and the copy a state vector is returned in.
constexpr uint64_t bytes_per_amplitude = 32;

void require_open(nb::handle self) {
    if (!pyglue::to_bool(self.attr("_initialized")))
        pyglue::raise(PyExc_RuntimeError, "LightningBackend not initialized");
}

// The device and operations of one run, and the tape of `measurement` over them.
struct run {
    nb::object device, tape;

    run(nb::handle self, nb::handle circuit, int64_t n_qubits, nb::handle measurement, nb::handle shots) {
        nb::object q = qml();
        device = self.attr("_create_device")(n_qubits);
        nb::object ops = self.attr("_unified_to_pennylane")(circuit);
        nb::list measurements;
        measurements.append(measurement);
        tape = q.attr("tape").attr("QuantumScript")(ops, measurements, nb::arg("shots") = shots);
    }

    nb::object result() const {
        nb::list tapes;
        tapes.append(tape);
        return qml().attr("execute")(tapes, device)[0];
    }
};

nb::object execute(const call& a) {
    nb::handle self = a[0];
    nb::object shots_obj = pyglue::to_int_object(a[2], "shots");
    int64_t shots = pyglue::to_int(shots_obj, "shots");
    nb::handle parameters = simulators::optional_dict(a[3], "parameters");
    require_open(self);
    pyglue::check_shots(shots);
    nb::object circuit = simulators::bind(a[1], parameters);
    int64_t n = simulators::check_run(self, circuit, shots, bytes_per_amplitude);
    std::optional<run> r;
    if (shots > 0) r.emplace(self, circuit, n, qml().attr("sample")(), shots_obj);

    return simulators::guarded(logger, "Lightning execution failed: ", [&] {
        static pyglue::lazy_import asarray("numpy", "asarray");
        // One row per shot and one column per wire, whatever shape PennyLane gives one shot or one wire.
        nb::object samples = r ? nb::object(asarray(r->result()).attr("reshape")(shots_obj, n))
                               : simulators::no_samples(shots_obj, n);
        nb::dict metadata;
        metadata["backend"] = "lightning";
        metadata["device"] = self.attr("device_name");
        metadata["shots"] = shots_obj;
        metadata["num_qubits"] = n;
        metadata["gpu_used"] = self.attr("_gpu_available");
        return simulators::make_result(module_attr("ExecutionResult"), samples, shots, metadata);
    });
}

nb::object get_state_vector(const call& a) {
    nb::handle self = a[0];
    require_open(self);
    run r(self, a[1], simulators::check_run(self, a[1], -1, bytes_per_amplitude), qml().attr("state")(), nb::none());
    static pyglue::lazy_import asarray("numpy", "asarray");
    return asarray(r.result());
}

nb::object compute_expectation(const call& a) {
    nb::handle self = a[0], observable = a[2];
    nb::handle parameters = simulators::optional_dict(a[3], "parameters");
    nb::object circuit = simulators::bind(a[1], parameters);
    nb::object q = qml();
    nb::object obs = simulators::is_z(observable) ? q.attr("PauliZ")(0) : nb::borrow(observable);
    run r(self, circuit, simulators::check_run(self, circuit, -1, bytes_per_amplitude), q.attr("expval")(obs),
          nb::none());
    return nb::float_(r.result());
}

// ------------------------------------------------------------------ the module

void define_backend(nb::module_& m) {
    nb::none none;
    pyglue::class_builder cls(m, "LightningBackend");
    cls.doc("Core circuits on PennyLane Lightning: lightning.gpu when a GPU device can be created, else\n"
            "lightning.qubit.\n\n"
            "Every declared qubit is a device wire and is measured: bitstring character i is qubit i, and\n"
            "qubit 0 is the most significant bit of a state-vector index.")
        .def("__init__",
             {"self", {"device", nb::str("lightning.qubit")}, {"wires", none}, {"shots", nb::int_(1000)}},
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
        .def("execute_batch", {"self", "circuits", {"shots", nb::int_(1000)}, {"parameters", none}},
             simulators::execute_batch,
             "execute() for each circuit in order, paired with parameters by position; stops at the shorter\n"
             "list. The first error ends the batch.")
        .def("get_state_vector", {"self", "circuit"}, get_state_vector,
             "The exact final state: 2**n_qubits complex128 amplitudes, qubit 0 the most significant bit.")
        .def("compute_expectation", {"self", "circuit", "observable", {"parameters", none}},
             compute_expectation,
             "The exact expectation value of observable: \"Z\" for Pauli Z on qubit 0, or a PennyLane\n"
             "observable used as given.")
        .def("reset", {"self"}, [](const call&) { return nb::none(); }, "Nothing to reset.");
    simulators::add_contract(m, cls, close_now);
    cls.finish({module_attr("QuantumBackend")});

    pyglue::def(m, "create_lightning_simulator", {{"use_gpu", nb::bool_(true)}},
                [](const call& a) {
                    const char* device = pyglue::to_bool(a[0]) ? "lightning.gpu" : "lightning.qubit";
                    return module_attr("LightningBackend")(nb::arg("device") = device);
                },
                "A LightningBackend on lightning.gpu (use_gpu true, with the CPU fall-back) or\n"
                "lightning.qubit.");
}

}  // namespace

NB_MODULE(lightning_simulator, m) {
    m.doc() = "The Lightning simulator backend: LightningBackend, create_lightning_simulator, HAS_PENNYLANE.";
    module = m.inc_ref();  // held for the life of the process, like the module itself
    using pyglue::intern;
    key = {intern("gate_type"), intern("targets"), intern("parameters"), intern("controls"),
           intern("angle"),     intern("phi"),     intern("wires"),      intern("is_symbolic"),
           intern("name"),      intern("value")};
    m.attr("np") = pyglue::import("numpy");
    if (pyglue::guarded_import(m, "pennylane", "HAS_PENNYLANE", "qml")) {
        // pennylane.numpy only confirms the installation.
        PyObject* pnp = PyImport_ImportModule("pennylane.numpy");
        if (!pnp) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
            PyErr_Clear();
            m.attr("HAS_PENNYLANE") = false;
        }
        Py_XDECREF(pnp);
    }

    nb::object model = pyglue::import("korvane.core.circuit_model");
    m.attr("UnifiedCircuit") = model.attr("UnifiedCircuit");
    m.attr("GateType") = model.attr("GateType");
    nb::object protocol = pyglue::import("korvane.backends.backend_protocol");
    for (const char* name : {"QuantumBackend", "BackendType", "BackendCapabilities", "ExecutionResult"})
        m.attr(name) = protocol.attr(name);

    m.attr("logger") = logger.object();
    define_backend(m);
}
