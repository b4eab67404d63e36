// korvane.layers.quantum_core.feature_circuit_layer: the quantum feature extractor layer and its circuit record.
//
// Invariants:
// - QuantumCircuit is this module's own dataclass (not the backend interface's, not the regularizers').
//   Its text form is the dataclass form, except that NumPy arrays among `parameters` are written in full
//   with round-trip digits (array2string with the options passed per call, never NumPy's global print
//   options): the executor's result cache keys on that text, so two bound rows share a key only when
//   they are equal.
// - The layer's circuit is built once; `parameters` of the layer and of its circuit are one dictionary.
//   `bind_data` copies the gate list and the parameters, shares the gate dictionaries and the bases list.
// - Random draws are NumPy's own calls on its global generator: randn() per initial angle, randn(n) per
//   basis of a simulated result.
// - The layer's hooks (_count_parameters, _initialize_parameters, _build_pqc, _encode_batch,
//   _execute_circuits_async, _extract_features), its executor and its circuit's bind_data are looked up on
//   the instance at each use. korvane.runtime is imported at every construction; the executor is built last.
// - One layer is driven from one event loop: the executor's worker lives on the first loop that runs it.
#include "korvane/layers/quantum_core/sync_call.hpp"

#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

// NumPy, taken at import.
pyglue::kept<> ndarray, float32, array_fn, array2string, zeros, concatenate, np_tanh, norm, randn, md5;
pyglue::kept<> typeless_types;  // the scalar types whose arrays NumPy's repr writes without a dtype
pyglue::kept<> maxsize;

// ------------------------------------------------------------------ QuantumCircuit

pyglue::record_type quantum_circuit;

// Subclasses of ndarray count as arrays too, so they also get the full text form, under the plain
// array( prefix.
bool is_ndarray(nb::handle v) { return nb::isinstance(v, ndarray); }

/// An array as its repr reads, every element written with round-trip digits.
void append_full_array(std::string& out, nb::handle a) {
    nb::dict options;
    options["separator"] = ", ";
    // NumPy replaces the middle of an array with "..." once its size exceeds the threshold. With
    // sys.maxsize as the threshold no element is dropped; otherwise two long rows that differ only
    // in the middle would read the same.
    options["threshold"] = maxsize.handle();
    // "unique" writes the fewest digits that still tell a value from its neighbours of the same
    // dtype, so 0.1 stays 0.1 and the next float64 up reads 0.10000000000000002.
    options["floatmode"] = "unique";
    // array2string does not write the prefix. It only uses its length to indent wrapped lines, so
    // the same six characters are appended by hand below and the two must stay equal.
    options["prefix"] = "array(";
    nb::object body = pyglue::apply(array2string, nb::make_tuple(a), options);
    out += "array(";
    out += pyglue::str(body);
    nb::object dtype = a.attr("dtype"_n);
    bool typeless = pyglue::contains(typeless_types, dtype.attr("type"_n));
    // The dtype is part of the key: float32 and float64 arrays can print the same digits, and only
    // ", dtype=float32" separates them. An empty array has no elements to show its type, so it
    // names its dtype even when that is float64.
    if (!typeless || pyglue::scalar<int64_t>(a.attr("size"_n), "size") == 0) {
        out += ", dtype=";
        out += pyglue::str(dtype);
    }
    out += ")";
}

std::string circuit_repr(nb::handle self) {
    // The name comes from the object's own type, so an instance of a subclass prints the
    // subclass's name.
    std::string out = pyglue::str(nb::handle((PyObject*) Py_TYPE(self.ptr())).attr("__qualname__"_n));
    out += "(n_qubits=" + pyglue::repr(self.attr("n_qubits"_n));
    out += ", gates=" + pyglue::repr(self.attr("gates"_n));
    out += ", parameters=";
    nb::object params = self.attr("parameters"_n);
    // Any dict, subclasses included, is written key by key; anything else held in `parameters`
    // falls through to its ordinary repr.
    if (PyDict_Check(params.ptr())) {
        out += "{";
        bool first = true;
        // Entries come out in insertion order, so dictionaries with equal contents filled in a
        // different order give different texts.
        for (auto [key, value] : nb::borrow<nb::dict>(params)) {
            if (!first) out += ", ";
            first = false;
            out += pyglue::repr(key) + ": ";
            // Only arrays that are direct values of the dictionary take the full form; one nested
            // in a list or an inner dictionary is written by its container's repr.
            if (is_ndarray(value))
                append_full_array(out, value);
            else
                out += pyglue::repr(value);
        }
        out += "}";
    } else {
        out += pyglue::repr(params);
    }
    out += ", measurement_bases=" + pyglue::repr(self.attr("measurement_bases"_n)) + ")";
    return out;
}

