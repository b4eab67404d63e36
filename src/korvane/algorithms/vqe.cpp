// korvane.algorithms.vqe: the variational quantum eigensolver. VQEResult, VQE (energy of an ansatz state,
// the built-in simulator, Pauli expectations, run) and the hardware-efficient and UCCSD-style ansatz
// factories.
//
// Invariants:
// - Qubit order: character k of a Pauli string is qubit k, the bit 2^k of a state-vector index. Gates have
//   the project's matrices (RX/RY/RZ(t) = exp(-i t P/2)); the simulator applies every core gate type.
// - Methods reach each other through attribute lookup (run -> objective -> _compute_expectation ->
//   ansatz_factory, _simulate_circuit -> _apply_gate, _pauli_expectation). The whole circuit runs natively
//   while _apply_gate is the class's own, and all terms are evaluated in one native call while
//   _pauli_expectation is the class's own. Expectations are <psi|P|psi> sums in a fixed order over the
//   visited indices whose amplitude is at least 1e-10 in magnitude.
// - The random start draws from numpy.random.uniform on NumPy's global state: 10 probe values, more probes
//   of twice the size while the factory raises IndexError (up to 2^16 values), then the start vector.
#include "korvane/algorithms/state_kernels.hpp"
#include "native/measures.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"
#include "model/run_checks.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace algorithms = korvane::algorithms;
using native::cplx;

namespace {

constexpr const char* module_name = "korvane.algorithms.vqe";

pyglue::module_ref this_module;  // np, minimize, UnifiedCircuit and GateType are read here at call time

/// Probes grow to at most this many values while the factory asks for more.
constexpr int64_t max_probe = int64_t(1) << 16;

// ------------------------------------------------------------- Pauli expectations

/// The state as amplitudes of a register: a power-of-2 length, else IndexError.
int register_bits(const pyglue::complex_array& state) {
    int n_bits = 0;
    if (state.ndim() != 1 || !algorithms::register_of(state.size(), n_bits))
        pyglue::raise(PyExc_IndexError,
                      "a state vector holds a power of 2 amplitudes, this one " + std::to_string(state.size()));
    return n_bits;
}

/// A Pauli string over `n_bits` qubits: characters other than X, Y and Z act as I, qubits past the string's
/// end are I, and an X or Y past the register raises IndexError.
native::pauli_string pauli_of(nb::handle text, int n_bits) {
    if (!PyUnicode_CheckExact(text.ptr())) pyglue::raise_arg_type("pauli_string", "str", text);
    std::string letters(size_t(n_bits), 'I');
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t k = 0; k < length; ++k) {
        const Py_UCS4 p = PyUnicode_READ_CHAR(text.ptr(), k);
        if (p != 'X' && p != 'Y' && p != 'Z') continue;
        if (k >= n_bits) {
            if (p == 'Z') continue;
            pyglue::raise(PyExc_IndexError, "the Pauli string puts " + std::string(1, char(p)) + " on qubit " +
                                                std::to_string(k) + " of a " + std::to_string(n_bits) + "-qubit state");
        }
        letters[size_t(k)] = char(p);
    }
    return native::pauli_from_text(letters, {n_bits, native::qubit_order::lsb_first, 0});
}

/// Amplitudes of magnitude under this are skipped as the visited index of the expectation's sum (they still
/// enter as the partner of another index).
constexpr double amplitude_cutoff = 1e-10;

/// The indices of the amplitudes that are not zero but under the cut-off.
std::vector<uint64_t> below_cutoff(std::span<const cplx> state) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < state.size(); ++i)
        if (state[i] != cplx(0) && std::abs(state[i]) < amplitude_cutoff) out.push_back(i);
    return out;
}

/// <psi|P|psi> = Re sum_i sign_i conj(psi[i ^ x]) psi[i] over the indices i whose amplitude is not under the
/// cut-off: the whole sum, less the terms of the indices in `skipped`.
double expectation_over_cutoff(std::span<const cplx> state, const native::pauli_string& p, double whole,
                               const std::vector<uint64_t>& skipped) {
    if (skipped.empty()) return whole;
    cplx part = 0.0;
    for (uint64_t i : skipped) {
        const cplx a = std::conj(state[i ^ p.x]) * state[i];
        part += std::popcount(i & p.z) & 1 ? -a : a;
    }
    return whole - (native::i_power(p.n_y) * part).real();
}

double pauli_expectation(nb::handle, nb::handle state, nb::str pauli_string) {
    pyglue::complex_array amplitudes(state);
    const native::pauli_string p = pauli_of(pauli_string, register_bits(amplitudes));
    nb::gil_scoped_release unlocked;
    const double whole = native::expectation(amplitudes.data(), p, algorithms::engine());
    return expectation_over_cutoff(amplitudes.data(), p, whole, below_cutoff(amplitudes.data()));
}

