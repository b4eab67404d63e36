// korvane.kernels.overlap_kernel: the fidelity kernel |<psi(x1)|psi(x2)>|^2 and state-comparison functions.
//
// Invariants:
// - Kernel values go through the base's _compute_overlap, looked up on the instance; the swap-test and
//   Fisher-information estimates simulate their circuits with the same engine (GIL released).
// - use_measurement is read at every evaluate; the measurement path gives the exact value. evaluate is
//   registered with the base as a state fidelity: an unpatched kernel's matrix comes from each sample's state.
// - swap_test_fidelity draws once from NumPy's global generator (np.random.binomial), so seeding it repeats
//   the estimate.
// - Rounding that puts 1 - F in [-1e-12, 0) counts as 0 in trace_distance.
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "model/circuit_kinds.hpp"
#include "model/run_checks.hpp"

#include "kernel_states.hpp"
#include "imports.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::kernels::imports;
using native::cplx;
using namespace korvane::kernels;

namespace {

// Measures how alike quantum states are by the squared magnitude of their overlap. The kernel
// class builds two circuits from its feature map and leaves the overlap to its base class, and the
// matrix functions create such a kernel and ask it for compute_matrix. The swap-test and
// Fisher-information functions take finished circuits and simulate both through circuit_fidelity.
// Module initialisation has to bind the module and import the base class before the kernel class
// is defined.
pyglue::module_ref this_module;
pyglue::kept<> quantum_kernel;  // korvane.kernels.kernel_base.QuantumKernel

/// Rounding tolerance below 0 for 1 - x, x a fidelity or a Bhattacharyya coefficient of normalised inputs.
constexpr double rounding_slack = 1e-12;

/// |<psi1|psi2>|^2 of two circuits' states.
double circuit_fidelity(nb::handle circuit1, nb::handle circuit2) {
    // Both widths are checked before either simulation, so a mismatch costs no state memory.
    check_same_qubits(kernel_qubits(circuit1), kernel_qubits(circuit2));
    const native::state_vector a = simulate_circuit(circuit1);
    const native::state_vector b = simulate_circuit(circuit2);
    // Each simulate_circuit call holds the GIL again once it returns, so it is released anew for
    // the inner product, which reads only the native states.
    nb::gil_scoped_release unlocked;
    // std::norm is the squared magnitude, not its root: an overlap of 0.5 + 0.5i gives 0.5.
    return std::norm(native::inner_product(a.amplitudes(), b.amplitudes(), engine()));
}

// ---------------------------------------------------------------- FidelityQuantumKernel

void fidelity_init(nb::handle self, nb::handle feature_map, std::optional<nb::int_> n_qubits, bool use_measurement) {
    quantum_kernel.handle().attr("__init__"_n)(self, feature_map, n_qubits ? nb::object(*n_qubits) : nb::none());
    self.attr("use_measurement"_n) = nb::bool_(use_measurement);
}

nb::object fidelity_evaluate(nb::handle self, nb::handle x1, nb::handle x2) {
    // The map is read once but called for each argument, even when x1 and x2 are the same object.
    nb::object map = self.attr("feature_map"_n);
    nb::object c1 = map(x1);
    nb::object c2 = map(x2);
    // Both paths are looked up on the instance, so a subclass or a patched instance can replace
    // either of them.
    if (pyglue::to_bool(self.attr("use_measurement"_n))) return self.attr("_estimate_fidelity_measurement"_n)(c1, c2);
    return self.attr("_compute_fidelity_statevector"_n)(c1, c2);
}

double fidelity_statevector(nb::handle self, nb::handle circuit1, nb::handle circuit2) {
    return squared_magnitude(self.attr("_compute_overlap"_n)(circuit1, circuit2));
}

nb::object fidelity_measurement(nb::handle self, nb::handle circuit1, nb::handle circuit2, nb::int_) {
    // Goes back through self, so an override of _compute_fidelity_statevector also decides the
    // measurement path.
    return self.attr("_compute_fidelity_statevector"_n)(circuit1, circuit2);
}

void define_fidelity_kernel(nb::module_& m) {
    pyglue::class_builder cls(m, "FidelityQuantumKernel");
    cls.doc("Fidelity kernel k(x, x') = |<psi(x)|psi(x')>|^2 of the feature map's states.")
        .def("__init__", {"self", "feature_map", {"n_qubits", nb::none()}, {"use_measurement", nb::bool_(false)}},
             fidelity_init)
        .def("evaluate", {"self", "x1", "x2"}, fidelity_evaluate,
             "The kernel value of x1 and x2: both circuits built afresh, then one overlap.")
        .def("_compute_fidelity_statevector", {"self", "circuit1", "circuit2"}, fidelity_statevector,
             "|self._compute_overlap(circuit1, circuit2)|^2.")
        .def("_estimate_fidelity_measurement", {"self", "circuit1", "circuit2", {"n_shots", nb::int_(1000)}},
             fidelity_measurement, "The exact fidelity; n_shots has no effect.");
    // The finished class object is kept because the registration below needs it.
    nb::object kernel = cls.finish({quantum_kernel.handle()});
    // Both paths of evaluate are |<psi1|psi2>|^2 through _compute_overlap, so the base may build a matrix
    // from the states while these methods are the instance's own.
    pyglue::import_from("korvane.kernels.kernel_base", "_register_state_fidelity")(
        kernel, nb::make_tuple("_compute_fidelity_statevector", "_estimate_fidelity_measurement"));
}

// ---------------------------------------------------------------- module functions

double state_fidelity(nb::handle state1, nb::handle state2) {
    // vdot conjugates its first argument; swapping the states conjugates the overlap and leaves
    // the result unchanged. Lengths count: [2, 0] against [1, 0] gives 4.
    return squared_magnitude(imports::np_vdot(state1, state2));
}

nb::object compute_overlap_kernel(nb::handle X, nb::handle feature_map, nb::handle Y, bool use_measurement) {
    // Creates the kernel through the module attribute, so a class put in its place is used here
    // too.
    nb::object kernel = this_module.attr("FidelityQuantumKernel"_n)(
        feature_map, nb::arg("use_measurement") = nb::bool_(use_measurement));
    return kernel.attr("compute_matrix"_n)(X, Y);
}

double swap_test_fidelity(nb::handle circuit1, nb::handle circuit2, nb::int_ n_shots) {
    model::require_circuit_kind(circuit1, model::circuit_kind::core, "swap_test_fidelity");
    model::require_circuit_kind(circuit2, model::circuit_kind::core, "swap_test_fidelity");
    // Compares as Python integers, before either circuit is simulated.
    if (!pyglue::to_bool(n_shots.attr("__gt__"_n)(nb::int_(0))))
        pyglue::raise(PyExc_ValueError, "n_shots must be positive, got " + pyglue::str(n_shots));
    // Rounding can push the fidelity slightly past 1, which would make the probability below
    // exceed 1, and NumPy's binomial rejects that.
    const double f = std::clamp(circuit_fidelity(circuit1, circuit2), 0.0, 1.0);
    const double shots = pyglue::to_float(n_shots);
    // The chance of the counted outcome is (1 + F) / 2, so F = 0.5 gives 0.75 and about 750 counts
    // in 1000 shots.
    const double k = pyglue::scalar<double>(imports::np_random_binomial(n_shots, (1.0 + f) / 2.0), "counts");
    // Inverts that relation: k = 750 of 1000 gives 0.5. Fewer than half the shots would come out
    // negative, for example k = 480 gives -0.04, and is raised to 0.
    return std::min(1.0, std::max(0.0, 2.0 * k / shots - 1.0));
}

nb::object trace_distance(nb::handle state1, nb::handle state2) {
    double x = 1.0 - state_fidelity(state1, state2);
    // A tiny negative such as -1e-15 becomes 0, while -0.5 from unnormalised inputs is left alone
    // and reaches the square root.
    if (x < 0 && x >= -rounding_slack) x = 0.0;
    return imports::np_sqrt(nb::float_(x));
}

// Shifts one gate angle by delta on a copy and turns the loss of fidelity into a finite-difference
// estimate. The index counts only gates whose parameters dict has an angle: in H, RX, CX, RY, with
// angles on the rotations alone, index 1 is RY.
double quantum_fisher_information(nb::handle circuit, pyglue::saturated_int parameter_idx, double delta) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "quantum_fisher_information");
    if (delta == 0) pyglue::raise(PyExc_ValueError, "delta must not be 0");
    const int64_t wanted = parameter_idx;
    // The caller's circuit serves as the unshifted reference. This relies on copy() giving
    // separate gate objects, since a shared gate would shift in both circuits.
    nb::object shifted = circuit.attr("copy"_n)();
    int64_t count = 0;
    bool found = false;
    nb::object gates = shifted.attr("gates"_n);
    const size_t n_gates = nb::len(gates);
    for (size_t g = 0; g < n_gates && !found; ++g) {
        nb::object gate = gates[g];
        nb::object params = gate.attr("parameters"_n);
        if (!params.is_valid() || !PyDict_Check(params.ptr())) continue;
        nb::object angle = pyglue::find_item(params, "angle"_n);
        if (!angle.is_valid()) continue;
        // Compares before counting, so the first angle has index 0. A negative index matches
        // nothing and ends in the range error, by which time count covers every angle in the
        // circuit.
        if (count++ != wanted) continue;
        double theta = 0;
        bool symbolic = false;
        try {
            theta = pyglue::to_float(angle);
        } catch (nb::python_error&) {
            // Failure to convert to a float is what marks an angle as symbolic. The flag lets the
            // error be raised after the handler has ended and the caught Python error is released.
            symbolic = true;
        }
        if (symbolic) {
            pyglue::raise(PyExc_ValueError, "parameter " + std::to_string(wanted) + " (gate " + std::to_string(g) +
                                                ") has the symbolic angle " + pyglue::repr(angle) + "; bind it first");
        }
        // Builds a new dict instead of writing into params, which the copied gate may share with
        // the original.
        nb::dict moved;
        moved.update(params);
        moved["angle"_n] = nb::float_(theta + delta);
        gate.attr("parameters"_n) = moved;
        found = true;
    }
    if (!found)
        pyglue::raise(PyExc_ValueError, "parameter_idx " + std::to_string(wanted) +
                                            " is out of range for a circuit with " + std::to_string(count) +
                                            " angle parameters");
    // The cap at 1 keeps rounding from giving a negative result. With delta = 0.01 the loss is
    // multiplied by 40000, so a fidelity of 0.999975 yields 1.0, and rounding errors grow by the
    // same factor. The sign of delta drops out of the divisor.
    return 4.0 * (1.0 - std::min(1.0, circuit_fidelity(circuit, shifted))) / (delta * delta);
}