// Neither the angles, the bound data nor the gates' contents enter the digest, so every row bound
// from one circuit shares it. Two qubits at depth 3 with "full" entanglement have 1 + 3 * (4 + 1)
// = 16 gates, and the hashed text is "2_16_['Z', 'X', 'Y']".
std::string circuit_hash(nb::handle self) {
    std::string text = pyglue::str(self.attr("n_qubits"_n)) + "_" +
                       std::to_string(nb::len(nb::object(self.attr("gates"_n)))) + "_" +
                       pyglue::str(self.attr("measurement_bases"_n));
    nb::dict kw;
    // This marks the digest as a plain fingerprint, which lets Python builds that restrict MD5 for
    // security use still compute it.
    kw["usedforsecurity"] = false;
    nb::object digest = pyglue::apply(md5, nb::make_tuple(nb::bytes(text.data(), text.size())), kw);
    return nb::cast<std::string>(digest.attr("hexdigest"_n)());
}

nb::object bind_data(nb::handle self, nb::handle data) {
    nb::object params = self.attr("parameters"_n);
    // The copy must come before "data" is stored: the circuit shares its dictionary with the
    // layer, so writing into it directly would leak one row's data into the layer and into the
    // other bound circuits.
    nb::object bound = pyglue::dict_of(params);
    bound["data"_n] = data;
    nb::object gates = pyglue::list_of(nb::object(self.attr("gates"_n)));
    return quantum_circuit.make({self.attr("n_qubits"_n), gates, bound, self.attr("measurement_bases"_n)});
}

void define_quantum_circuit(nb::module_& m) {
    quantum_circuit =
        pyglue::record_builder(m, "QuantumCircuit")
            .doc(
                "Parameterized circuit of gate dictionaries, named angles and measurement bases\n\n"
                "NumPy arrays among the parameters are written in full in the text form, which the executor's\n"
                "result cache keys on.")
            .fields({{"n_qubits", "int"},
                     {"gates", "List[Dict[str, Any]]"},
                     {"parameters", "Dict[str, Any]"},
                     {"measurement_bases", "List[str]"}})
            .def("__repr__", {"self"}, circuit_repr)
            .def("hash", {"self"}, circuit_hash, "Structural fingerprint: qubits, gate count and bases (MD5 hex)")
            .def("bind_data", {"self", "data"}, bind_data, "A new circuit with `data` bound under parameters['data']")
            .finish();
}

// ------------------------------------------------------------------ QuantumFeatureExtractor

std::string angle_name(int64_t layer, int64_t qubit, const char* axis) {
    // angle_name(0, 1, "_y") gives "theta_0_1_y". The parameter dictionary's keys and the gates'
    // "param" entries both come from here, which is what ties a gate to its angle.
    return "theta_" + std::to_string(layer) + "_" + std::to_string(qubit) + axis;
}

int64_t layer_int(nb::handle self, const pyglue::name& attr) { return pyglue::to_int(self.attr(attr), attr.c_str()); }

