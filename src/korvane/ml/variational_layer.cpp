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
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "model/core_circuit.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Turns an input vector and a flat parameter vector into measured circuits, awaits a backend for
// outcome counts and reduces them to one number per qubit or per window. In the plain layer,
// build_circuit threads a running parameter index through the rotation blocks, and forward hands
// the awaited result to _process_measurements. The convolutional layer derives from that class and
// reuses its blocks on a builder only as wide as the kernel. The pooling layer is plain NumPy work
// without a backend. Module initialisation must keep the NumPy module and the base class before
// the derived class is defined.
pyglue::module_ref this_module;  // CircuitBuilder is read from here at call time
pyglue::kept<> numpy;
// Kept by define_quantum_layer for the convolutional layer, which needs it as its base class and
// to reach the base `__init__` from conv_init.
pyglue::kept<> quantum_layer_class;
pyglue::logger logger("korvane.ml.variational_layer");

nb::object builder_for(nb::handle n_qubits) { return this_module.attr("CircuitBuilder"_n)(n_qubits); }

/// x[start:start + size], cut at the end of x as slicing cuts it.
nb::object window_of(nb::handle x, int64_t start, int64_t size) {
    // The sum is capped because signed overflow is undefined in C++; both callers pass a start of
    // 0 or more, so INT64_MAX - start cannot overflow itself. With five values, start 4 and size
    // 2, stop is 6 and the slice holds the one value at index 4.
    const int64_t stop = size > INT64_MAX - start ? INT64_MAX : start + size;
    return pyglue::slice(x, nb::int_(Py_ssize_t(start)), nb::int_(Py_ssize_t(stop)));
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
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("depth"_n) = depth;
    self.attr("backend"_n) = backend;
    self.attr("entanglement"_n) = entanglement;
    self.attr("measurement_basis"_n) = measurement_basis;
    // Three angles per qubit and block: depth 2 on 3 qubits gives 2 * 3 * 3 = 18. The count must
    // be stored before the next line, because _initialize_parameters reads it from the instance.
    self.attr("n_parameters"_n) = depth * n_qubits * nb::int_(3);
    self.attr("parameters"_n) = self.attr("_initialize_parameters"_n)();
    self.attr("_frozen_params"_n) = nb::set();
    // Gains one copy of the vector per completed update_parameters call; the initial draw and
    // load_state add no entry.
    self.attr("_param_history"_n) = nb::list();
}

// Scaling standard-normal draws by 0.1 starts the angles near zero, with a standard deviation of
// 0.1 radians. The draws use NumPy's shared global state, so numpy.random.seed before construction
// makes them repeatable.
nb::object initialize_parameters(nb::handle self) {
    nb::object draws = numpy.handle().attr("random"_n).attr("randn"_n)(self.attr("n_parameters"_n));
    return draws * nb::float_(0.1);
}

// The shorter of the data and the layer's qubit count decides how many gates are added: 5 values
// on 3 qubits encode the first 3, and 2 values leave qubit 2 without an encoding gate. An entry of
// 0.5 becomes a rotation by pi / 2.
void add_encoding_block(nb::handle self, nb::handle builder, nb::handle data) {
    const int64_t length = int64_t(nb::len(data));
    const int64_t m = std::min(length, pyglue::to_int(self.attr("n_qubits"_n), "n_qubits"));
    nb::object ry = builder.attr("ry"_n);
    nb::float_ pi(std::numbers::pi);
    for (int64_t i = 0; i < m; ++i) ry(i, nb::object(data[Py_ssize_t(i)]) * pi);
}