/// sum coefficient * <P> over the terms, with Python's arithmetic (plain floats natively).
nb::object weighted_sum(const std::vector<nb::object>& coefficients, const std::vector<double>& values) {
    double native_sum = 0.0;
    nb::object sum;
    for (size_t t = 0; t < values.size(); ++t) {
        nb::handle c = coefficients[t];
        if (!sum.is_valid() && PyFloat_CheckExact(c.ptr())) {
            native_sum = native_sum + PyFloat_AS_DOUBLE(c.ptr()) * values[t];
            continue;
        }
        if (!sum.is_valid()) sum = nb::float_(native_sum);
        sum = sum + c * nb::float_(values[t]);
    }
    return sum.is_valid() ? sum : nb::object(nb::float_(native_sum));
}

// ------------------------------------------------------------- VQEResult

pyglue::record_type result_record;

void define_result(nb::module_& m) {
    result_record = pyglue::record_builder(m, "VQEResult")
                        .doc("The outcome of VQE.run.")
                        .fields({{"eigenvalue", "float"},
                                 {"optimal_parameters", "np.ndarray"},
                                 {"optimal_circuit", "UnifiedCircuit"},
                                 {"iteration_history", "List[Tuple[np.ndarray, float]]"},
                                 {"n_iterations", "int"},
                                 {"success", "bool"},
                                 {"message", "str"}})
                        .finish();
}

// ------------------------------------------------------------- VQE

pyglue::kept<> own_apply_gate, own_pauli_expectation;

void vqe_init(nb::handle self, nb::list hamiltonian, nb::handle ansatz_factory, nb::str optimizer_method,
              nb::int_ max_iterations, double tol) {
    self.attr("hamiltonian"_n) = hamiltonian;
    self.attr("ansatz_factory"_n) = ansatz_factory;
    self.attr("optimizer_method"_n) = optimizer_method;
    self.attr("max_iterations"_n) = max_iterations;
    self.attr("tol"_n) = nb::float_(tol);
    self.attr("iteration_history"_n) = nb::list();
    self.attr("n_evals"_n) = nb::int_(0);
}

nb::object compute_expectation(nb::handle self, nb::handle parameters, nb::handle backend) {
    nb::object circuit = self.attr("ansatz_factory"_n)(parameters);
    nb::object state =
        backend.is_none() ? self.attr("_simulate_circuit"_n)(circuit) : backend.attr("execute"_n)(circuit);
    nb::object terms = self.attr("hamiltonian"_n);
    nb::object hook = self.attr("_pauli_expectation"_n);
    if (!pyglue::is_own_method(hook, self, own_pauli_expectation)) {
        nb::object expectation = nb::float_(0.0);
        for (nb::handle term : terms) {
            auto [coefficient, pauli] = pyglue::unpack_pair_compiled(term);
            expectation = expectation + coefficient * hook(state, pauli);
        }
        return expectation;
    }
    // Every term in one pass per X mask: each value is the one _pauli_expectation gives alone.
    pyglue::complex_array amplitudes(state);
    std::vector<nb::object> coefficients;
    std::vector<native::pauli_string> strings;
    int n_bits = -1;
    for (nb::handle term : terms) {
        auto [coefficient, pauli] = pyglue::unpack_pair_compiled(term);
        if (n_bits < 0) n_bits = register_bits(amplitudes);
        strings.push_back(pauli_of(pauli, n_bits));
        coefficients.push_back(std::move(coefficient));
    }
    std::vector<double> values;
    if (!strings.empty()) {
        nb::gil_scoped_release unlocked;
        values = native::expectations(amplitudes.data(), strings, algorithms::engine());
        const std::vector<uint64_t> skipped = below_cutoff(amplitudes.data());
        for (size_t t = 0; t < values.size(); ++t)
            values[t] = expectation_over_cutoff(amplitudes.data(), strings[t], values[t], skipped);
    }
    return weighted_sum(coefficients, values);
}

nb::object simulate_circuit(nb::handle self, nb::handle circuit) {
    nb::object hook = self.attr("_apply_gate"_n);
    if (pyglue::is_own_method(hook, self, own_apply_gate))
        return algorithms::simulate(circuit, algorithms::gate_set::vqe);
    return algorithms::simulate_with(circuit, hook);
}

nb::object apply_gate(nb::handle, nb::handle state, nb::handle gate, nb::int_) {
    return algorithms::apply_gate(state, gate, algorithms::gate_set::vqe);
}

nb::object draw(nb::handle size) {
    nb::object uniform = this_module.attr("np"_n).attr("random"_n).attr("uniform"_n);
    return uniform(nb::int_(0), nb::float_(2 * M_PI), size);
}