void extractor_init(nb::handle self, int64_t n_qubits, int64_t depth, nb::str entanglement,
                    std::optional<nb::list> measurement_bases, nb::str backend, nb::handle backend_instance,
                    nb::dict kwargs) {
    if (n_qubits < 1) pyglue::raise(PyExc_ValueError, "n_qubits must be at least 1, got " + std::to_string(n_qubits));
    self.attr("n_qubits"_n) = n_qubits;
    // Depth is stored unchecked. With depth 0 the layer loops do not run, leaving an empty
    // parameter dictionary and a circuit that holds just the encoding gate.
    self.attr("depth"_n) = depth;
    self.attr("entanglement"_n) = entanglement;
    // None and an empty list both lead to the default Z, X, Y. A non-empty list is taken without
    // copying it here.
    nb::list bases = measurement_bases && nb::len(*measurement_bases) > 0 ? *measurement_bases : nb::list();
    if (nb::len(bases) == 0) {
        bases.append("Z");
        bases.append("X");
        bases.append("Y");
    }
    self.attr("measurement_bases"_n) = bases;
    self.attr("backend"_n) = backend;
    self.attr("backend_instance"_n) = backend_instance;
    // Four qubits with the three default bases give 12 columns. The value is computed once, so
    // later changes to the bases list or to n_qubits do not update it.
    self.attr("output_dim"_n) = n_qubits * int64_t(nb::len(bases));
    // The order of these three hooks matters: the first two read n_qubits and depth, and
    // _build_pqc also reads entanglement, measurement_bases and the parameters stored just before
    // it.
    self.attr("n_parameters"_n) = self.attr("_count_parameters"_n)();
    self.attr("parameters"_n) = self.attr("_initialize_parameters"_n)();
    self.attr("pqc"_n) = self.attr("_build_pqc"_n)();

    nb::object executor_class = pyglue::import("korvane.runtime").attr("AsyncQuantumExecutor"_n);
    nb::dict kw;
    kw["backend"_n] = backend;
    kw["backend_instance"_n] = backend_instance;
    // The remaining keyword arguments go to the executor without being inspected or stored on the
    // layer; being merged last, they win over an entry of the same name.
    kw.update(kwargs);
    self.attr("executor"_n) = pyglue::apply(executor_class, nb::tuple(), kw);
}

// The arithmetic runs on Python objects, so it cannot overflow int64. Four qubits at depth 3 give
// 2 * 4 * 3 = 24, one y and one z angle per qubit and layer.
nb::object count_parameters(nb::handle self) {
    nb::object two = nb::int_(2);
    return pyglue::multiply(pyglue::multiply(two, self.attr("n_qubits"_n)), self.attr("depth"_n));
}

nb::dict initialize_parameters(nb::handle self) {
    const int64_t n = layer_int(self, "n_qubits"_n), depth = layer_int(self, "depth"_n);
    nb::dict params;
    nb::object scale = nb::float_(0.1);
    // Layers, then qubits, then y before z: this order fixes which draw of a seeded generator
    // lands on which angle. It also has to match the reading order in set_parameters; for two
    // qubits it runs theta_0_0_y, theta_0_0_z, theta_0_1_y, theta_0_1_z, theta_1_0_y.
    for (int64_t l = 0; l < depth; ++l)
        for (int64_t q = 0; q < n; ++q) {
            params[nb::str(angle_name(l, q, "_y").c_str())] = pyglue::multiply(nb::object(randn()), scale);
            params[nb::str(angle_name(l, q, "_z").c_str())] = pyglue::multiply(nb::object(randn()), scale);
        }
    return params;
}

// The gate stores the name of its angle, not the value, so new angles take effect without
// rebuilding the gate list.
nb::dict rotation(const pyglue::name& type, int64_t qubit, const std::string& param) {
    nb::dict g;
    g["type"_n] = type.handle();
    g["qubit"_n] = qubit;
    g["param"_n] = nb::str(param.c_str());
    return g;
}

void append_cnot(nb::list& gates, int64_t control, int64_t target) {
    nb::dict g;
    g["type"_n] = "CNOT"_n.handle();
    g["control"_n] = control;
    g["target"_n] = target;
    gates.append(g);
}