// The width comes from the builder's circuit and not from the layer's n_qubits, because the
// convolutional layer passes a builder of kernel_size qubits. Each qubit takes three consecutive
// entries: on 2 qubits a start of 6 reads entries 6 to 11 and returns 12, which the caller must
// pass to the next block.
int64_t add_rotation_layer(nb::handle self, nb::handle builder, int64_t start_idx) {
    const int64_t n = model::circuit_width(builder.attr("circuit"_n));
    nb::object params = self.attr("parameters"_n);
    nb::object rx = builder.attr("rx"_n), ry = builder.attr("ry"_n), rz = builder.attr("rz"_n);
    int64_t k = start_idx;
    for (int64_t q = 0; q < n; ++q, k += 3) {
        rx(q, nb::object(params[Py_ssize_t(k)]));
        ry(q, nb::object(params[Py_ssize_t(k + 1)]));
        rz(q, nb::object(params[Py_ssize_t(k + 2)]));
    }
    return k;
}

// The pattern is checked before the first gate, so an unknown one raises without this block having
// touched the builder. On 4 qubits "linear" adds 3 CNOTs, "circular" adds a fourth from qubit 3
// back to 0, and "full" adds 6, one per pair with the lower index first.
void add_entanglement_layer(nb::handle self, nb::handle builder) {
    nb::object pattern = self.attr("entanglement"_n);
    const int64_t n = pyglue::to_int(self.attr("n_qubits"_n), "n_qubits");
    const bool linear = pattern.equal("linear"_n.handle());
    const bool circular = !linear && pattern.equal("circular"_n.handle());
    if (!linear && !circular && !pattern.equal("full"_n.handle()))
        pyglue::raise(PyExc_ValueError, "Unknown entanglement pattern: " + pyglue::str(pattern));
    nb::object cnot = builder.attr("cnot"_n);
    if (linear || circular) {
        for (int64_t i = 0; i + 1 < n; ++i) cnot(i, i + 1);
        // Without the n >= 2 test a single qubit would get a CNOT with itself, since n - 1 is then
        // 0. Two qubits get cnot(0, 1) and then cnot(1, 0).
        if (circular && n >= 2) cnot(n - 1, 0);
    } else {
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j) cnot(i, j);
    }
}

nb::object build_circuit(nb::handle self, nb::handle input_data) {
    nb::object builder = builder_for(self.attr("n_qubits"_n));
    if (!input_data.is_none()) self.attr("_add_encoding_block"_n)(builder, input_data);
    const int64_t depth = pyglue::to_int(self.attr("depth"_n), "depth");
    // The index each block returns is the only link between blocks, and it stays a Python object
    // because an override may supply it. On 2 qubits the blocks start at 0, 6, 12 and so on.
    nb::object index = nb::int_(0);
    for (int64_t l = 0; l < depth; ++l) {
        index = self.attr("_add_rotation_layer"_n)(builder, index);
        self.attr("_add_entanglement_layer"_n)(builder);
    }
    // A Hadamard just before a Z measurement makes it read Pauli-X, so these gates must follow the
    // last block and precede measure_all. Another basis string raises nothing and measures
    // directly.
    if (self.attr("measurement_basis"_n).equal("hadamard"_n.handle())) {
        const int64_t n = pyglue::to_int(self.attr("n_qubits"_n), "n_qubits");
        nb::object h = builder.attr("h"_n);
        for (int64_t q = 0; q < n; ++q) h(q);
    }
    builder.attr("measure_all"_n)();
    return builder.attr("build"_n)();
}

// ------------------------------------------------------------------ QuantumLayer: forward pass

