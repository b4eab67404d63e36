// korvane.ml.variational_layer: trainable variational-circuit layers on asynchronous backends.
//
// QuantumLayer builds a backend-interface circuit from an input vector and its parameter vector (RY(pi x)
// encoding, `depth` rotation blocks each followed by an entangling block, optional Hadamards, a measurement
// of every qubit), runs it with `await backend.execute_circuit(circuit, shots=shots)` and turns the counts
// into one Pauli-Z expectation per qubit. QuantumConvolutionalLayer slides a kernel circuit across the
// qubits; QuantumPoolingLayer pools a vector by windows.
//
// Invariants:
// - State is ordinary attributes, read afresh by every call: a reassigned `parameters`, `entanglement`,
//   `measurement_basis`, `depth` or `backend` takes effect at the next build or pass. `parameters` may be any
//   indexable vector a caller assigns; it is read and written by item, never as a raw buffer, so a short
//   vector raises IndexError at the first missing entry.
// - Block builders, `build_circuit`, `_process_measurements` and `_initialize_parameters` are reached through
//   attribute lookup on the instance, and CircuitBuilder through this module's globals at call time, so
//   subclasses and patches apply; every gate goes through the builder, hence through `add_gate`.
// - Outcome keys are read with the leftmost character as qubit 0; expectations are divided by
//   `total_shots` in C doubles (0 shots give NaN or an infinity, no warning).
// - A layer state loaded from a checkpoint is checked whole (vector length and type, frozen entries) before
//   anything changes.
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

struct names_t {
    pyglue::name n_qubits{"n_qubits"}, depth{"depth"}, backend{"backend"}, entanglement{"entanglement"},
        measurement_basis{"measurement_basis"}, n_parameters{"n_parameters"}, parameters{"parameters"},
        frozen_params{"_frozen_params"}, param_history{"_param_history"}, kernel_size{"kernel_size"},
        stride{"stride"}, pool_size{"pool_size"}, method{"method"};
    pyglue::name initialize_parameters{"_initialize_parameters"}, build_circuit{"build_circuit"},
        add_encoding_block{"_add_encoding_block"}, add_rotation_layer{"_add_rotation_layer"},
        add_entanglement_layer{"_add_entanglement_layer"}, process_measurements{"_process_measurements"},
        execute_circuit{"execute_circuit"};
    pyglue::name circuit{"circuit"}, rx{"rx"}, ry{"ry"}, rz{"rz"}, h{"h"}, cnot{"cnot"}, measure_all{"measure_all"},
        build{"build"}, counts{"counts"}, total_shots{"total_shots"}, copy{"copy"}, append{"append"},
        update{"update"}, clear{"clear"}, random{"random"}, randn{"randn"}, array{"array"}, float64{"float64"},
        ndim{"ndim"}, shape{"shape"}, max{"max"}, mean{"mean"};
    pyglue::name linear{"linear"}, circular{"circular"}, full{"full"}, hadamard{"hadamard"}, average{"average"};
    pyglue::name state_parameters{"parameters"}, state_frozen{"frozen_params"}, state_config{"config"};
};
const names_t names;

pyglue::module_ref this_module;  // CircuitBuilder is read from here at call time
pyglue::kept<> numpy;
pyglue::kept<> quantum_layer_class;
pyglue::logger logger("korvane.ml.variational_layer");

nb::object builder_for(nb::handle n_qubits) { return this_module.attr("CircuitBuilder")(n_qubits); }

/// x[start:start + size], cut at the end of x as slicing cuts it.
nb::object window_of(nb::handle x, int64_t start, int64_t size) {
    const int64_t stop = size > INT64_MAX - start ? INT64_MAX : start + size;
    return pyglue::checked(PySequence_GetSlice(x.ptr(), Py_ssize_t(start), Py_ssize_t(stop)));
}

// ------------------------------------------------------------------ LayerConfig

pyglue::record_type layer_config;

void define_layer_config(nb::module_& m) {
    layer_config = pyglue::record_builder(m, "LayerConfig")
                       .doc("Configuration of a quantum layer")
                       .fields({{"n_qubits", "int"},
                                {"depth", "int"},
                                {"entanglement", "str", nb::str("linear")},
                                {"measurement_basis", "str", nb::str("computational")},
                                {"trainable", "bool", nb::bool_(true)}})
                       .finish();
}