nb::object build_pqc(nb::handle self) {
    const int64_t n = layer_int(self, "n_qubits"_n), depth = layer_int(self, "depth"_n);
    const std::string pattern = pyglue::str(self.attr("entanglement"_n));
    const bool linear = pattern == "linear", full = pattern == "full", circular = pattern == "circular";
    nb::list gates;
    nb::dict encoding;
    // The encoding gate comes first and carries no amplitudes itself; the row arrives later, when
    // bind_data puts it under parameters["data"].
    encoding["type"_n] = "encoding"_n.handle();
    encoding["method"_n] = "amplitude"_n.handle();
    nb::list all_qubits;
    for (int64_t q = 0; q < n; ++q) all_qubits.append(q);
    encoding["qubits"_n] = all_qubits;
    gates.append(encoding);
    for (int64_t l = 0; l < depth; ++l) {
        for (int64_t q = 0; q < n; ++q) {
            gates.append(rotation("RY"_n, q, angle_name(l, q, "_y")));
            gates.append(rotation("RZ"_n, q, angle_name(l, q, "_z")));
        }
        // For three qubits, "linear" adds 0-1 and 1-2, "full" adds 0-1, 0-2 and 1-2, and
        // "circular" adds 0-1, 1-2 and 2-0, where the modulo closes the ring.
        if (linear)
            for (int64_t i = 0; i + 1 < n; ++i) append_cnot(gates, i, i + 1);
        else if (full)
            for (int64_t i = 0; i < n; ++i)
                for (int64_t j = i + 1; j < n; ++j) append_cnot(gates, i, j);
        else if (circular)
            for (int64_t i = 0; i < n; ++i) append_cnot(gates, i, (i + 1) % n);
    }
    // The layer's dictionary is handed over as it is, so an angle changed in place is picked up by
    // the next bind_data.
    return quantum_circuit.make(
        {self.attr("n_qubits"_n), gates, self.attr("parameters"_n), self.attr("measurement_bases"_n)});
}

void set_parameters(nb::handle self, nb::handle params) {
    nb::object adopted;
    // An array is unpacked by position: the y angle of layer l and qubit q sits at 2 * (l * n + q)
    // and its z angle right after. With four qubits, layer 1 and qubit 2 read elements 12 and 13.
    // An array that is too short raises while `fresh` is being filled, before the layer has
    // changed.
    if (is_ndarray(params)) {
        const int64_t n = layer_int(self, "n_qubits"_n), depth = layer_int(self, "depth"_n);
        nb::dict fresh;
        int64_t k = 0;
        for (int64_t l = 0; l < depth; ++l)
            for (int64_t q = 0; q < n; ++q) {
                fresh[nb::str(angle_name(l, q, "_y").c_str())] = params[nb::int_(k++)];
                fresh[nb::str(angle_name(l, q, "_z").c_str())] = params[nb::int_(k++)];
            }
        adopted = fresh;
    } else {
        // Anything but an array is adopted by reference, without checking its names against the
        // gates, so the caller's later edits reach the layer.
        adopted = nb::borrow(params);
    }
    // Both assignments are needed: the layer shows its own `parameters`, but the circuits sent to
    // the executor are bound from the pqc's, and updating only one would split them.
    self.attr("parameters"_n) = adopted;
    nb::object pqc = self.attr("pqc"_n);
    pqc.attr("parameters"_n) = adopted;
}

nb::object encode_batch(nb::handle self, nb::handle inputs) {
    nb::dict kw;
    kw["axis"] = 1;
    // Keeping the reduced axis gives norms of shape (batch, 1), which broadcast across each row in
    // the division.
    kw["keepdims"] = true;
    nb::object norms = pyglue::apply(norm, nb::make_tuple(inputs), kw);
    // The small offset turns an all-zero row into zeros instead of 0/0 = NaN, at the price of
    // norms a hair below 1.
    nb::object shifted = pyglue::add(norms, nb::float_(1e-8));
    nb::object normalized = pyglue::true_divide(inputs, shifted);
    // 2 ** n_qubits as Python computes it: no shift, any size; NumPy refuses what it cannot allocate.
    nb::object target = pyglue::power(nb::int_(2), nb::object(self.attr("n_qubits"_n)));
    nb::object shape = normalized.attr("shape"_n);
    nb::object width = shape[1];
    const bool below = pyglue::less(width, target);
    // With two qubits the target is 4, so the row [3, 4] becomes about [0.6, 0.8, 0, 0]. NumPy's
    // zeros are float64, so padding promotes float32 rows, while the slice below keeps their
    // dtype.
    if (below) {
        nb::object missing = pyglue::subtract(target, width);
        nb::object pad = zeros(nb::make_tuple(shape[0], missing));
        return concatenate(nb::make_tuple(normalized, pad), "axis"_a = 1);
    }
    // This is normalized[:, :target], also used when the width already fits. The norm was taken
    // over the whole row, so a row that loses nonzero entries here ends up with a norm below 1.
    return normalized[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                     nb::slice(nb::none(), target, nb::none()))];
}