double average_fidelity(nb::handle X, nb::handle feature_map) {
    nb::object kernel = this_module.attr("FidelityQuantumKernel"_n)(feature_map);
    const float_matrix k(kernel.attr("compute_matrix"_n)(X));
    const size_t n = nb::len(X);
    // Fewer than two samples have no pairs, and the divisor n * (n - 1) would be 0.
    if (n <= 1) return 1.0;
    // Diagonal entries go to trace, which keeps self-fidelities out of the mean. For n = 3 with
    // pair values 0.5, 0.2 and 0.2, each present twice, total is 1.8 and the result 1.8 / 6 = 0.3.
    double total = 0, trace = 0;
    for (size_t i = 0; i < k.rows; ++i)
        for (size_t j = 0; j < k.cols; ++j) (i == j ? trace : total) += k.at(i, j);
    return total / (double(n) * double(n - 1));
}

void define_functions(nb::module_& m) {
    pyglue::def(m, "state_fidelity", {"state1", "state2"}, state_fidelity,
                "|<state1|state2>|^2 (numpy.vdot, both flattened); the inputs are not normalised.");
    pyglue::def(m, "compute_overlap_kernel",
                {"X", "feature_map", {"Y", nb::none()}, {"use_measurement", nb::bool_(false)}}, compute_overlap_kernel,
                "The fidelity kernel matrix of X against Y (Y None means X).");
    pyglue::def(m, "swap_test_fidelity", {"circuit1", "circuit2", {"n_shots", nb::int_(1000)}}, swap_test_fidelity,
                "A swap-test estimate of |<psi1|psi2>|^2: k ~ Binomial(n_shots, (1 + F) / 2) drawn once from\n"
                "NumPy's global generator, then 2k/n_shots - 1 clipped to [0, 1]. ValueError for n_shots <= 0.");
    pyglue::def(m, "trace_distance", {"state1", "state2"}, trace_distance,
                "sqrt(1 - state_fidelity(state1, state2)), the trace distance of two pure states; rounding\n"
                "within 1e-12 below 0 counts as 0, unnormalised inputs beyond it give NaN.");
    pyglue::def(m, "quantum_fisher_information", {"circuit", "parameter_idx", {"delta", nb::float_(0.01)}},
                quantum_fisher_information,
                "4 (1 - |<psi(theta)|psi(theta + delta)>|^2) / delta^2 for the parameter_idx-th gate angle (gates\n"
                "with an 'angle' parameter, in order), shifted on a copy. ValueError for an index out of range,\n"
                "a symbolic angle or delta 0.");
    pyglue::def(m, "average_fidelity", {"X", "feature_map"}, average_fidelity,
                "The mean fidelity over ordered pairs i != j of X; 1.0 for fewer than two samples (the matrix\n"
                "is computed all the same).");
}

}  // namespace

NB_MODULE(overlap_kernel, m) {
    m.doc() = "Fidelity quantum kernel and state-comparison functions.";
    // Bound first, because the matrix functions find FidelityQuantumKernel through this handle.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    // Also fills the quantum_kernel handle, which the class definition on the next line takes as
    // its base.
    pyglue::import_names(m, "korvane.kernels.kernel_base", {{"QuantumKernel", quantum_kernel}});
    define_fidelity_kernel(m);
    define_functions(m);
}