/// The Pauli-Z estimate of each of `n` qubits from `result.counts` and `result.total_shots`: per key (an int
/// is written in binary), padded on the left with "0" to n characters, character i adds the count to entry i
/// when it is "0" and subtracts it otherwise; then every entry is divided by the total.
std::vector<double> z_expectations(nb::handle result, int64_t n) {
    // A negative n would turn into a huge size_t when the vector is sized, so it is refused first.
    if (n < 0) pyglue::raise(PyExc_ValueError, "A circuit of " + std::to_string(n) + " qubits has no measurements");
    nb::object counts = result.attr("counts"_n);
    nb::object total = result.attr("total_shots"_n);
    // The pairs are taken first, so counts that run Python code cannot change the mapping under the loop.
    nb::object items = pyglue::checked(PyMapping_Items(counts.ptr()));
    // Holds signed counts until the division at the end. With {"00": 600, "11": 400} and a total
    // of 1000, both entries go to +600, then to 200, and end as 0.2.
    std::vector<double> z(size_t(n), 0.0);
    const Py_ssize_t size = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t p = 0; p < size; ++p) {
        // A mapping's items() may give any pair-like values: unpacked as `for key, count in ...` would.
        nb::object pair = pyglue::tuple_of(nb::handle(PyList_GET_ITEM(items.ptr(), p)));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            pyglue::raise(PyExc_ValueError,
                          "expected 2 values to unpack, got " + std::to_string(PyTuple_GET_SIZE(pair.ptr())));
        nb::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), count = PyTuple_GET_ITEM(pair.ptr(), 1);
        nb::object text;
        if (PyUnicode_Check(key.ptr()))
            text = nb::borrow(key);
        else if (PyLong_Check(key.ptr()))
            text = pyglue::formatted(key, "b"_n);
        else
            pyglue::raise(PyExc_TypeError,
                          "Measurement outcomes must be bitstrings or integers, got " + pyglue::type_name(key));
        // The length is in characters, not bytes. A longer key must stop here, because n - length
        // would go negative and wrap to a huge pad.
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        if (length > n)
            pyglue::raise(PyExc_IndexError, "Outcome " + pyglue::repr(text) + " has " + std::to_string(length) +
                                                " characters, but the circuit has " + std::to_string(n) + " qubits");
        const double c = pyglue::to_float(count);
        // Binary text of an integer drops leading zeros, and those stand for qubits that read 0.
        // With n = 3, key 1 becomes "1" and pad is 2, so qubits 0 and 1 gain the count and qubit 2
        // loses it.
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
    // The divisor is the reported total and not the sum of the counts: a single key "0" counted
    // 900 times out of 1000 gives 0.9, not 1.
    const double shots = pyglue::to_float(total);
    for (double& v : z) v /= shots;
    return z;
}

nb::object process_measurements(nb::handle self, nb::handle result) {
    return pyglue::numpy_array(z_expectations(result, pyglue::to_int(self.attr("n_qubits"_n), "n_qubits")));
}

// Returns whatever the backend's call gives, without awaiting it; the awaiting is left to the two
// forward coroutines that share this helper.
nb::object execute(nb::handle self, nb::handle circuit, nb::handle shots) {
    return self.attr("backend"_n).attr("execute_circuit"_n)(circuit, nb::arg("shots") = shots);
}

// self and x are owning objects passed by value, because the coroutine is suspended while the
// backend works and a borrowed handle would not keep them alive across that wait.
pyglue::task forward(nb::object self, nb::object x, nb::int_ shots) {
    nb::object circuit = self.attr("build_circuit"_n)(x);
    nb::object result = co_await pyglue::await(execute(self, circuit, shots));
    co_return self.attr("_process_measurements"_n)(result);
}

// ------------------------------------------------------------------ QuantumLayer: parameters and state

nb::object get_parameters(nb::handle self) { return self.attr("parameters"_n).attr("copy"_n)(); }

void check_length(nb::handle self, size_t length) {
    nb::object expected = self.attr("n_parameters"_n);
    const bool differs = nb::handle(nb::int_(length)).not_equal(expected);
    if (!differs) return;
    pyglue::raise(PyExc_ValueError, "Expected " + pyglue::str(expected) + " parameters, got " + std::to_string(length));
}