// The arguments are owning objects rather than handles because the coroutine frame outlives the
// call: a borrowed reference could be gone by the time it resumes after co_await.
pyglue::task execute_circuits_async(nb::object self, nb::object encoded_data) {
    nb::object pqc = self.attr("pqc"_n);
    nb::object bind = pqc.attr("bind_data"_n);
    nb::list circuits;
    // Circuits are appended in row order, and _extract_features turns results into rows in the
    // order it gets them, so the batch order has to survive the executor for features to line up
    // with inputs.
    for (nb::handle row : encoded_data) circuits.append(bind(row));
    nb::object executor = self.attr("executor"_n);
    nb::object results = co_await pyglue::await(executor.attr("submit_batch"_n)(circuits));
    co_return results;
}

// Control runs through three hooks: encode, execute, extract. Only the middle one is awaited, so
// an override of _execute_circuits_async must return an awaitable, while the other two must return
// their values directly.
pyglue::task call_async(nb::object self, nb::object inputs, bool training) {
    (void) training;  // accepted; the forward pass is the same in training
    nb::object encoded = self.attr("_encode_batch"_n)(inputs);
    nb::object results = co_await pyglue::await(self.attr("_execute_circuits_async"_n)(encoded));
    co_return self.attr("_extract_features"_n)(results);
}

nb::object extract_features(nb::handle self, nb::list results) {
    nb::object bases = self.attr("measurement_bases"_n);
    nb::list rows;
    for (nb::handle result : results) {
        nb::object expectations = result["expectations"_n];
        nb::list row;
        // Columns follow the layer's list of bases, not the key order of the result. Two qubits
        // with Z, X, Y give Z0, Z1, X0, X1, Y0, Y1.
        for (nb::handle basis : bases)
            for (nb::handle value : expectations[basis]) row.append(value);
        rows.append(row);
    }
    // Every result must supply the same number of values, since NumPy refuses to build a float32
    // matrix from rows of unequal length.
    return array_fn(rows, "dtype"_a = float32.handle());
}

// The gates and angles play no part here. The result dictionaries have the "expectations" entry
// that _extract_features reads, so this list can be passed straight to it.
nb::list execute_circuits_sync(nb::handle self, nb::handle encoded_data) {
    nb::object n = self.attr("n_qubits"_n);
    nb::object bases = self.attr("measurement_bases"_n);
    nb::object backend = self.attr("backend"_n);
    nb::object first_n = nb::slice(nb::none(), n, nb::none());
    nb::object noise_scale = nb::float_(0.1);
    nb::list results;
    for (nb::handle row : encoded_data) {
        nb::dict expectations, metadata;
        metadata["backend"_n] = backend;
        // Rows from _encode_batch have 2^n entries, which is never fewer than n, so the head
        // matches the n noise values below; three qubits use the first 3 of 8.
        nb::object head = row[first_n];
        for (nb::handle basis : bases) {
            // One draw per row and basis, bases innermost, so reordering the loops changes the
            // output under a fixed seed. The bases of a row differ only by this noise.
            nb::object noise = randn(n);
            nb::object scaled = pyglue::multiply(noise_scale, noise);
            // tanh keeps the noisy values within [-1, 1], the range of a Pauli expectation value.
            expectations[basis] = np_tanh(pyglue::add(head, scaled));
        }
        nb::dict result;
        result["expectations"_n] = expectations;
        result["counts"_n] = nb::dict();
        result["metadata"_n] = metadata;
        results.append(result);
    }
    return results;
}

