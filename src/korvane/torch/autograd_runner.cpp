// korvane.torch.autograd_runner: PyTorchCircuitExecutor, which runs core-model circuits on a registry backend and
// answers with one float32 value per qubit, and the byte-tensor encoding circuit_to_tensor / tensor_to_circuit.
//
// Invariants:
// - torch is imported under a guard at load (HAS_TORCH, `torch`); only when it loads are UnifiedCircuit,
//   CircuitOptimizer and BackendManager imported. Without it the three public names are None. The constructor
//   and both functions read HAS_TORCH from the module at each call.
// - numpy and asyncio are reached only on the paths that need them.
// - execute binds, simplifies (memo of simplified circuits keyed by the SHA-256 of the bound circuit's to_json(),
//   at most MEMO_LIMIT entries, oldest evicted first), runs the backend once and reads its result. Hooks
//   (_compile_circuit, _hash_circuit, _compute_expectations, execute) are looked up on the instance.
// - Every value returned is a <Z_q>: measurement rows as 1 - 2 * mean, a state vector with qubit q as bit q from
//   the least significant end, counts or probabilities with qubit 0 the leftmost character of a key.
// - Backend failures are raised, never turned into numbers: an exception of the backend call becomes
//   RuntimeError chained to it, None as a result and a result with nothing readable are RuntimeErrors.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "model/core_circuit.hpp"
#include "native/sha256.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Only the starting value of the class attribute MEMO_LIMIT. executor_compile reads the attribute
// through the instance, so an override on a subclass or an instance takes effect without a change
// here.
constexpr int64_t memo_limit = 1024;
// Keeps 1 << n_qubits in executor_expectations well inside uint64: at 62 qubits dim is 2^62, which
// fits int64 as well.
constexpr int64_t max_expectation_qubits = 62;

// Bound first in NB_MODULE. The functions below look up torch, HAS_TORCH and the imported classes
// through it when they run, so a module attribute replaced after load is what they see.
pyglue::module_ref this_module;

nb::object torch_module() { return this_module.attr("torch"_n); }

/// A new float32 tensor of the values (no device argument, so on the default device).
nb::object float32_tensor(const std::vector<double>& values) {
    nb::list out;
    for (double v : values) out.append(nb::float_(v));
    nb::object torch = torch_module();
    return torch.attr("tensor"_n)(out, nb::arg("dtype") = torch.attr("float32"_n));
}

// ------------------------------------------------------------------ PyTorchCircuitExecutor

void executor_init(nb::handle self, nb::str backend, std::optional<nb::int_> shots, bool cache_circuits,
                   nb::handle backend_hub) {
    // Comes before any attribute is set and before the CircuitOptimizer lookup further down, since
    // that name is imported only when torch loaded.
    pyglue::require(this_module.attr("HAS_TORCH"_n), "PyTorch is required for PyTorchCircuitExecutor");
    self.attr("backend_name"_n) = backend;
    // None is stored as None, not as a number; execute picks the shot count on each call, so shots
    // can be changed on the instance between runs.
    self.attr("shots"_n) = shots ? nb::object(*shots) : nb::none();
    self.attr("cache_circuits"_n) = cache_circuits;
    // korvane.backends is imported here only when the caller passes no hub, and each executor
    // built that way asks for a default hub of its own.
    nb::object hub = backend_hub.is_none()
                         ? nb::object(pyglue::import("korvane.backends").attr("create_default_backend_hub"_n)())
                         : nb::borrow(backend_hub);
    self.attr("backend_hub"_n) = hub;
    self.attr("backend"_n) = hub.attr("get_backend"_n)(backend);
    self.attr("_execution_memo"_n) = nb::dict();
    // The optimizer is tied to the backend name given here. Changing backend_name on the instance
    // later affects error texts but leaves the optimizer and the backend object as they are.
    self.attr("optimizer"_n) =
        this_module.attr("CircuitOptimizer"_n)(nb::arg("target_backend") = backend, nb::arg("strategy") = "auto");
}