/// The random start: a probe of 10 values (twice as many after each IndexError of the factory, up to
/// 2^16), then n_parameters values of the probe circuit; 4 values when that fails with another Exception.
nb::object random_start(nb::handle self) {
    try {
        int64_t size = 10;
        nb::object circuit;
        for (;;) {
            nb::object probe = draw(nb::int_(size));
            try {
                circuit = self.attr("ansatz_factory"_n)(probe);
                break;
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_IndexError) || 2 * size > max_probe) throw;
                size *= 2;
            }
        }
        nb::object count = circuit.attr("n_parameters"_n);
        return draw(count);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return draw(nb::int_(4));
}

nb::object objective_call(nb::handle self, nb::handle backend, nb::handle params) {
    nb::object energy = self.attr("_compute_expectation"_n)(params, backend);
    algorithms::record_evaluation(self, params, energy);
    return energy;
}

nb::object run(nb::handle self, nb::handle initial_parameters, nb::handle backend) {
    nb::object start = initial_parameters.is_none() ? random_start(self) : nb::borrow(initial_parameters);
    self.attr("iteration_history"_n) = nb::list();
    self.attr("n_evals"_n) = nb::int_(0);
    nb::object owner = nb::borrow(self), target = nb::borrow(backend);
    nb::object objective = pyglue::function(
        "objective", {"params"}, [owner, target](nb::handle params) { return objective_call(owner, target, params); },
        "The energy of one parameter vector, recorded in iteration_history.", pyglue::plain, module_name,
        "VQE.run.<locals>.objective");
    nb::object result = algorithms::minimize_with_settings(this_module.attr("minimize"_n), self, objective, start);
    nb::object x = result.attr("x"_n);
    nb::object circuit = self.attr("ansatz_factory"_n)(x);
    return result_record.make({{"eigenvalue", result.attr("fun"_n)},
                               {"optimal_parameters", x},
                               {"optimal_circuit", circuit},
                               {"iteration_history", self.attr("iteration_history"_n)},
                               {"n_iterations", self.attr("n_evals"_n)},
                               {"success", result.attr("success"_n)},
                               {"message", result.attr("message"_n)}});
}

void define_vqe(nb::module_& m) {
    nb::object none = nb::none();
    nb::object cls =
        pyglue::class_builder(m, "VQE")
            .doc(
                "VQE for a Pauli-sum Hamiltonian [(coefficient, pauli_string), ...] (character k is qubit k) over "
                "an ansatz factory (parameter vector -> UnifiedCircuit), minimised with scipy.optimize.minimize.")
            .def("__init__",
                 {"self",
                  "hamiltonian",
                  "ansatz_factory",
                  {"optimizer_method", nb::str("COBYLA")},
                  {"max_iterations", nb::int_(1000)},
                  {"tol", nb::float_(1e-6)}},
                 vqe_init)
            .def("run", {"self", {"initial_parameters", none}, {"backend", none}}, run,
                 "Minimise the energy from initial_parameters, or from a random start: a probe of 10 values "
                 "uniform in [0, 2 pi) (twice as many after each IndexError of the factory, up to 2^16), then "
                 "n_parameters values of the probe circuit, or 4 values when the probe fails otherwise. A backend's "
                 "execute(circuit) must return the state vector.")
            .def("_compute_expectation", {"self", "parameters", {"backend", none}}, compute_expectation,
                 "The energy sum c <psi|P|psi> of the ansatz state for parameters.")
            .def("_simulate_circuit", {"self", "circuit"}, simulate_circuit,
                 "The final state vector (qubit q is the bit 2^q), from |0...0>. MemoryError above 28 qubits.")
            .def("_apply_gate", {"self", "state", "gate", "n_qubits"}, apply_gate,
                 "A new state with the gate applied; every core gate type, ValueError for any other type.")
            .def("_pauli_expectation", {"self", "state", "pauli_string"}, pauli_expectation,
                 "<psi|P|psi> = Re sum_i sign_i conj(psi[j]) psi[i] with P|i> = sign_i |j>, over the indices i whose "
                 "amplitude is at least 1e-10 in magnitude (a smaller one still enters as psi[j]): characters other "
                 "than X, Y, Z act as I; an X or Y past the register raises IndexError.")
            .finish();
    nb::handle dict = ((PyTypeObject*) cls.ptr())->tp_dict;
    own_apply_gate = pyglue::find_item(dict, "_apply_gate"_n);
    own_pauli_expectation = pyglue::find_item(dict, "_pauli_expectation"_n);
}

// ------------------------------------------------------------- ansatz factories

