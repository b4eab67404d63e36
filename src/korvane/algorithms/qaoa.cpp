// korvane.algorithms.qaoa: the quantum approximate optimisation algorithm over Pauli-sum Hamiltonians.
// QAOAResult, QAOA (circuit builders, the built-in simulator and sampler, the cost of bitstrings, run and
// _extract_solution) and the MaxCut and number-partitioning Hamiltonian builders.
//
// Invariants:
// - Qubit order: character k of a Pauli string and of a counts key is qubit k; in a state vector qubit q
//   is the bit 2^q. Gates have the project's matrices (RX/RY/RZ(t) = exp(-i t P/2)), so a circuit gives
//   the same state here as on every other executor.
// - Every method reaches the others through attribute lookup on the object (run -> objective ->
//   _compute_cost -> _create_circuit, _simulate_measurements -> _simulate_circuit -> _apply_gate ->
//   _evaluate_cost; _extract_solution), so subclass overrides are used. `_simulate_circuit` runs the whole
//   circuit natively, and `_compute_cost` scores bitstrings natively, only while `_apply_gate` and
//   `_evaluate_cost` are the class's own.
// - Draws are numpy.random.uniform and numpy.random.choice on NumPy's global state, with p computed as
//   np.abs(state) ** 2, so a seeded NumPy reproduces a run bit for bit.
// - Attributes are read at every use; n_qubits is fixed at construction.
#include "korvane/algorithms/state_kernels.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/run_checks.hpp"
#include "imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::algorithms::imports;
namespace algorithms = korvane::algorithms;

namespace {

// Because of the late read, rebinding one of these names on the module takes effect at the next
// use.
pyglue::module_ref this_module;  // np, minimize and GateType are read here at call time

nb::object gate_member(const pyglue::name& member) { return this_module.attr("GateType"_n).attr(member); }

nb::object numpy() { return this_module.attr("np"_n); }

/// circuit.add_gate(GateType.<kind>, targets=[...], parameters={"angle": angle}) (no parameters when null).
void add_gate(nb::handle circuit, const pyglue::name& kind, std::initializer_list<int64_t> qubits,
              nb::handle angle = nb::handle()) {
    algorithms::add_gate(circuit, gate_member(kind), qubits, angle);
}

/// value * coefficient with Python's arithmetic (plain floats and ints natively).
nb::object scaled(nb::handle coefficient, double value) {
    // Only exact floats take the short path; a subclass may define its own multiplication.
    // Everything else is multiplied by Python, which lets the coefficient's type decide the
    // result. A coefficient of 0.5 with value 0.6 gives 0.3.
    if (PyFloat_CheckExact(coefficient.ptr())) return nb::float_(PyFloat_AS_DOUBLE(coefficient.ptr()) * value);
    return nb::float_(value) * coefficient;
}

// ------------------------------------------------------------- the Hamiltonian builders

/// max(max(edge) for edge in edges) + 1, with Python's comparisons and errors.
nb::object register_of(nb::list edges) {
    nb::object best;
    for (nb::handle edge : edges) {
        // Python's own max is applied to each edge, so an edge may be any iterable, and an empty
        // one raises max's ValueError.
        nb::object top = imports::builtins_max(edge);
        // A null best means that no edge has been seen yet. The strict comparison keeps the first
        // of equal maxima, as Python's max does.
        if (!best.is_valid() || top > best) best = top;
    }
    if (!best.is_valid()) pyglue::raise(PyExc_ValueError, "max() arg is an empty sequence");
    // For the edges (0, 1) and (1, 2) the largest vertex is 2, so the register has 3 qubits.
    return best + nb::int_(1);
}

// For the edges (0, 1) and (1, 2) the result is (0.5, "ZZI") and (0.5, "IZZ"). The assignment
// "010" cuts both edges and each term gives -0.5, so the sum is -1, which equals 2/2 - 2.
nb::list maxcut_hamiltonian(nb::list edges) {
    // Computed over the whole edge list first, so every string gets the same length.
    nb::object n = register_of(edges);
    nb::list out;
    nb::object half = nb::float_(0.5);  // +0.5 per edge: minimising |E|/2 - cut maximises the cut
    for (nb::handle edge : edges) {
        auto [first, second] = pyglue::unpack_pair(edge);
        nb::object chars = nb::list(nb::make_tuple(nb::str("I"))) * n;  // ['I'] * n: TypeError for a float register
        // Both ends are written by Python item assignment into this edge's own list. When the two
        // ends are the same vertex, the second write repeats the first and a single Z remains.
        for (nb::handle end : {nb::handle(first), nb::handle(second)}) chars[end] = nb::str("Z");
        out.append(nb::make_tuple(half, nb::str("").attr("join"_n)(chars)));
    }
    return out;
}

// The pair products work because (sum v_i z_i)^2 is the constant sum of v_i^2 plus twice the pair
// sum. For [3, 1, 2] the terms are (3, "ZZI"), (6, "ZIZ") and (2, "IZZ"). "100" puts 3 against 1 +
// 2 and gives -3 - 6 + 2 = -7, so the square is 14 - 14 = 0.
nb::list partition_hamiltonian(nb::list values) {
    const size_t n = nb::len(values);
    nb::list out;
    // Starting j at i + 1 takes each pair once. With fewer than two values there is no pair and
    // the list is empty.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            std::string text(n, 'I');
            text[i] = text[j] = 'Z';
            // Multiplied by Python, so integer values give integer coefficients; evaluate_cost
            // then leaves its native sum and goes on with Python's arithmetic.
            out.append(nb::make_tuple(values[i] * values[j], nb::str(text.data(), text.size())));
        }
    return out;
}