// A frozen position is skipped before its new value is read or converted. With 3 parameters and
// position 1 frozen, [0.1, 0.2, 0.3] writes entries 0 and 2 only. The writes go into the existing
// vector, so code holding that vector sees them.
void update_parameters(nb::handle self, nb::handle new_params) {
    check_length(self, nb::len(new_params));
    const int64_t n = pyglue::to_int(self.attr("n_parameters"_n), "n_parameters");
    nb::object params = self.attr("parameters"_n), frozen = self.attr("_frozen_params"_n);
    for (int64_t i = 0; i < n; ++i) {
        nb::int_ index(i);
        if (pyglue::contains(frozen, index)) continue;
        params[Py_ssize_t(i)] = nb::float_(pyglue::to_float(nb::object(new_params[Py_ssize_t(i)])));
    }
    // The history needs a copy because the next update writes into the same vector and would
    // otherwise change the entries already recorded.
    self.attr("_param_history"_n).attr("append"_n)(params.attr("copy"_n)());
}

// Adds to the positions frozen before instead of replacing them. The logged number is the length
// of the list just given, not the size of the set.
void freeze_parameters(nb::handle self, nb::list indices) {
    self.attr("_frozen_params"_n).attr("update"_n)(indices);
    logger.info("Frozen " + std::to_string(nb::len(indices)) + " parameters");
}

void unfreeze_parameters(nb::handle self) {
    self.attr("_frozen_params"_n).attr("clear"_n)();
    logger.info("Unfrozen all parameters");
}

// The trainable flag is derived on each call and not stored on the layer: with 18 parameters, 17
// frozen positions give true and 18 give false.
nb::object get_config(nb::handle self) {
    const bool trainable =
        pyglue::less(nb::int_(nb::len(nb::object(self.attr("_frozen_params"_n)))), self.attr("n_parameters"_n));
    return layer_config.make({{"n_qubits", self.attr("n_qubits"_n)},
                              {"depth", self.attr("depth"_n)},
                              {"entanglement", self.attr("entanglement"_n)},
                              {"measurement_basis", self.attr("measurement_basis"_n)},
                              {"trainable", nb::bool_(trainable)}});
}