/// The name used in error texts: the executor's backend name, or the backend's own for the registry default.
std::string backend_label(nb::handle self) {
    nb::object label = self.attr("backend_name"_n);
    // Only an empty string triggers the fallback. If the backend has no name, or one that is not a
    // string, the label stays empty, so building an error text does not fail for that reason.
    if (PyUnicode_Check(label.ptr()) && nb::len(label) == 0) {
        nb::object own = pyglue::find_attr(self.attr("backend"_n), "name"_n);
        if (own.is_valid() && PyUnicode_Check(own.ptr())) label = own;
    }
    return pyglue::str(label);
}

// Turns the caller's values into plain Python floats in a new dict. A tensor is detached, moved to
// the CPU and read with item(), so it must hold exactly one element, and no gradient history
// follows the value into the circuit. None or an empty dict gives an empty dict, which makes
// execute skip binding.
nb::object float_parameters(nb::handle parameters) {
    nb::dict out;
    if (parameters.is_none() || !pyglue::to_bool(parameters)) return out;
    nb::handle tensor_class = torch_module().attr("Tensor"_n);
    for (nb::handle pair : nb::borrow<nb::dict>(parameters).items()) {
        nb::handle key = pair[nb::int_(0)], value = pair[nb::int_(1)];
        nb::object number = nb::borrow(value);
        if (nb::isinstance(value, tensor_class)) number = value.attr("detach"_n)().attr("cpu"_n)().attr("item"_n)();
        out[key] = nb::float_(number);
    }
    return out;
}

/// One call of the backend, synchronous entry first; an Exception becomes RuntimeError chained to it.
nb::object run_backend(nb::handle self, nb::handle compiled, int64_t shots) {
    nb::object backend = self.attr("backend"_n);
    // The synchronous entry decides the whole path: when it exists, asyncio is never imported and
    // a running event loop does not matter.
    nb::object sync = pyglue::find_attr(backend, "execute_circuit_sync"_n);
    nb::object asyncio;
    if (!sync.is_valid()) {
        asyncio = pyglue::import("asyncio");
        // Checked before the coroutine exists, so none is left unawaited.
        if (!asyncio.attr("_get_running_loop"_n)().is_none())
            pyglue::raise(PyExc_RuntimeError,
                          "Backend '" + backend_label(self) +
                              "' is asynchronous and cannot be driven from a thread with a running event loop; "
                              "call execute from another thread");
    }
    try {
        if (sync.is_valid()) return sync(compiled, nb::arg("shots") = shots);
        // asyncio.run starts a fresh loop and refuses to work inside a running one, which is why
        // the loop check above has to come first. The coroutine is created and consumed in this
        // one expression.
        return asyncio.attr("run"_n)(backend.attr("execute_circuit"_n)(compiled, nb::arg("shots") = shots));
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // unwrapped and can still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        // The message goes in as an argument of "%s", so a percent sign in the backend's own error
        // text is not read as a format directive.
        nb::raise_from(
            e, PyExc_RuntimeError, "%s",
            ("Circuit execution failed on backend '" + backend_label(self) + "': " + pyglue::str(e.value())).c_str());
    }
}

/// <Z_q> from a mapping of bitstrings (qubit 0 leftmost) to counts or probabilities.
nb::object outcome_expectations(nb::handle outcomes, int64_t n, const char* what) {
    // One running sum per qubit. A negative width is clamped to zero, since converting it to
    // size_t would ask for an enormous vector.
    std::vector<double> sums(size_t(n > 0 ? n : 0), 0.0);
    double total = 0.0;
    nb::object items = pyglue::checked(PyMapping_Items(outcomes.ptr()));
    for (nb::handle pair : items) {
        nb::handle key = pair[nb::int_(0)], value = pair[nb::int_(1)];
        if (!PyUnicode_Check(key.ptr()))
            pyglue::raise(PyExc_ValueError, std::string(what) + " key " + pyglue::repr(key) + " is not a bitstring");
        const std::string bits = nb::cast<std::string>(key);
        // The length is counted in UTF-8 bytes, which equals the character count for a key made of
        // 0 and 1. The check also keeps the index q below the size of sums in the loop that
        // follows.
        if (int64_t(bits.size()) != n)
            pyglue::raise(PyExc_ValueError, std::string(what) + " key " + pyglue::repr(key) + " has " +
                                                std::to_string(bits.size()) + " characters, expected " +
                                                std::to_string(n) + " (one per qubit)");
        const double w = pyglue::to_float(value);
        total += w;
        for (size_t q = 0; q < bits.size(); ++q) {
            if (bits[q] != '0' && bits[q] != '1')
                pyglue::raise(PyExc_ValueError,
                              std::string(what) + " key " + pyglue::repr(key) + " is not a bitstring");
            // A 0 adds the weight and a 1 subtracts it. For {"00": 3, "01": 1} the sums are 4 and
            // 2 and the total is 4, which gives 1.0 for qubit 0 and 0.5 for qubit 1.
            sums[q] += bits[q] == '0' ? w : -w;
        }
    }
    // Written as a negated comparison so that a NaN total is refused too, along with zero,
    // negative totals and a mapping without entries. Dividing by the total is what lets raw counts
    // and probabilities share this code.
    if (!(total > 0.0)) pyglue::raise(PyExc_ValueError, std::string("the result's ") + what + " sum to zero");
    for (double& s : sums) s /= total;
    return float32_tensor(sums);
}