// ------------------------------------------------------------- QAOAResult

pyglue::record_type result_record;

// None of the fields has a default, so run has to supply all nine. The type is kept in
// result_record for it.
void define_result(nb::module_& m) {
    result_record = pyglue::record_builder(m, "QAOAResult")
                        .doc("The outcome of QAOA.run.")
                        .fields({{"optimal_cost", "float"},
                                 {"optimal_parameters", "np.ndarray"},
                                 {"optimal_circuit", "UnifiedCircuit"},
                                 {"optimal_solution", "str"},
                                 {"solution_probability", "float"},
                                 {"iteration_history", "List[Tuple[np.ndarray, float]]"},
                                 {"n_iterations", "int"},
                                 {"success", "bool"},
                                 {"message", "str"}})
                        .finish();
}

// ------------------------------------------------------------- QAOA

pyglue::kept<> own_apply_gate, own_evaluate_cost;

// The Hamiltonian is scanned only to find the register size; the coefficients are not looked at
// here. Since the attributes are set after the scan, a malformed term raises before the object has
// any of them.
void qaoa_init(nb::handle self, nb::list cost_hamiltonian, nb::int_ n_layers, nb::str mixer, nb::str optimizer_method,
               nb::int_ max_iterations, double tol) {
    Py_ssize_t n_qubits = 0;
    for (nb::handle term : cost_hamiltonian) {
        auto [coefficient, pauli] = pyglue::unpack_pair_compiled(term);
        const Py_ssize_t length = (Py_ssize_t) nb::len(pauli);
        n_qubits = std::max(n_qubits, length);
    }
    self.attr("cost_hamiltonian"_n) = cost_hamiltonian;
    self.attr("n_layers"_n) = n_layers;
    self.attr("mixer"_n) = mixer;
    self.attr("optimizer_method"_n) = optimizer_method;
    self.attr("max_iterations"_n) = max_iterations;
    self.attr("tol"_n) = nb::float_(tol);
    // Derived once from the list as it is now. Adding a longer term to cost_hamiltonian afterwards
    // does not enlarge the register.
    self.attr("n_qubits"_n) = nb::int_(n_qubits);
    // Present from the start so that the history and the counter can be used before any run; run
    // replaces both.
    self.attr("iteration_history"_n) = nb::list();
    self.attr("n_evals"_n) = nb::int_(0);
}

int64_t qubit_count(nb::handle self) { return pyglue::to_int(self.attr("n_qubits"_n), "n_qubits"); }

nb::object create_circuit(nb::handle self, nb::handle parameters) {
    nb::object circuit = this_module.attr("UnifiedCircuit"_n)(nb::arg("n_qubits") = self.attr("n_qubits"_n));
    const int64_t n = qubit_count(self);
    // H on |0...0> gives the equal superposition of all bitstrings, the state from which the
    // layers start.
    for (int64_t q = 0; q < n; ++q) add_gate(circuit, "H"_n, {q});
    const int64_t layers = pyglue::to_int(self.attr("n_layers"_n), "n_layers");
    for (int64_t l = 0; l < layers; ++l) {
        // The angles are interleaved, beta before gamma: layer 0 reads entries 0 and 1, layer 1
        // reads 2 and 3. A vector shorter than twice n_layers fails at the indexing, and surplus
        // entries are not read.
        nb::object beta = parameters[nb::int_(2 * l)];
        nb::object gamma = parameters[nb::int_(2 * l + 1)];
        // The cost rotations must come before the mixer in each layer. The two do not commute in
        // general, so swapping them would give another circuit for the same angles.
        self.attr("_apply_cost_hamiltonian"_n)(circuit, gamma);
        self.attr("_apply_mixer"_n)(circuit, beta);
    }
    return circuit;
}