nb::object gate_member(const pyglue::name& member) { return this_module.attr("GateType"_n).attr(member); }

nb::object new_circuit(int64_t n_qubits) {
    return this_module.attr("UnifiedCircuit"_n)(nb::arg("n_qubits") = nb::int_(n_qubits));
}

nb::object angle_at(nb::handle params, int64_t index) { return params[nb::int_(index)]; }

nb::object hardware_efficient(int64_t n_qubits, int64_t n_layers, nb::handle params) {
    nb::object circuit = new_circuit(n_qubits);
    nb::object ry = gate_member("RY"_n), rz = gate_member("RZ"_n), cnot = gate_member("CNOT"_n);
    int64_t index = 0;
    for (int64_t layer = 0; layer < n_layers; ++layer) {
        for (int64_t q = 0; q < n_qubits; ++q) {
            algorithms::add_gate(circuit, ry, {q}, angle_at(params, index++));
            algorithms::add_gate(circuit, rz, {q}, angle_at(params, index++));
        }
        for (int64_t q = 0; q + 1 < n_qubits; ++q) algorithms::add_gate(circuit, cnot, {q, q + 1});
    }
    return circuit;
}

nb::object uccsd(int64_t n_qubits, int64_t n_electrons, nb::handle params) {
    nb::object circuit = new_circuit(n_qubits);
    nb::object x = gate_member("X"_n), ry = gate_member("RY"_n), cnot = gate_member("CNOT"_n);
    for (int64_t i = 0; i < n_electrons; ++i) algorithms::add_gate(circuit, x, {i});
    int64_t index = 0;
    for (int64_t i = 0; i < n_electrons; ++i)
        for (int64_t a = n_electrons; a < n_qubits; ++a) {
            algorithms::add_gate(circuit, cnot, {i, a});
            algorithms::add_gate(circuit, ry, {a}, angle_at(params, index));
            algorithms::add_gate(circuit, cnot, {i, a});
            ++index;
        }
    return circuit;
}

nb::object annotated_factory(nb::object fn) {
    pyglue::annotate(
        fn, {{"params", this_module.attr("np"_n).attr("ndarray"_n)}, {"return", this_module.attr("UnifiedCircuit"_n)}});
    return fn;
}

nb::object create_hardware_efficient_ansatz(int64_t n_qubits, int64_t n_layers) {
    return annotated_factory(pyglue::function(
        "ansatz_factory", {"params"},
        [n_qubits, n_layers](nb::handle params) { return hardware_efficient(n_qubits, n_layers, params); },
        "A new hardware-efficient circuit: per layer RY(p) and RZ(p) on each qubit in turn, then a CNOT chain.",
        pyglue::plain, module_name, "create_hardware_efficient_ansatz.<locals>.ansatz_factory"));
}

nb::object create_uccsd_ansatz(int64_t n_qubits, int64_t n_electrons) {
    if (n_electrons < 0 || n_electrons > n_qubits)
        pyglue::raise(PyExc_ValueError, "n_electrons must lie between 0 and n_qubits (" + std::to_string(n_qubits) +
                                            "), got " + std::to_string(n_electrons));
    return annotated_factory(pyglue::function(
        "ansatz_factory", {"params"},
        [n_qubits, n_electrons](nb::handle params) { return uccsd(n_qubits, n_electrons, params); },
        "A new UCCSD-style circuit: X on the occupied qubits, then CNOT-RY-CNOT per (occupied, virtual) pair.",
        pyglue::plain, module_name, "create_uccsd_ansatz.<locals>.ansatz_factory"));
}

void define_factories(nb::module_& m) {
    pyglue::def(m, "create_hardware_efficient_ansatz", {"n_qubits", "n_layers"}, create_hardware_efficient_ansatz,
                "An ansatz factory reading 2 * n_qubits * n_layers angles: per layer RY and RZ on each qubit, "
                "qubit by qubit, then CNOTs [q, q + 1] along an open chain.");
    pyglue::def(m, "create_uccsd_ansatz", {"n_qubits", "n_electrons"}, create_uccsd_ansatz,
                "An ansatz factory: X on the first n_electrons qubits, then one CNOT-RY-CNOT block per (occupied, "
                "virtual) pair, reading n_electrons * (n_qubits - n_electrons) angles. Single excitations only, "
                "and the blocks do not conserve particle number. ValueError unless 0 <= n_electrons <= n_qubits.");
}

}  // namespace

NB_MODULE(vqe, m) {
    m.doc() = "The variational quantum eigensolver over Pauli-sum Hamiltonians, with ansatz factories.";
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "scipy.optimize", {"minimize"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    pyglue::import_names(m, "typing", {"List", "Tuple"});
    define_result(m);
    define_vqe(m);
    define_factories(m);
}