// ------------------------------------------------------------------ QuantumLayer: circuit

void layer_init(nb::handle self, nb::int_ n_qubits, nb::int_ depth, nb::handle backend, nb::str entanglement,
                nb::str measurement_basis) {
    self.attr(names.n_qubits) = n_qubits;
    self.attr(names.depth) = depth;
    self.attr(names.backend) = backend;
    self.attr(names.entanglement) = entanglement;
    self.attr(names.measurement_basis) = measurement_basis;
    self.attr(names.n_parameters) = depth * n_qubits * nb::int_(3);
    self.attr(names.parameters) = self.attr(names.initialize_parameters)();
    self.attr(names.frozen_params) = pyglue::checked(PySet_New(nullptr));
    self.attr(names.param_history) = nb::list();
}

nb::object initialize_parameters(nb::handle self) {
    nb::object draws = numpy.handle().attr(names.random).attr(names.randn)(self.attr(names.n_parameters));
    return draws * nb::float_(0.1);
}

void add_encoding_block(nb::handle self, nb::handle builder, nb::handle data) {
    const int64_t length = int64_t(nb::len(data));
    const int64_t m = std::min(length, pyglue::to_int(self.attr(names.n_qubits), "n_qubits"));
    nb::object ry = builder.attr(names.ry);
    nb::float_ pi(std::numbers::pi);
    for (int64_t i = 0; i < m; ++i) ry(i, nb::object(data[Py_ssize_t(i)]) * pi);
}

int64_t add_rotation_layer(nb::handle self, nb::handle builder, int64_t start_idx) {
    const int64_t n = pyglue::to_int(builder.attr(names.circuit).attr(names.n_qubits), "n_qubits");
    nb::object params = self.attr(names.parameters);
    nb::object rx = builder.attr(names.rx), ry = builder.attr(names.ry), rz = builder.attr(names.rz);
    int64_t k = start_idx;
    for (int64_t q = 0; q < n; ++q, k += 3) {
        rx(q, nb::object(params[Py_ssize_t(k)]));
        ry(q, nb::object(params[Py_ssize_t(k + 1)]));
        rz(q, nb::object(params[Py_ssize_t(k + 2)]));
    }
    return k;
}

void add_entanglement_layer(nb::handle self, nb::handle builder) {
    nb::object pattern = self.attr(names.entanglement);
    const int64_t n = pyglue::to_int(self.attr(names.n_qubits), "n_qubits");
    const bool linear = pattern.equal(names.linear.handle());
    const bool circular = !linear && pattern.equal(names.circular.handle());
    if (!linear && !circular && !pattern.equal(names.full.handle()))
        pyglue::raise(PyExc_ValueError, "Unknown entanglement pattern: " + pyglue::str(pattern));
    nb::object cnot = builder.attr(names.cnot);
    if (linear || circular) {
        for (int64_t i = 0; i + 1 < n; ++i) cnot(i, i + 1);
        if (circular && n >= 2) cnot(n - 1, 0);
    } else {
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j) cnot(i, j);
    }
}

nb::object build_circuit(nb::handle self, nb::handle input_data) {
    nb::object builder = builder_for(self.attr(names.n_qubits));
    if (!input_data.is_none()) self.attr(names.add_encoding_block)(builder, input_data);
    const int64_t depth = pyglue::to_int(self.attr(names.depth), "depth");
    nb::object index = nb::int_(0);
    for (int64_t l = 0; l < depth; ++l) {
        index = self.attr(names.add_rotation_layer)(builder, index);
        self.attr(names.add_entanglement_layer)(builder);
    }
    if (self.attr(names.measurement_basis).equal(names.hadamard.handle())) {
        const int64_t n = pyglue::to_int(self.attr(names.n_qubits), "n_qubits");
        nb::object h = builder.attr(names.h);
        for (int64_t q = 0; q < n; ++q) h(q);
    }
    builder.attr(names.measure_all)();
    return builder.attr(names.build)();
}

// ------------------------------------------------------------------ QuantumLayer: forward pass