void apply_cost_hamiltonian(nb::handle self, nb::handle circuit, double gamma) {
    nb::object terms = self.attr("cost_hamiltonian"_n);
    // Looked up once, ahead of the loop, which still honours an override while saving a lookup per
    // term.
    nb::object rotate = self.attr("_apply_pauli_rotation"_n);
    for (nb::handle term : terms) {
        auto [coefficient, pauli] = pyglue::unpack_pair_compiled(term);
        // The rotation applies exp(-i angle P / 2), so the factor 2 cancels its half and leaves
        // exp(-i gamma c P). With c = 0.5 and gamma = 0.6 the angle is 0.6.
        rotate(circuit, pauli, scaled(coefficient, 2 * gamma));
    }
}

// For "XIY" the support is qubits 0 and 2. The gates are H on 0, RX(pi/2) on 2, CNOT from 0 to 2,
// RZ(angle) on 2, the same CNOT again, then H on 0 and RX(-pi/2) on 2. Qubit 1 gets no gate.
void apply_pauli_rotation(nb::handle, nb::handle circuit, nb::str pauli_string, double angle) {
    std::vector<int64_t> qubits;
    std::vector<Py_UCS4> paulis;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(pauli_string.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 p = PyUnicode_READ_CHAR(pauli_string.ptr(), i);
        if (p == 'I') continue;
        qubits.push_back(i);
        paulis.push_back(p);
    }
    if (qubits.empty()) return;
    nb::object quarter = nb::float_(M_PI / 2), minus_quarter = nb::float_(-(M_PI / 2));
    // Called before and after the ladder. H is its own inverse and needs no change, while RX is
    // undone by the opposite angle, so the Y angle is the only parameter. Z already has the right
    // basis and gets no gate.
    auto basis = [&](nb::handle y_angle) {
        for (size_t k = 0; k < qubits.size(); ++k) {
            if (paulis[k] == 'X')
                add_gate(circuit, "H"_n, {qubits[k]});
            else if (paulis[k] == 'Y')
                add_gate(circuit, "RX"_n, {qubits[k]}, y_angle);
        }
    };
    basis(quarter);
    const size_t k = qubits.size();
    // The ladder gathers the parity of the whole support in its last qubit, so one RZ there acts
    // as a rotation about the product of all the Z operators.
    for (size_t i = 0; i + 1 < k; ++i) add_gate(circuit, "CNOT"_n, {qubits[i], qubits[i + 1]});
    add_gate(circuit, "RZ"_n, {qubits[k - 1]}, nb::float_(angle));
    // Walks back down so that the ladder is undone in reverse order, as neighbouring CNOTs share a
    // qubit and do not commute. The test decrements before the body runs: for k = 3, i takes 1 and
    // then 0; for k = 1 the body never runs.
    for (size_t i = k - 1; i-- > 0;) add_gate(circuit, "CNOT"_n, {qubits[i], qubits[i + 1]});
    basis(minus_quarter);
}

void apply_mixer(nb::handle self, nb::handle circuit, double beta) {
    nb::object mixer = self.attr("mixer"_n);
    // Checked at each application instead of in the constructor, so a mixer assigned later is
    // covered too. The error comes before this layer's mixer gates are appended.
    if (!mixer.equal(nb::str("X"))) pyglue::raise(PyExc_ValueError, "Unknown mixer: " + pyglue::str(mixer));
    const int64_t n = qubit_count(self);
    // RX(t) is exp(-i t X / 2), so an angle of 2 beta gives exp(-i beta X).
    nb::object angle = nb::float_(2 * beta);
    for (int64_t q = 0; q < n; ++q) add_gate(circuit, "RX"_n, {q}, angle);
}