/// A non-empty mapping held by `result` under `field`, or a null object.
nb::object filled_mapping(nb::handle result, const pyglue::name& field) {
    // A missing field, None, a non-mapping and an empty mapping all give the null object, so
    // read_result moves on to the next form instead of failing on a placeholder.
    nb::object value = pyglue::find_attr(result, field);
    if (!value.is_valid() || value.is_none() || !PyMapping_Check(value.ptr())) return {};
    if (nb::len(value) == 0) return {};
    return value;
}

// Tries the forms in a fixed order: measurements, state_vector, counts, probabilities. The first
// one found decides the answer, and an error while reading it is raised without trying the later
// ones. The circuit supplies only the qubit count.
nb::object read_result(nb::handle self, nb::handle circuit, nb::handle result) {
    if (result.is_none()) pyglue::raise(PyExc_RuntimeError, "Backend '" + backend_label(self) + "' returned no result");
    nb::object m = pyglue::find_attr(result, "measurements"_n);
    if (m.is_valid()) {
        if (PyDict_Check(m.ptr())) {
            if (nb::len(m) == 0) pyglue::raise(PyExc_ValueError, "the result's measurements mapping is empty");
            // Only the first entry in insertion order is read; any further entries of the mapping
            // are ignored.
            m = nb::borrow((*nb::borrow<nb::dict>(m).begin()).second);
        }
        // Rows of 0/1 bits: the fraction of ones f gives <Z> = 1 - 2 f.
        nb::object f = m.attr("mean"_n)(nb::arg("axis") = 0);
        // A column with ones in 250 of 1000 rows has f = 0.25 and gives 1 - 0.5 = 0.5. All zeros
        // give 1 and all ones give -1.
        nb::object z = pyglue::subtract(nb::int_(1), pyglue::multiply(nb::int_(2), f));
        nb::object torch = torch_module();
        return torch.attr("tensor"_n)(z, nb::arg("dtype") = torch.attr("float32"_n));
    }
    nb::object sv = pyglue::find_attr(result, "state_vector"_n);
    // state_vector is called as a method, and the vector goes through the instance's
    // _compute_expectations, so a subclass can change the bit order or the observable there.
    if (sv.is_valid()) return self.attr("_compute_expectations"_n)(sv(), circuit.attr("n_qubits"_n));
    // Worked out only when the two earlier forms are absent; it is the length every bitstring key
    // must have.
    const int64_t n = model::circuit_width(circuit);
    if (nb::object counts = filled_mapping(result, "counts"_n); counts.is_valid())
        return outcome_expectations(counts, n, "counts");
    if (nb::object probabilities = filled_mapping(result, "probabilities"_n); probabilities.is_valid())
        return outcome_expectations(probabilities, n, "probabilities");
    pyglue::raise(PyExc_RuntimeError, "Backend '" + backend_label(self) + "' returned a result of type '" +
                                          pyglue::type_name(result) +
                                          "' with no measurements, state vector, counts or probabilities");
}