/// The Pauli-Z estimate of each of `n` qubits from `result.counts` and `result.total_shots`: per key (an int
/// is written in binary), padded on the left with "0" to n characters, character i adds the count to entry i
/// when it is "0" and subtracts it otherwise; then every entry is divided by the total.
std::vector<double> z_expectations(nb::handle result, int64_t n) {
    if (n < 0) pyglue::raise(PyExc_ValueError, "A circuit of " + std::to_string(n) + " qubits has no measurements");
    nb::object counts = result.attr(names.counts);
    nb::object total = result.attr(names.total_shots);
    // The pairs are taken first, so counts that run Python code cannot change the mapping under the loop.
    nb::object items = pyglue::checked(PyMapping_Items(counts.ptr()));
    std::vector<double> z(size_t(n), 0.0);
    const Py_ssize_t size = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t p = 0; p < size; ++p) {
        // A mapping's items() may give any pair-like values: unpacked as `for key, count in ...` would.
        nb::object pair = pyglue::checked(PySequence_Tuple(PyList_GET_ITEM(items.ptr(), p)));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            pyglue::raise(PyExc_ValueError, "expected 2 values to unpack, got " +
                                                std::to_string(PyTuple_GET_SIZE(pair.ptr())));
        nb::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), count = PyTuple_GET_ITEM(pair.ptr(), 1);
        nb::object text;
        if (PyUnicode_Check(key.ptr()))
            text = nb::borrow(key);
        else if (PyLong_Check(key.ptr()))
            text = pyglue::checked(PyObject_Format(key.ptr(), nb::str("b").ptr()));
        else
            pyglue::raise(PyExc_TypeError,
                          "Measurement outcomes must be bitstrings or integers, got " + pyglue::type_name(key));
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        if (length > n)
            pyglue::raise(PyExc_IndexError, "Outcome " + pyglue::repr(text) + " has " + std::to_string(length) +
                                                " characters, but the circuit has " + std::to_string(n) + " qubits");
        const double c = pyglue::to_float(count);
        const size_t pad = size_t(n - length);
        for (size_t i = 0; i < pad; ++i) z[i] += c;
        const int kind = PyUnicode_KIND(text.ptr());
        const void* data = PyUnicode_DATA(text.ptr());
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (PyUnicode_READ(kind, data, i) == '0')
                z[pad + size_t(i)] += c;
            else
                z[pad + size_t(i)] -= c;
        }
    }
    const double shots = pyglue::to_float(total);
    for (double& v : z) v /= shots;
    return z;
}

nb::object process_measurements(nb::handle self, nb::handle result) {
    return pyglue::numpy_array(z_expectations(result, pyglue::to_int(self.attr(names.n_qubits), "n_qubits")));
}

nb::object execute(nb::handle self, nb::handle circuit, nb::handle shots) {
    return self.attr(names.backend).attr(names.execute_circuit)(circuit, nb::arg("shots") = shots);
}

pyglue::task forward(nb::object self, nb::object x, nb::int_ shots) {
    nb::object circuit = self.attr(names.build_circuit)(x);
    nb::object result = co_await pyglue::await(execute(self, circuit, shots));
    co_return self.attr(names.process_measurements)(result);
}

// ------------------------------------------------------------------ QuantumLayer: parameters and state

nb::object get_parameters(nb::handle self) { return self.attr(names.parameters).attr(names.copy)(); }

void check_length(nb::handle self, size_t length) {
    nb::object expected = self.attr(names.n_parameters);
    const int differs = PyObject_RichCompareBool(nb::int_(length).ptr(), expected.ptr(), Py_NE);
    if (differs < 0) throw nb::python_error();
    if (!differs) return;
    pyglue::raise(PyExc_ValueError, "Expected " + pyglue::str(expected) + " parameters, got " + std::to_string(length));
}

void update_parameters(nb::handle self, nb::handle new_params) {
    check_length(self, nb::len(new_params));
    const int64_t n = pyglue::to_int(self.attr(names.n_parameters), "n_parameters");
    nb::object params = self.attr(names.parameters), frozen = self.attr(names.frozen_params);
    for (int64_t i = 0; i < n; ++i) {
        nb::int_ index(i);
        const int is_frozen = PySequence_Contains(frozen.ptr(), index.ptr());
        if (is_frozen < 0) throw nb::python_error();
        if (is_frozen) continue;
        params[Py_ssize_t(i)] = nb::float_(pyglue::to_float(nb::object(new_params[Py_ssize_t(i)])));
    }
    self.attr(names.param_history).attr(names.append)(params.attr(names.copy)());
}