/// The cost of one bitstring under the Hamiltonian.
nb::object evaluate_cost(nb::handle self, nb::str bitstring) {
    // Each term is reduced to a sign, or to zero, and multiplied by its coefficient. For "ZZI" on
    // "010" the first character leaves the value at 1 and the second flips it to -1, so a
    // coefficient of 0.5 contributes -0.5.
    nb::object terms = self.attr("cost_hamiltonian"_n);
    const Py_ssize_t width = PyUnicode_GET_LENGTH(bitstring.ptr());
    double native_cost = 0.0;  // while every coefficient is a float or a small int
    nb::object cost;           // Python's arithmetic from the first other coefficient on
    for (nb::handle term : terms) {
        auto [coefficient, pauli] = pyglue::unpack_pair_compiled(term);
        // The character macros below read the object's memory as a str without checking, so the
        // type has to be settled first.
        if (!PyUnicode_CheckExact(pauli.ptr())) pyglue::raise_arg_type("pauli_string", "str", pauli);
        double value = 1.0;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(pauli.ptr());
        for (Py_ssize_t k = 0; k < length; ++k) {
            const Py_UCS4 p = PyUnicode_READ_CHAR(pauli.ptr(), k);
            if (p == 'Z') {
                // Only a Z needs its bit. A string longer than the bitstring is accepted when the
                // characters beyond the end are I.
                if (k >= width) pyglue::raise(PyExc_IndexError, "string index out of range");
                if (PyUnicode_READ_CHAR(bitstring.ptr(), k) == '1') value = -value;
            } else if (p == 'X' || p == 'Y') {
                // The term is zero whatever follows, so the rest of the string is not examined:
                // "XZ" on "0" gives 0 and no IndexError.
                value = 0.0;
                break;
            }
        }
        // Only exact floats are summed natively, and only until the first coefficient of another
        // type. With coefficients 0.5, 2 and 0.5, the first is added natively and the other two by
        // Python, the last one included although it is a float.
        if (!cost.is_valid() && PyFloat_CheckExact(coefficient.ptr())) {
            native_cost = native_cost + PyFloat_AS_DOUBLE(coefficient.ptr()) * value;
            continue;
        }
        // Carries the native sum over as the starting value, so the terms are still added in their
        // original order.
        if (!cost.is_valid()) cost = nb::float_(native_cost);
        cost = cost + coefficient * nb::float_(value);
    }
    // An empty Hamiltonian reaches this point with nothing added and gives 0.0.
    return cost.is_valid() ? cost : nb::object(nb::float_(native_cost));
}

/// The backend's counts for `circuit`, or the simulated ones when there is no backend.
nb::object measured_counts(nb::handle self, nb::handle circuit, nb::handle backend, nb::handle n_shots) {
    // Whatever is returned here must act like a dictionary: the callers use items, values, get,
    // iteration and indexing on it.
    return backend.is_none() ? self.attr("_simulate_measurements"_n)(circuit, n_shots)
                             : backend.attr("execute"_n)(circuit, nb::arg("n_shots") = n_shots);
}

/// 0 + the sum of the counts' values, with Python's arithmetic.
nb::object count_total(nb::handle counts) {
    // Starting from the integer 0 keeps the total of integer counts exact.
    nb::object total = nb::int_(0);
    for (nb::handle v : counts.attr("values"_n)()) total = total + v;
    return total;
}

nb::object compute_cost(nb::handle self, nb::handle parameters, nb::handle backend, nb::int_ n_shots) {
    nb::object circuit = self.attr("_create_circuit"_n)(parameters);
    nb::object counts = measured_counts(self, circuit, backend, n_shots);
    // Turned into a list so that emptiness can be tested before anything is divided by the total,
    // and so that the pairs stay put while an overriding hook runs.
    nb::object pairs = pyglue::list_of(counts.attr("items"_n)());
    if (nb::len(pairs) == 0) pyglue::raise(PyExc_ValueError, "No measurement counts to evaluate");
    // The weights are divided by the sum of the counts, not by n_shots, so they add up to 1 even
    // if a backend returns a different number of shots.
    nb::object total = count_total(counts);
    nb::object hook = self.attr("_evaluate_cost"_n);
    // Decided once for all pairs. With the class's own method the C++ function is called directly;
    // otherwise the bound hook is called with each bitstring.
    const bool native = pyglue::is_own_method(hook, self, own_evaluate_cost);
    nb::object expectation = nb::float_(0.0);
    for (nb::handle pair : pairs) {
        auto [bitstring, count] = pyglue::unpack_pair(pair);
        nb::object cost;
        if (native) {
            // The direct call bypasses the argument check that a Python call would make, so the
            // check is made here before the borrow as nb::str.
            if (!PyUnicode_CheckExact(bitstring.ptr())) pyglue::raise_arg_type("bitstring", "str", bitstring);
            cost = evaluate_cost(self, nb::borrow<nb::str>(bitstring));
        } else {
            cost = hook(bitstring);
        }
        // Each bitstring counts by its share of the shots: {"00": 75, "01": 25} with costs 0.5 and
        // -0.5 gives 0.75 * 0.5 - 0.25 * 0.5 = 0.25.
        expectation = expectation + (count / total) * cost;
    }
    return expectation;
}