// Runs in the order convert, bind, simplify, run, read. Binding comes before _compile_circuit so
// that the optimizer and the memo key see the actual angles. The result is read against the
// caller's circuit, not the simplified one, so the number of values does not depend on what the
// optimizer returns.
nb::object executor_execute(nb::handle self, nb::handle circuit, std::optional<nb::dict> parameters) {
    nb::object values = float_parameters(parameters ? nb::handle(*parameters) : nb::handle(Py_None));
    // Without values the caller's own circuit object goes on to the next step; bind_parameters is
    // not called.
    nb::object bound = nb::len(values) ? nb::object(circuit.attr("bind_parameters"_n)(values)) : nb::borrow(circuit);
    nb::object compiled = self.attr("_compile_circuit"_n)(bound);
    nb::object shots = self.attr("shots"_n);
    // None and 0 are both false here and give 1000 shots.
    const int64_t n = pyglue::to_bool(shots) ? pyglue::to_int(shots, "shots") : 1000;
    nb::object result = run_backend(self, compiled, n);
    return read_result(self, circuit, result);
}

// Pairs run one after another through the instance's execute, and an exception in one of them ends
// the batch without partial results. torch.stack needs at least one tensor and equal shapes, so
// there must be at least one pair, and the circuits must give the same number of values.
nb::object executor_execute_batch(nb::handle self, nb::list circuits, nb::list parameters_list) {
    nb::list results;
    const size_t pairs = std::min(nb::len(circuits), nb::len(parameters_list));
    for (size_t i = 0; i < pairs; ++i) results.append(self.attr("execute"_n)(circuits[i], parameters_list[i]));
    return torch_module().attr("stack"_n)(results);
}

void executor_clear_cache(nb::handle self) { self.attr("_execution_memo"_n).attr("clear"_n)(); }

// Looks up the memo by content hash, optimizes on a miss, then stores and trims. With caching off,
// neither the hash nor the memo is touched.
nb::object executor_compile(nb::handle self, nb::handle circuit) {
    nb::object memo = self.attr("_execution_memo"_n);
    nb::object key;  // the memo key, hashed once; null when not caching
    if (pyglue::to_bool(self.attr("cache_circuits"_n))) {
        // The circuit is already bound, so every distinct set of angles has its own key. A sweep
        // over 2000 different angles makes 2000 entries and leaves the last 1024 at the default
        // limit.
        key = self.attr("_hash_circuit"_n)(circuit);
        nb::object hit = pyglue::find_item(memo, key);
        // A hit does not renew the entry's place, so eviction follows the order of insertion, not
        // of use. The stored object is handed out each time and must not be changed by whoever
        // receives it.
        if (hit.is_valid()) return hit;
    }
    nb::object optimized = self.attr("optimizer"_n).attr("optimize"_n)(circuit);
    if (key.is_valid()) {
        memo[key] = optimized;
        const int64_t limit = pyglue::to_int(self.attr("MEMO_LIMIT"_n), "MEMO_LIMIT");
        // The loop, rather than a single removal, also shrinks the memo after MEMO_LIMIT was
        // lowered. A limit of 0 or less removes even the entry just added, and the length test
        // ends the loop when nothing is left.
        while (int64_t(nb::len(memo)) > limit && nb::len(memo) > 0) {
            nb::dict entries = nb::borrow<nb::dict>(memo);
            // The borrow takes its own reference to the key, which keeps it alive while its dict
            // entry is deleted.
            nb::object oldest = nb::borrow((*entries.begin()).first);  // insertion order: the oldest entry
            nb::del(entries[oldest]);
        }
    }
    return optimized;
}

// The key depends only on the serialized text, so two circuit objects with equal to_json() share
// one memo entry, and anything to_json() leaves out cannot tell circuits apart.
std::string executor_hash(nb::handle, nb::handle circuit) {
    nb::object text = circuit.attr("to_json"_n)();
    const std::string utf8 = pyglue::to_string(text, "text");
    native::sha256 h;
    h.update(utf8);
    // A SHA-256 digest is 32 bytes, hence 64 hex characters. The buffer has no terminating zero,
    // so the string is built with an explicit length.
    char hex[64];
    native::hex_prefix(h.finish(), 64, hex);
    return std::string(hex, 64);
}