void freeze_parameters(nb::handle self, nb::list indices) {
    self.attr(names.frozen_params).attr(names.update)(indices);
    logger.info("Frozen " + std::to_string(nb::len(indices)) + " parameters");
}

void unfreeze_parameters(nb::handle self) {
    self.attr(names.frozen_params).attr(names.clear)();
    logger.info("Unfrozen all parameters");
}

nb::object get_config(nb::handle self) {
    const int trainable = PyObject_RichCompareBool(nb::int_(nb::len(nb::object(self.attr(names.frozen_params)))).ptr(),
                                                   nb::object(self.attr(names.n_parameters)).ptr(), Py_LT);
    if (trainable < 0) throw nb::python_error();
    return layer_config.make({{"n_qubits", self.attr(names.n_qubits)},
                              {"depth", self.attr(names.depth)},
                              {"entanglement", self.attr(names.entanglement)},
                              {"measurement_basis", self.attr(names.measurement_basis)},
                              {"trainable", nb::bool_(trainable != 0)}});
}

nb::dict save_state(nb::handle self) {
    nb::list params;
    for (nb::handle v : self.attr(names.parameters)) params.append(nb::float_(pyglue::to_float(v)));
    // Sorted when the members compare, so equal layers write equal files.
    nb::object frozen = pyglue::checked(PySequence_List(nb::object(self.attr(names.frozen_params)).ptr()));
    if (PyList_Sort(frozen.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::dict config;
    config["n_qubits"] = self.attr(names.n_qubits);
    config["depth"] = self.attr(names.depth);
    config["entanglement"] = self.attr(names.entanglement);
    config["measurement_basis"] = self.attr(names.measurement_basis);
    nb::dict state;
    state["parameters"] = params;
    state["frozen_params"] = frozen;
    state["config"] = config;
    return state;
}

/// state[key] for any mapping; KeyError naming the key when absent.
nb::object state_entry(nb::handle state, const pyglue::name& key) {
    return pyglue::checked(PyObject_GetItem(state.ptr(), key.ptr()));
}

void load_state(nb::handle self, nb::handle state) {
    // Everything is read and checked before the layer changes: a checkpoint of another layer is refused whole.
    nb::object raw = state_entry(state, names.state_parameters);
    nb::object vector;
    try {
        vector = numpy.handle().attr(names.array)(raw, nb::arg("dtype") = numpy.handle().attr(names.float64));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        pyglue::raise(PyExc_ValueError,
                      "The state's parameters are not a vector of real numbers: " + pyglue::str(e.value()));
    }
    if (pyglue::to_int(vector.attr(names.ndim), "ndim") != 1)
        pyglue::raise(PyExc_ValueError, "The state's parameters must be one-dimensional, got shape " +
                                            pyglue::str(vector.attr(names.shape)));
    check_length(self, nb::len(vector));
    nb::object frozen = pyglue::checked(PySet_New(nullptr));
    for (nb::handle entry : state_entry(state, names.state_frozen))
        if (PySet_Add(frozen.ptr(), pyglue::to_int_object(entry, "frozen_params").ptr()) < 0) throw nb::python_error();

    self.attr(names.parameters) = vector;  // numpy.array made a copy: the caller's list is never shared
    self.attr(names.frozen_params) = frozen;
    logger.info("Loaded layer state with " + pyglue::str(self.attr(names.n_parameters)) + " parameters");
}

double compute_entanglement_entropy(nb::handle self) {
    nb::object pattern = self.attr(names.entanglement);
    const double depth = double(pyglue::to_int(self.attr(names.depth), "depth"));
    const int64_t n = pyglue::to_int(self.attr(names.n_qubits), "n_qubits");
    if (pattern.equal(names.linear.handle())) return 0.5 * depth * double(n - 1);
    if (pattern.equal(names.circular.handle())) return 0.5 * depth * double(n);
    if (pattern.equal(names.full.handle())) return 0.5 * depth * double(n) * double(n - 1) / 2;
    return 0.0;
}

const char* layer_doc =
    "Trainable variational quantum circuit layer.\n\n"
    "build_circuit(x) encodes x[i] as RY(pi * x[i]) on qubit i, then applies `depth` blocks of RX, RY, RZ\n"
    "rotations per qubit (parameters 3 * (l * n_qubits + q) + r) each followed by CNOTs in the `entanglement`\n"
    "pattern (\"linear\", \"circular\" or \"full\"), Hadamards on every qubit when `measurement_basis` is\n"
    "\"hadamard\", and a measurement of every qubit. forward(x) runs it on `backend` and returns one Pauli-Z\n"
    "(or, with \"hadamard\", Pauli-X) expectation per qubit. Outcome bitstrings are read with the leftmost\n"
    "character as qubit 0, the order every korvane backend reports.";

void define_quantum_layer(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumLayer");
    cls.doc(layer_doc)
        .def("__init__",
             {"self", "n_qubits", "depth", "backend", {"entanglement", nb::str("linear")},
              {"measurement_basis", nb::str("computational")}},
             layer_init)
        .def("_initialize_parameters", {"self"}, initialize_parameters,
             "A new vector of n_parameters standard-normal draws times 0.1, from NumPy's global generator.")
        .def("build_circuit", {"self", {"input_data", nb::none()}}, build_circuit,
             "Build the layer's circuit for input_data (None: no encoding block).")
        .def("_add_encoding_block", {"self", "builder", "data"}, add_encoding_block,
             "RY(data[i] * pi) on qubit i for the first min(len(data), n_qubits) entries.")
        .def("_add_rotation_layer", {"self", "builder", "start_idx"}, add_rotation_layer,
             "RX, RY, RZ on each qubit of the builder's circuit from parameters[start_idx] on; returns the next index.")
        .def("_add_entanglement_layer", {"self", "builder"}, add_entanglement_layer,
             "CNOTs in the layer's entanglement pattern.")
        .def("forward", {"self", "x", {"shots", nb::int_(1000)}}, forward,
             "Run the circuit for x on the backend and return the per-qubit expectations.")
        .def("_process_measurements", {"self", "result"}, process_measurements,
             "Per-qubit Pauli-Z expectations from an ExecutionResult's counts and total_shots; the leftmost\n"
             "character of a bitstring is qubit 0, an integer key is read in binary.")
        .def("get_parameters", {"self"}, get_parameters, "A copy of the parameter vector.")
        .def("update_parameters", {"self", "new_params"}, update_parameters,
             "Write new_params into the parameter vector, skipping frozen positions, and record a copy in the history.")
        .def("freeze_parameters", {"self", "indices"}, freeze_parameters, "Freeze parameter positions against updates.")
        .def("unfreeze_parameters", {"self"}, unfreeze_parameters, "Unfreeze all parameters.")
        .def("get_config", {"self"}, get_config, "The layer's LayerConfig.")
        .def("save_state", {"self"}, save_state, "The layer's parameters, frozen positions and configuration.")
        .def("load_state", {"self", "state"}, load_state,
             "Restore parameters and frozen positions from a saved state. The state's vector must hold exactly\n"
             "n_parameters real numbers and its frozen positions integers; otherwise nothing changes.")
        .def("compute_entanglement_entropy", {"self"}, compute_entanglement_entropy,
             "A closed-form estimate: 0.5 * depth * the CNOTs of one entangling block.");
    quantum_layer_class = cls.finish();
}

// ------------------------------------------------------------------ QuantumConvolutionalLayer

void conv_init(nb::handle self, nb::handle n_qubits, nb::handle depth, nb::handle backend, nb::int_ kernel_size,
               nb::int_ stride, nb::dict kwargs) {
    nb::object init = quantum_layer_class.handle().attr("__init__");
    pyglue::checked(PyObject_Call(init.ptr(), nb::make_tuple(self, n_qubits, depth, backend).ptr(), kwargs.ptr()));
    self.attr(names.kernel_size) = kernel_size;
    self.attr(names.stride) = stride;
    self.attr(names.n_parameters) = nb::object(self.attr(names.depth)) * kernel_size * nb::int_(3);
    self.attr(names.parameters) = self.attr(names.initialize_parameters)();
}

pyglue::task conv_forward(nb::object self, nb::object x, nb::int_ shots) {
    const int64_t stride = pyglue::to_int(self.attr(names.stride), "stride");
    if (stride <= 0)
        pyglue::raise(PyExc_ValueError, "stride must be a positive integer, got " + std::to_string(stride));
    nb::object kernel_size = self.attr(names.kernel_size);
    const int64_t k = pyglue::to_int(kernel_size, "kernel_size");
    const int64_t n = pyglue::to_int(self.attr(names.n_qubits), "n_qubits");
    int64_t last = 0;
    std::vector<double> values;
    if (!__builtin_sub_overflow(n, k, &last)) {
        for (int64_t i = 0; i <= last; i += stride) {
            nb::object builder = builder_for(kernel_size);
            self.attr(names.add_encoding_block)(builder, window_of(x, i, k));
            const int64_t depth = pyglue::to_int(self.attr(names.depth), "depth");
            nb::object index = nb::int_(0);
            for (int64_t l = 0; l < depth; ++l) index = self.attr(names.add_rotation_layer)(builder, index);
            builder.attr(names.measure_all)();
            nb::object circuit = builder.attr(names.build)();
            nb::object result = co_await pyglue::await(execute(self, circuit, shots));
            nb::object z = pyglue::numpy_array(z_expectations(result, k));
            values.push_back(pyglue::to_float(numpy.handle().attr(names.mean)(z)));
            if (stride > last - i) break;
        }
    }
    co_return pyglue::numpy_array(std::move(values));
}

void define_convolutional_layer(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumConvolutionalLayer");
    cls.doc("Quantum convolutional layer: one kernel circuit of kernel_size qubits, with shared parameters,\n"
            "run on every window of the qubit positions (starts 0, stride, ... up to n_qubits - kernel_size).\n"
            "Each window's value is the mean Pauli-Z expectation of its qubits. The window circuits hold no\n"
            "entangling block, so the inherited build_circuit does not describe them.")
        .def("__init__",
             {"self", "n_qubits", "depth", "backend", {"kernel_size", nb::int_(2)}, {"stride", nb::int_(1)},
              "**kwargs"},
             conv_init)
        .def("forward", {"self", "x", {"shots", nb::int_(1000)}}, conv_forward,
             "Run one circuit per window, in order, and return the window values.");
    cls.finish({quantum_layer_class.handle()});
}

// ------------------------------------------------------------------ QuantumPoolingLayer

void pool_init(nb::handle self, nb::int_ pool_size, nb::str method) {
    self.attr(names.pool_size) = pool_size;
    self.attr(names.method) = method;
}

pyglue::task pool_forward(nb::object self, nb::object x) {
    const int64_t size = pyglue::to_int(self.attr(names.pool_size), "pool_size");
    if (size <= 0) pyglue::raise(PyExc_ValueError, "pool_size must be a positive integer, got " + std::to_string(size));
    const int64_t length = int64_t(nb::len(x));
    nb::list pooled;
    for (int64_t i = 0; i < length; i += size) {
        nb::object window = window_of(x, i, size);
        nb::object method = self.attr(names.method);
        if (method.equal(names.max.handle()))
            pooled.append(numpy.handle().attr(names.max)(window));
        else if (method.equal(names.average.handle()))
            pooled.append(numpy.handle().attr(names.mean)(window));
        else
            pyglue::raise(PyExc_ValueError, "Unknown pooling method: " + pyglue::str(method));
        if (size > length - i) break;
    }
    co_return numpy.handle().attr(names.array)(pooled);
}

void define_pooling_layer(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumPoolingLayer");
    cls.doc("Pooling over consecutive windows of pool_size values, by \"max\" or \"average\".")
        .def("__init__", {"self", {"pool_size", nb::int_(2)}, {"method", nb::str("max")}}, pool_init)
        .def("forward", {"self", "x"}, pool_forward, "Pool x window by window.");
    cls.finish();
}

}  // namespace

NB_MODULE(variational_layer, m) {
    m.doc() = "Trainable variational-circuit layers: LayerConfig, QuantumLayer, QuantumConvolutionalLayer and\n"
              "QuantumPoolingLayer.";
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np") = numpy.handle();
    m.attr("dataclass") = pyglue::import("dataclasses").attr("dataclass");
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {"QuantumBackend", "QuantumCircuit", "ExecutionResult", "CircuitBuilder", "GateType"});
    m.attr("logger") = logger.object();
    define_layer_config(m);
    define_quantum_layer(m);
    define_convolutional_layer(m);
    define_pooling_layer(m);
}