/// The counts key of a basis index: its base-2 numeral padded to `width` digits, least significant first.
nb::str counts_key(uint64_t index, int64_t width) {
    std::string text;
    // The lowest bit is pushed first, which puts qubit 0 at the front. Index 6 with width 4 gives
    // "011" and is then padded to "0110", so qubits 1 and 2 read 1.
    for (uint64_t v = index; v; v >>= 1) text.push_back(char('0' + (v & 1)));
    // The loop does nothing for index 0, so one digit is added by hand; with width 0 the key is
    // "0", not an empty string.
    if (text.empty()) text.push_back('0');
    while (int64_t(text.size()) < width) text.push_back('0');
    return nb::str(text.data(), text.size());
}

nb::dict simulate_measurements(nb::handle self, nb::handle circuit, nb::int_ n_shots) {
    nb::object state = self.attr("_simulate_circuit"_n)(circuit);
    nb::object np = numpy();
    nb::object p = pyglue::power(np.attr("abs"_n)(state), nb::int_(2));
    // All shots are drawn in one call with a size. How the random stream is consumed is part of
    // reproducing a seeded run, so splitting the call or reordering it against other draws could
    // change results.
    nb::object draws =
        np.attr("random"_n).attr("choice"_n)(nb::int_(nb::len(state)), nb::arg("size") = n_shots, nb::arg("p") = p);
    const int64_t width = qubit_count(self);
    nb::dict counts;
    // Caches the text of each index, so a thousand shots over a few outcomes build only a few
    // strings.
    std::unordered_map<uint64_t, nb::str> keys;
    // Converts the array into Python integers in one step, which spares the loop a NumPy scalar
    // per draw.
    nb::object indices = draws.attr("tolist"_n)();
    for (nb::handle drawn : indices) {
        const uint64_t index = uint64_t(pyglue::to_int(drawn, "index"));
        auto at = keys.find(index);
        if (at == keys.end()) at = keys.emplace(index, counts_key(index, width)).first;
        // An index not met before has no entry and starts at 1. A Python dictionary keeps
        // insertion order, so the first draw of a key fixes its place.
        nb::object seen = pyglue::find_item(counts, at->second);
        counts[at->second] = seen.is_valid() ? seen + nb::int_(1) : nb::object(nb::int_(1));
    }
    return counts;
}

nb::object simulate_circuit(nb::handle self, nb::handle circuit) {
    nb::object hook = self.attr("_apply_gate"_n);
    if (pyglue::is_own_method(hook, self, own_apply_gate))
        return algorithms::simulate(circuit, algorithms::gate_set::qaoa);
    return algorithms::simulate_with(circuit, hook);  // an overridden _apply_gate: one call per gate
}

// The object and n_qubits are unnamed because they are not used: the state and the gate are all
// that the native function takes.
nb::object apply_gate(nb::handle, nb::handle state, nb::handle gate, nb::int_) {
    return algorithms::apply_gate(state, gate, algorithms::gate_set::qaoa);
}

nb::tuple extract_solution(nb::handle self, nb::handle circuit, nb::handle backend, nb::int_ n_shots) {
    nb::object counts = measured_counts(self, circuit, backend, n_shots);
    nb::object get = counts.attr("get"_n);
    nb::object best, best_count;
    for (nb::handle key : counts) {
        nb::object count = get(key);
        // The strict comparison keeps the earliest key among equal counts: {"01": 40, "10": 40,
        // "00": 20} gives "01" with 40 / 100 = 0.4.
        if (!best.is_valid() || count > best_count) {
            best = nb::borrow(key);
            best_count = count;
        }
    }
    if (!best.is_valid()) pyglue::raise(PyExc_ValueError, "max() arg is an empty sequence");
    nb::object total = count_total(counts);
    return nb::make_tuple(best, nb::object(counts[best]) / total);
}