nb::object executor_expectations(nb::handle, nb::handle state_vector, int64_t n_qubits) {
    nb::object sv = nb::borrow(state_vector);
    // NumPy conversion needs a tensor on the CPU that does not require gradients, so detach and
    // cpu come before numpy. Other inputs go to the array conversion as they are.
    if (nb::isinstance(sv, torch_module().attr("Tensor"_n)))
        sv = sv.attr("detach"_n)().attr("cpu"_n)().attr("numpy"_n)();
    // Leaves before the shift below, which would be undefined for a negative count.
    if (n_qubits <= 0) return float32_tensor({});
    if (n_qubits > max_expectation_qubits)
        pyglue::raise(PyExc_ValueError, "n_qubits must be at most " + std::to_string(max_expectation_qubits) +
                                            ", got " + std::to_string(n_qubits));
    const pyglue::complex_array amplitudes(sv);
    const uint64_t dim = uint64_t(1) << n_qubits;
    // Only a shorter vector is refused, because the loop reads a[0] to a[dim - 1]. In a longer one
    // the amplitudes from dim on are ignored.
    if (amplitudes.size() < dim)
        pyglue::raise(PyExc_ValueError, "state vector has " + std::to_string(amplitudes.size()) +
                                            " amplitudes, expected " + std::to_string(dim) + " for " +
                                            std::to_string(n_qubits) + " qubits");
    // One pass: <Z_q> = total - 2 * (probability of bit q set), qubit q being bit q from the low end.
    std::vector<double> ones(size_t(n_qubits), 0.0);
    double total = 0.0;
    const auto a = amplitudes.data();
    for (uint64_t b = 0; b < dim; ++b) {
        // std::norm is the squared magnitude, |a|^2. Nothing is normalized: a vector whose squared
        // norm is 4 gives values between -4 and 4.
        const double p = std::norm(a[b]);
        total += p;
        // rest &= rest - 1 clears the lowest set bit, so the loop runs once per set bit instead of
        // once per qubit. For b = 5 (binary 101) p is added to ones[0] and ones[2].
        for (uint64_t rest = b; rest; rest &= rest - 1) ones[size_t(__builtin_ctzll(rest))] += p;
    }
    // For two qubits with all weight on index 1, ones is {1, 0} and total is 1, so the result is
    // {-1, 1}. The vector is reused in place for the output.
    for (double& v : ones) v = total - 2.0 * v;
    return float32_tensor(ones);
}

// The underscore names registered here are the ones that execute, _compile_circuit and read_result
// look up on the instance, so renaming one means changing those lookups as well.
void define_executor(nb::module_& m) {
    pyglue::class_builder(m, "PyTorchCircuitExecutor")
        .doc(
            "Run core-model circuits on a registry backend and return one float32 <Z> value per qubit.\n\n"
            "execute binds the parameter values (tensors are detached), simplifies the bound circuit with "
            "CircuitOptimizer (memoized under the SHA-256 of its to_json(), at most MEMO_LIMIT entries, the oldest "
            "evicted first), runs it once with shots=n (the backend's execute_circuit_sync when it has one, else "
            "its coroutine execute_circuit on a new event loop) and reads the result:\n"
            "- measurements (rows of 0/1 bits; a mapping's first entry): <Z> = 1 - 2 * mean of each column;\n"
            "- state_vector(): <Z_q> with qubit q as bit q of the index from the least significant end (a state "
            "from an engine with qubit 0 most significant must be bit-reversed first);\n"
            "- counts, else probabilities: <Z_q> = sum_s w_s (1 - 2 bit_q(s)) / sum_s w_s, qubit 0 the leftmost "
            "character of each key (keys must have one character per qubit).\n"
            "A failing backend call raises RuntimeError chained to the cause; so do a None result and a result "
            "with nothing readable. The default registry's 'mock_ideal' samples fixed patterns: its outputs do "
            "not depend on the parameter values, so its parameter-shift gradients are sampling noise. The "
            "executor is not differentiable itself; results are new float32 leaves.")
        .attr("MEMO_LIMIT", nb::int_(memo_limit))
        .def("__init__",
             {"self",
              {"backend", nb::str("mock_ideal")},
              {"shots", nb::none()},
              {"cache_circuits", nb::bool_(true)},
              {"backend_hub", nb::none()}},
             executor_init, "Take the backend by name from backend_hub (a new default registry when None).")
        .def("execute", {"self", "circuit", {"parameters", nb::none()}}, executor_execute,
             "Bind, simplify and run circuit; a float32 tensor of <Z> per qubit.")
        .def("execute_batch", {"self", "circuits", "parameters_list"}, executor_execute_batch,
             "execute for each (circuit, parameters) pair, stacked; the shorter list ends the batch.")
        .def("clear_cache", {"self"}, executor_clear_cache, "Empty the memo of simplified circuits.")
        .def("_compile_circuit", {"self", "circuit"}, executor_compile,
             "The simplified circuit, from the memo when cache_circuits is set.")
        .def("_hash_circuit", {"self", "circuit"}, executor_hash,
             "The memo key: lower-case SHA-256 hex digest of circuit.to_json() as UTF-8.")
        .def("_compute_expectations", {"self", "state_vector", "n_qubits"}, executor_expectations,
             "<Z_q> per qubit of the first 2**n_qubits amplitudes, qubit q being bit q from the low end; an "
             "empty tensor for n_qubits <= 0, ValueError for a shorter vector or more than 62 qubits.")
        .finish();
}