// Each parameter goes through a C double into a plain Python float, so no NumPy array or scalar
// from the vector reaches the state. The backend and the update history are left out.
nb::dict save_state(nb::handle self) {
    nb::list params;
    for (nb::handle v : self.attr("parameters"_n)) params.append(nb::float_(pyglue::to_float(v)));
    // Sorted when the members compare, so equal layers write equal files.
    nb::list frozen = pyglue::list_of(nb::object(self.attr("_frozen_params"_n)));
    // Members that cannot be compared raise TypeError, and the list then keeps them in whatever
    // order the failed sort left. Other errors propagate.
    try {
        frozen.sort();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    nb::dict config;
    config["n_qubits"] = self.attr("n_qubits"_n);
    config["depth"] = self.attr("depth"_n);
    config["entanglement"] = self.attr("entanglement"_n);
    config["measurement_basis"] = self.attr("measurement_basis"_n);
    nb::dict state;
    state["parameters"] = params;
    state["frozen_params"] = frozen;
    state["config"] = config;
    return state;
}

/// state[key] for any mapping; KeyError naming the key when absent.
nb::object state_entry(nb::handle state, const pyglue::name& key) { return state[key.handle()]; }

void load_state(nb::handle self, nb::handle state) {
    // Everything is read and checked before the layer changes: a checkpoint of another layer is refused whole.
    nb::object raw = state_entry(state, "parameters"_n);
    nb::object vector;
    // Text that is no number or a ragged list fails here with TypeError or ValueError, and both
    // are reported as one ValueError. Other exceptions pass through unchanged.
    try {
        vector = numpy.handle().attr("array"_n)(raw, nb::arg("dtype") = numpy.handle().attr("float64"_n));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        pyglue::raise(PyExc_ValueError,
                      "The state's parameters are not a vector of real numbers: " + pyglue::str(e.value()));
    }
    // This test must precede the length test: len() of a zero-dimensional array raises TypeError,
    // and a two-dimensional array with n_parameters rows would pass as long enough.
    if (pyglue::to_int(vector.attr("ndim"_n), "ndim") != 1)
        pyglue::raise(PyExc_ValueError, "The state's parameters must be one-dimensional, got shape " +
                                            pyglue::str(vector.attr("shape"_n)));
    check_length(self, nb::len(vector));
    // A fresh set, so loading replaces the frozen positions instead of adding to them.
    nb::set frozen;
    for (nb::handle entry : state_entry(state, "frozen_params"_n))
        frozen.add(pyglue::to_int_object(entry, "frozen_params"));

    self.attr("parameters"_n) = vector;  // numpy.array made a copy: the caller's list is never shared
    self.attr("_frozen_params"_n) = frozen;
    logger.info("Loaded layer state with " + pyglue::str(self.attr("n_parameters"_n)) + " parameters");
}

// Pure arithmetic on the attributes; no circuit is built or run. At depth 2 on 4 qubits "linear"
// gives 0.5 * 2 * 3 = 3, "circular" 0.5 * 2 * 4 = 4 and "full" 0.5 * 2 * 4 * 3 / 2 = 6. A pattern
// outside these gives 0.0 here, while building the block raises.
double compute_entanglement_entropy(nb::handle self) {
    nb::object pattern = self.attr("entanglement"_n);
    const double depth = double(pyglue::to_int(self.attr("depth"_n), "depth"));
    const int64_t n = pyglue::to_int(self.attr("n_qubits"_n), "n_qubits");
    if (pattern.equal("linear"_n.handle())) return 0.5 * depth * double(n - 1);
    if (pattern.equal("circular"_n.handle())) return 0.5 * depth * double(n);
    if (pattern.equal("full"_n.handle())) return 0.5 * depth * double(n) * double(n - 1) / 2;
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
             {"self",
              "n_qubits",
              "depth",
              "backend",
              {"entanglement", nb::str("linear")},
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
    // The base initialiser sets the shared attributes and draws a vector sized by n_qubits, which
    // the lines below replace. One construction therefore draws twice from NumPy's global
    // generator.
    nb::object init = quantum_layer_class.handle().attr("__init__"_n);
    pyglue::apply(init, nb::make_tuple(self, n_qubits, depth, backend), kwargs);
    self.attr("kernel_size"_n) = kernel_size;
    self.attr("stride"_n) = stride;
    // Sized by the kernel, because the windows share one parameter set: depth 2 with a kernel of 2
    // needs 12 entries whatever n_qubits is. The count has to change before the vector is drawn
    // again.
    self.attr("n_parameters"_n) = nb::object(self.attr("depth"_n)) * kernel_size * nb::int_(3);
    self.attr("parameters"_n) = self.attr("_initialize_parameters"_n)();
}

pyglue::task conv_forward(nb::object self, nb::object x, nb::int_ shots) {
    const int64_t stride = pyglue::to_int(self.attr("stride"_n), "stride");
    // A stride of 0 would repeat the first window forever, and a negative one would move the start
    // below 0.
    if (stride <= 0)
        pyglue::raise(PyExc_ValueError, "stride must be a positive integer, got " + std::to_string(stride));
    nb::object kernel_size = self.attr("kernel_size"_n);
    const int64_t k = pyglue::to_int(kernel_size, "kernel_size");
    const int64_t n = pyglue::to_int(self.attr("n_qubits"_n), "n_qubits");
    int64_t last = 0;
    std::vector<double> values;
    // `last` is the highest start at which a whole kernel fits. With n = 5, k = 2 and stride 2 it
    // is 3, so windows start at 0 and 2. A kernel wider than the layer makes it negative, and the
    // result is an empty array.
    if (!__builtin_sub_overflow(n, k, &last)) {
        for (int64_t i = 0; i <= last; i += stride) {
            nb::object builder = builder_for(kernel_size);
            self.attr("_add_encoding_block"_n)(builder, window_of(x, i, k));
            const int64_t depth = pyglue::to_int(self.attr("depth"_n), "depth");
            // Restarting at 0 for each window is what makes the windows share their parameters.
            nb::object index = nb::int_(0);
            for (int64_t l = 0; l < depth; ++l) index = self.attr("_add_rotation_layer"_n)(builder, index);
            builder.attr("measure_all"_n)();
            nb::object circuit = builder.attr("build"_n)();
            nb::object result = co_await pyglue::await(execute(self, circuit, shots));
            // The kernel circuit has k qubits, so the counts are read at that width;
            // _process_measurements would read them at n_qubits.
            nb::object z = pyglue::numpy_array(z_expectations(result, k));
            values.push_back(pyglue::to_float(numpy.handle().attr("mean"_n)(z)));
            // Leaves when the next start would pass `last`, before i += stride could overflow with
            // a huge stride. In the example, after start 2 the test is 2 > 3 - 2.
            if (stride > last - i) break;
        }
    }
    co_return pyglue::numpy_array(std::move(values));
}

void define_convolutional_layer(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumConvolutionalLayer");
    cls.doc(
           "Quantum convolutional layer: one kernel circuit of kernel_size qubits, with shared parameters,\n"
           "run on every window of the qubit positions (starts 0, stride, ... up to n_qubits - kernel_size).\n"
           "Each window's value is the mean Pauli-Z expectation of its qubits. The window circuits hold no\n"
           "entangling block, so the inherited build_circuit does not describe them.")
        .def(
            "__init__",
            {"self", "n_qubits", "depth", "backend", {"kernel_size", nb::int_(2)}, {"stride", nb::int_(1)}, "**kwargs"},
            conv_init)
        .def("forward", {"self", "x", {"shots", nb::int_(1000)}}, conv_forward,
             "Run one circuit per window, in order, and return the window values.");
    // Parameter updates, freezing and saved state are inherited and work on the kernel-sized
    // vector, because they read n_parameters from the instance.
    cls.finish({quantum_layer_class.handle()});
}

// ------------------------------------------------------------------ QuantumPoolingLayer

void pool_init(nb::handle self, nb::int_ pool_size, nb::str method) {
    self.attr("pool_size"_n) = pool_size;
    self.attr("method"_n) = method;
}

pyglue::task pool_forward(nb::object self, nb::object x) {
    const int64_t size = pyglue::to_int(self.attr("pool_size"_n), "pool_size");
    if (size <= 0) pyglue::raise(PyExc_ValueError, "pool_size must be a positive integer, got " + std::to_string(size));
    const int64_t length = int64_t(nb::len(x));
    nb::list pooled;
    // The last window may be short: [1, 5, 2, 4, 3] with size 2 is cut into (1, 5), (2, 4) and
    // (3), so "max" gives 5, 4, 3 and "average" gives 3, 3, 3.
    for (int64_t i = 0; i < length; i += size) {
        nb::object window = window_of(x, i, size);
        // Looked up inside the loop, so an empty x returns an empty array without the method name
        // being checked.
        nb::object method = self.attr("method"_n);
        if (method.equal("max"_n.handle()))
            pooled.append(numpy.handle().attr("max"_n)(window));
        else if (method.equal("average"_n.handle()))
            pooled.append(numpy.handle().attr("mean"_n)(window));
        else
            pyglue::raise(PyExc_ValueError, "Unknown pooling method: " + pyglue::str(method));
        if (size > length - i) break;
    }
    co_return numpy.handle().attr("array"_n)(pooled);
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
    m.doc() =
        "Trainable variational-circuit layers: LayerConfig, QuantumLayer, QuantumConvolutionalLayer and\n"
        "QuantumPoolingLayer.";
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    m.attr("dataclass"_n) = pyglue::import("dataclasses").attr("dataclass"_n);
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {"QuantumBackend", "QuantumCircuit", "ExecutionResult", "CircuitBuilder", "GateType"});
    m.attr("logger"_n) = logger.object();
    define_layer_config(m);
    // Must run before define_convolutional_layer, which passes the class kept here to its own
    // finish as the base.
    define_quantum_layer(m);
    define_convolutional_layer(m);
    define_pooling_layer(m);
}