/// The objective handed to the minimizer: one sampled cost per call, recorded on the object.
nb::object objective_call(nb::handle self, nb::handle backend, nb::handle n_shots, nb::handle params) {
    // The cost comes first, so an evaluation that raises is not recorded.
    nb::object cost = self.attr("_compute_cost"_n)(params, backend, n_shots);
    algorithms::record_evaluation(self, params, cost);
    return cost;
}

nb::object run(nb::handle self, nb::handle initial_parameters, nb::handle backend, nb::int_ n_shots) {
    // Compared as Python integers, so a huge value cannot overflow. The check comes before the
    // history is reset, and a rejected call therefore leaves the previous run's history in place.
    if (n_shots < nb::int_(1)) pyglue::raise(PyExc_ValueError, "n_shots must be at least 1");
    nb::object np = numpy();
    nb::object start = nb::borrow(initial_parameters);
    if (start.is_none()) {
        // Each layer needs two angles, so 3 layers draw 6 numbers.
        nb::object size = nb::int_(2) * self.attr("n_layers"_n);
        start = np.attr("random"_n).attr("uniform"_n)(nb::int_(0), nb::float_(2 * M_PI), size);
    }
    // A new list is assigned instead of emptying the old one, because the result of an earlier run
    // holds that list as its own history.
    self.attr("iteration_history"_n) = nb::list();
    self.attr("n_evals"_n) = nb::int_(0);
    // Owned references for the closure. The parameters are handles, which would not keep the
    // objects alive if the minimizer held on to the objective.
    nb::object owner = nb::borrow(self), target = nb::borrow(backend), shots = n_shots;
    nb::object objective = pyglue::function(
        "objective", {"params"},
        [owner, target, shots](nb::handle params) { return objective_call(owner, target, shots, params); },
        "The sampled cost of one angle vector, recorded in iteration_history.", pyglue::plain,
        "korvane.algorithms.qaoa", "QAOA.run.<locals>.objective");
    // minimize comes from the module at this moment, so a replacement set there is the one that
    // runs.
    nb::object result = algorithms::minimize_with_settings(this_module.attr("minimize"_n), self, objective, start);
    nb::object x = result.attr("x"_n);
    // Rebuilt from the reported optimum, since the last point the optimizer tried need not be the
    // one it returns.
    nb::object circuit = self.attr("_create_circuit"_n)(x);
    // Takes a fresh sample of the final circuit, so solution_probability comes from other draws
    // than optimal_cost and varies with the shots.
    nb::object solution = self.attr("_extract_solution"_n)(circuit, backend, n_shots);
    auto [bitstring, probability] = pyglue::unpack_pair(solution);
    // n_iterations is filled from n_evals, the counter on the object, and not from a field of the
    // optimizer's result.
    return result_record.make({{"optimal_cost", result.attr("fun"_n)},
                               {"optimal_parameters", x},
                               {"optimal_circuit", circuit},
                               {"optimal_solution", bitstring},
                               {"solution_probability", probability},
                               {"iteration_history", self.attr("iteration_history"_n)},
                               {"n_iterations", self.attr("n_evals"_n)},
                               {"success", result.attr("success"_n)},
                               {"message", result.attr("message"_n)}});
}