// ------------------------------------------------------------------ tensor encoding

nb::object circuit_to_tensor(nb::handle circuit) {
    pyglue::require(this_module.attr("HAS_TORCH"_n), "PyTorch is required for circuit_to_tensor");
    nb::object text = circuit.attr("to_json"_n)();
    // A view into text, so text has to stay alive until the bytes object on the next line has
    // copied the data.
    const std::string_view utf8 = pyglue::utf8(text);
    // Listing a bytes object yields integers from 0 to 255, which fit uint8 exactly; an opening
    // brace becomes 123.
    nb::list values = pyglue::list_of(nb::bytes(utf8.data(), utf8.size()));
    nb::object torch = torch_module();
    return torch.attr("tensor"_n)(values, nb::arg("dtype") = torch.attr("uint8"_n));
}

nb::object tensor_to_circuit(nb::handle tensor) {
    pyglue::require(this_module.attr("HAS_TORCH"_n), "PyTorch is required for tensor_to_circuit");
    // No detach is needed for the encoding's own tensors, since integer tensors cannot require
    // gradients.
    nb::object array = tensor.attr("cpu"_n)().attr("numpy"_n)();
    // tobytes copies the raw element memory, so the tensor must keep a one-byte type. The same
    // values as int64 would give eight bytes per element and different text.
    nb::object data = array.attr("tobytes"_n)();
    // decode uses UTF-8 by default and raises UnicodeDecodeError on invalid bytes, before
    // from_json is reached.
    nb::object text = data.attr("decode"_n)();
    return this_module.attr("UnifiedCircuit"_n).attr("from_json"_n)(text);
}

void define_encoding(nb::module_& m) {
    pyglue::def(m, "circuit_to_tensor", {"circuit"}, circuit_to_tensor,
                "The circuit's to_json() text as a 1-D uint8 tensor of its UTF-8 bytes.");
    pyglue::def(m, "tensor_to_circuit", {"tensor"}, tensor_to_circuit,
                "UnifiedCircuit.from_json of the tensor's raw bytes (row-major) decoded as UTF-8.");
}

}  // namespace

NB_MODULE(autograd_runner, m) {
    m.doc() = "PyTorch circuit executor and the byte-tensor encoding of circuits.";
    // Must come before any function of the module can run, because they all reach their globals
    // through this reference.
    this_module.bind(m);
    const bool has_torch = pyglue::guarded_import(m, "torch", "HAS_TORCH");
    if (has_torch) {
        // These names stay unset without torch. executor_init and tensor_to_circuit use them only
        // after their HAS_TORCH check has passed.
        pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "CircuitOptimizer"});
        pyglue::import_names(m, "korvane.backends", {"BackendManager"});
    }
    define_executor(m);
    define_encoding(m);
    // Has to follow the two define calls, which bind the same three names; done earlier, the None
    // values would be overwritten.
    if (!has_torch) {
        m.attr("PyTorchCircuitExecutor"_n) = nb::none();
        m.attr("circuit_to_tensor"_n) = nb::none();
        m.attr("tensor_to_circuit"_n) = nb::none();
    }
}