// The angles, the backend instance and the extra executor arguments are left out, so whoever saves
// a layer has to carry them separately.
nb::dict get_config(nb::handle self) {
    nb::dict config;
    for (const pyglue::name* key :
         {&"n_qubits"_n, &"depth"_n, &"entanglement"_n, &"measurement_bases"_n, &"backend"_n, &"output_dim"_n})
        config[*key] = self.attr(*key);
    return config;
}

void define_feature_extractor(nb::module_& m) {
    // The underscore hooks are registered as Python methods because the constructor and call_async
    // reach them through attribute lookup; this is what lets a subclass replace a single stage.
    pyglue::class_builder(m, "QuantumFeatureExtractor")
        .doc(
            "Quantum feature extractor layer for hybrid numpy models\n\n"
            "Each input row is normalized, padded or cut to 2^n amplitudes, bound into the layer's variational\n"
            "circuit and run through an AsyncQuantumExecutor; the features are the expectation values per\n"
            "measurement basis and qubit (column b * n + q). Drive one layer from one event loop.\n\n"
            "n_qubits must be at least 1 (ValueError). entanglement \"linear\", \"full\" or \"circular\" picks the\n"
            "CNOTs after each layer's rotations; any other string (\"none\", say) builds no entangling gates.")
        .def("__init__",
             {"self",
              "n_qubits",
              {"depth", nb::int_(3)},
              {"entanglement", nb::str("full")},
              {"measurement_bases", nb::none()},
              {"backend", nb::str("ionq")},
              {"backend_instance", nb::none()},
              "**kwargs"},
             extractor_init)
        .def("_count_parameters", {"self"}, count_parameters, "Number of trainable angles: 2 * n_qubits * depth")
        .def("_initialize_parameters", {"self"}, initialize_parameters,
             "Fresh angles, 0.1 * numpy.random.randn() each, in canonical order")
        .def("_build_pqc", {"self"}, build_pqc, "The layer's variational circuit")
        .def("set_parameters", {"self", "params"}, set_parameters,
             "Replace the angles from a flat array (in canonical order) or adopt a dictionary")
        .def("call_async", {"self", "inputs", {"training", nb::bool_(false)}}, call_async,
             "Feature matrix of a (batch, width) input, float32 of shape (batch, output_dim)")
        .def("__call__", {"self", "inputs", {"training", nb::bool_(false)}}, korvane::quantum_core::run_call_async,
             "Synchronous forward pass on the thread's event loop (not inside a running loop)")
        .def("_encode_batch", {"self", "inputs"}, encode_batch, "Normalized rows padded or cut to 2^n_qubits")
        .def("_execute_circuits_async", {"self", "encoded_data"}, execute_circuits_async,
             "One bound circuit per row, submitted to the executor in one batch")
        .def("_execute_circuits_sync", {"self", "encoded_data"}, execute_circuits_sync,
             "Simulated results without the executor: tanh(row[:n] + 0.1 * randn(n)) per basis")
        .def("_extract_features", {"self", "results"}, extract_features, "The float32 feature matrix of results")
        .def("get_config", {"self"}, get_config, "The layer's configuration")
        .finish();
}

}  // namespace

NB_MODULE(feature_circuit_layer, m) {
    m.doc() = "Quantum feature extractor layer and its circuit record";
    nb::module_ np = nb::module_::import_("numpy");
    ndarray = np.attr("ndarray"_n);
    float32 = np.attr("float32"_n);
    array_fn = np.attr("array"_n);
    array2string = np.attr("array2string"_n);
    zeros = np.attr("zeros"_n);
    concatenate = np.attr("concatenate"_n);
    np_tanh = np.attr("tanh"_n);
    norm = np.attr("linalg"_n).attr("norm"_n);
    // This is a method bound to NumPy's global generator, so numpy.random.seed still governs the
    // draws, but rebinding numpy.random.randn after import has no effect here.
    randn = np.attr("random"_n).attr("randn"_n);
    typeless_types =
        nb::make_tuple(np.attr("float64"_n), np.attr("int_"_n), np.attr("complex128"_n), np.attr("bool_"_n));
    md5 = nb::module_::import_("hashlib").attr("md5"_n);
    maxsize = nb::module_::import_("sys").attr("maxsize"_n);
    define_quantum_circuit(m);
    define_feature_extractor(m);
}