void define_qaoa(nb::module_& m) {
    nb::object none = nb::none();
    nb::object cls =
        pyglue::class_builder(m, "QAOA")
            .doc(
                "QAOA for a Pauli-sum cost Hamiltonian [(coefficient, pauli_string), ...]: character k of a string "
                "and of a counts key is qubit k. run minimises the sampled cost with scipy.optimize.minimize and "
                "reports the most frequent bitstring of the optimal circuit. The sampled cost reads Z terms only: "
                "a term with X or Y contributes nothing, so it is the expectation only of diagonal Hamiltonians.")
            .def("__init__",
                 {"self",
                  "cost_hamiltonian",
                  {"n_layers", nb::int_(1)},
                  {"mixer", nb::str("X")},
                  {"optimizer_method", nb::str("COBYLA")},
                  {"max_iterations", nb::int_(1000)},
                  {"tol", nb::float_(1e-6)}},
                 qaoa_init, "n_qubits is the length of the longest Pauli string (0 for an empty Hamiltonian).")
            .def("run", {"self", {"initial_parameters", none}, {"backend", none}, {"n_shots", nb::int_(1000)}}, run,
                 "Minimise the sampled cost from initial_parameters (or [beta0, gamma0, ...] drawn uniformly from "
                 "[0, 2 pi) with numpy.random), on backend.execute(circuit, n_shots=n) or the built-in simulator. "
                 "ValueError when n_shots is below 1.")
            .def("_create_circuit", {"self", "parameters"}, create_circuit,
                 "H on every qubit, then per layer the cost rotations of every term and the RX(2 beta) mixer.")
            .def("_apply_cost_hamiltonian", {"self", "circuit", "gamma"}, apply_cost_hamiltonian,
                 "Append exp(-i gamma c P) for every term (c, P), in order.")
            .def("_apply_pauli_rotation", {"self", "circuit", "pauli_string", "angle"}, apply_pauli_rotation,
                 "Append exp(-i angle P / 2): basis changes (H for X, RX(pi/2) for Y), a CNOT ladder over the "
                 "support, RZ(angle) on its last qubit, the ladder and basis changes undone.")
            .def("_apply_mixer", {"self", "circuit", "beta"}, apply_mixer,
                 "Append RX(2 beta) on every qubit; ValueError \"Unknown mixer: ...\" for a mixer other than X.")
            .def("_compute_cost", {"self", "parameters", {"backend", none}, {"n_shots", nb::int_(1000)}}, compute_cost,
                 "The cost averaged over sampled bitstrings; ValueError \"No measurement counts to evaluate\" for "
                 "empty counts.")
            .def("_simulate_measurements", {"self", "circuit", "n_shots"}, simulate_measurements,
                 "Counts of n_shots draws (numpy.random.choice with p = np.abs(state) ** 2), keys in first-draw order.")
            .def("_simulate_circuit", {"self", "circuit"}, simulate_circuit,
                 "The final state vector (qubit q is the bit 2^q), from |0...0>. MemoryError above 28 qubits.")
            .def("_apply_gate", {"self", "state", "gate", "n_qubits"}, apply_gate,
                 "A new state with H, RX, RY, RZ or CNOT applied; the input itself for any other type.")
            .def("_evaluate_cost", {"self", "bitstring"}, evaluate_cost,
                 "The Hamiltonian's value on a bitstring: each term's coefficient times (-1) per Z over a 1, zero "
                 "for a term holding X or Y.")
            .def("_extract_solution", {"self", "circuit", {"backend", none}, {"n_shots", nb::int_(1000)}},
                 extract_solution, "(most frequent bitstring, its count over the sum of the counts).")
            .finish();
    // Read after finish because the type must exist first. The class dictionary holds the plain
    // functions, whereas attribute lookup could hand back something bound or inherited.
    // simulate_circuit and compute_cost compare against these two to detect an override.
    nb::handle dict = ((PyTypeObject*) cls.ptr())->tp_dict;
    own_apply_gate = pyglue::find_item(dict, "_apply_gate"_n);
    own_evaluate_cost = pyglue::find_item(dict, "_evaluate_cost"_n);
}

// Both return plain lists of (coefficient, string) pairs, the form that the constructor of QAOA
// takes, so they need nothing from the class.
void define_builders(nb::module_& m) {
    pyglue::def(m, "create_maxcut_hamiltonian", {"edges"}, maxcut_hamiltonian,
                "MaxCut on an edge list [(i, j), ...]: one term (0.5, Z at i and j) per edge, so the value on an "
                "assignment is |E|/2 minus the number of cut edges. Self-loops make single-Z terms and should not "
                "be passed.");
    pyglue::def(m, "create_partition_hamiltonian", {"values"}, partition_hamiltonian,
                "Number partitioning: one term (v_i * v_j, Z at i and j) per pair i < j; its minimisers minimise "
                "|sum v_i z_i|.");
}

}  // namespace

NB_MODULE(qaoa, m) {
    m.doc() = "QAOA over Pauli-sum Hamiltonians, with MaxCut and number-partitioning builders.";
    // Comes first because the code above finds np, minimize, UnifiedCircuit and GateType through
    // this reference.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "scipy.optimize", {"minimize"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    // The field types of QAOAResult are given as text, such as "List[Tuple[np.ndarray, float]]",
    // so these names must exist in the module for the text to be resolved.
    pyglue::import_names(m, "typing", {"List", "Tuple"});
    define_result(m);
    define_qaoa(m);
    define_builders(m);
}
