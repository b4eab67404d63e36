// korvane.kernels.projection_kernel: kernels on measurement distributions and Pauli expectations.
//
// Invariants:
// - Distributions are |amplitude|^2 of the simulated state after the basis change (qubit 0 the most
//   significant bit of an outcome index); Pauli expectations are <P> on the simulated state, character i on
//   qubit i. Circuits are read once and simulated with the GIL released.
// - _apply_basis_change appends its gates to the circuit it is given, in place, and returns that circuit.
// - measurement_basis, feature_map and the private steps are looked up on the instance at every call.
// - Rounding that puts 1 - bc in [-1e-12, 0) counts as 0 in hellinger_distance.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/arrays.hpp"
#include "model/run_checks.hpp"
#include "model/core_circuit.hpp"

#include "kernel_states.hpp"
#include "imports.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::kernels::imports;
using namespace korvane::kernels;

namespace {

// Scores pairs of data points by running each through a feature map and comparing measurement
// distributions or Pauli expectations; classical_shadow_kernel compares the raw points instead.
// The class's evaluate builds both circuits, obtains a distribution for each through the instance
// and squares their overlap. The matrix functions for measurement bases create kernel objects and
// leave the pairing of points to compute_matrix, while the Pauli route builds its own rows and
// multiplies them here. The three handles below are filled by the module initialiser, and the
// functions depend on them.
pyglue::module_ref this_module;
pyglue::kept<> quantum_kernel;  // korvane.kernels.kernel_base.QuantumKernel
pyglue::kept<> gate_type;       // korvane.core.GateType

// Only hellinger_distance uses this. A coefficient of 1 + 2e-16 gives a difference near -2e-16,
// which becomes 0, while a coefficient of 1.5 gives -0.5 and stays negative.
constexpr double rounding_slack = 1e-12;

/// sum(sqrt(p * q)) with the operators of the given objects.
nb::object bc_of(nb::handle p, nb::handle q) {
    // There is no sign check on this path, unlike distributions_bc. For p = [0.5, 0.5] and q = [1,
    // 0] the product is [0.5, 0], and the sum of its roots is about 0.7071.
    nb::object product = pyglue::multiply(p, q);
    return imports::np_sum(imports::np_sqrt(product));
}

/// ValueError naming `name` and its first negative entry, when `dist` holds one: no probability is negative.
void check_probabilities(nb::handle dist, const char* name) {
    // NaN compares false here, so a NaN entry is not reported as negative and flows on into the
    // result.
    nb::object negative = imports::np_less(dist, 0);
    if (!pyglue::to_bool(imports::np_any(negative))) return;
    // Converting to an array first lets a plain Python list be indexed with the boolean mask, and
    // flat then gives the first match whatever the number of dimensions.
    nb::object found = imports::np_asarray(dist)[negative];
    pyglue::raise(PyExc_ValueError, std::string(name) + " must hold probabilities (none negative), got " +
                                        pyglue::str(nb::object(found.attr("flat"_n))[nb::int_(0)]));
}

/// bc_of the caller's distributions p and q, refusing a negative entry of either once p * q exists (so the
/// operators' own errors come first).
nb::object distributions_bc(nb::handle p, nb::handle q) {
    // Each input needs its own check because the product can hide a bad sign: p = [-0.5] and q =
    // [-0.5] multiply to 0.25, whose root 0.5 looks like a valid coefficient.
    nb::object product = pyglue::multiply(p, q);
    check_probabilities(p, "p");
    check_probabilities(q, "q");
    return imports::np_sum(imports::np_sqrt(product));
}

nb::object zeros(size_t rows, size_t cols) { return imports::np_zeros(nb::make_tuple(rows, cols)); }

// ---------------------------------------------------------------- ProjectedQuantumKernel

void projected_init(nb::handle self, nb::handle feature_map, std::optional<nb::int_> n_qubits,
                    nb::str measurement_basis, nb::int_ n_shots) {
    // The base initialiser is called through the class with self passed explicitly. The two
    // settings are written after it, so they hold whatever the base does, and a later change to
    // measurement_basis takes effect at the next evaluate.
    quantum_kernel.handle().attr("__init__"_n)(self, feature_map, n_qubits ? nb::object(*n_qubits) : nb::none());
    self.attr("measurement_basis"_n) = measurement_basis;
    self.attr("n_shots"_n) = n_shots;
}

nb::object projected_evaluate(nb::handle self, nb::handle x1, nb::handle x2) {
    nb::object map = self.attr("feature_map"_n);
    nb::object c1 = map(x1);
    nb::object c2 = map(x2);
    // The qubit counts are compared before either circuit is simulated, so a mismatch costs no
    // state vector.
    check_same_qubits(kernel_qubits(c1), kernel_qubits(c2));
    // With basis 'X' or 'Y' this call extends c1 itself, so the feature map must return a separate
    // circuit per point. If c1 and c2 were one object under 'X', the second distribution would be
    // taken after two H gates per qubit, which cancel.
    nb::object d1 = self.attr("_get_measurement_distribution"_n)(c1);
    nb::object d2 = self.attr("_get_measurement_distribution"_n)(c2);
    // Equal qubit counts do not settle this, because _get_measurement_distribution can be
    // overridden on the instance. Without the check, a distribution of length 1 would be broadcast
    // against the other and yield a number.
    if (nb::len(d1) != nb::len(d2))
        pyglue::raise(PyExc_ValueError, "distributions have different lengths: " + std::to_string(nb::len(d1)) +
                                            " and " + std::to_string(nb::len(d2)));
    return self.attr("_compute_distribution_kernel"_n)(d1, d2);
}

nb::object projected_distribution(nb::handle self, nb::handle circuit) {
    nb::object basis = self.attr("measurement_basis"_n);
    nb::object c = nb::borrow(circuit);
    // The returned object replaces c, so an override may hand back a new circuit instead of
    // changing the given one. A basis such as 'Z' also takes this branch and comes back unchanged.
    if (!basis.equal(nb::str("computational"))) c = self.attr("_apply_basis_change"_n)(c, basis);
    const native::state_vector psi = simulate_circuit(c);
    std::vector<double> p(psi.size());
    {
        // Only native memory is used inside this block: the state and the output vector exist
        // before the lock is released, and it is held again before the NumPy array is made.
        nb::gil_scoped_release unlocked;
        native::probabilities(psi.amplitudes(), p, engine());
    }
    return pyglue::numpy_array(std::move(p));
}

nb::object projected_apply_basis_change(nb::handle, nb::handle circuit, nb::str basis) {
    const std::string_view b = pyglue::utf8(basis);
    // The match is exact and case-sensitive, so 'x' leaves the circuit without extra gates just as
    // 'Z' does.
    if (b != "X" && b != "Y") return nb::borrow(circuit);
    const int64_t n = model::saturated_circuit_width(circuit);
    nb::object add = circuit.attr("add_gate"_n);
    // H turns an X measurement into a computational one, and a quarter turn about X does so for Y.
    // The sign of that turn does not affect the kernel: reversing it swaps outcomes 0 and 1 on
    // every qubit in both distributions, and the sum over outcomes ignores their order.
    nb::object type = gate_type.handle().attr(b == "X" ? "H"_n : "RX"_n);
    for (int64_t q = 0; q < n; ++q) {
        // A fresh list, and for 'Y' a fresh dict, is made per gate, so no two gates can share a
        // mutable argument however add_gate stores it.
        nb::list targets;
        targets.append(nb::int_(q));
        if (b == "X") {
            add(type, nb::arg("targets") = targets);
        } else {
            nb::dict params;
            params["angle"_n] = nb::float_(-std::numbers::pi / 2);
            add(type, nb::arg("targets") = targets, nb::arg("parameters") = params);
        }
    }
    return nb::borrow(circuit);
}

nb::object projected_distribution_kernel(nb::handle, nb::handle dist1, nb::handle dist2) {
    nb::object bc = bc_of(dist1, dist2);
    // For normalised inputs the result lies between 0 and 1. The coefficient 0.7071 of [0.5, 0.5]
    // and [1, 0] becomes 0.5, and distributions with no common outcome give 0.
    return pyglue::power(bc, nb::int_(2));
}

void define_projected_kernel(nb::module_& m) {
    pyglue::class_builder cls(m, "ProjectedQuantumKernel");
    cls.doc(
           "Quantum kernel based on measurement projections: the squared Bhattacharyya coefficient of the\n"
           "outcome distributions of the feature map's circuits, measured in `measurement_basis` ('X' appends H,\n"
           "'Y' appends RX(-pi/2) on every qubit; anything else measures in the computational basis). The basis\n"
           "change is appended to the feature map's circuit in place: a feature map that returns a shared circuit\n"
           "would accumulate gates. n_shots is kept; the distributions are exact.")
        .def("__init__",
             {"self",
              "feature_map",
              {"n_qubits", nb::none()},
              {"measurement_basis", nb::str("computational")},
              {"n_shots", nb::int_(1000)}},
             projected_init)
        .def("evaluate", {"self", "x1", "x2"}, projected_evaluate,
             "(sum sqrt(p1 p2))^2 of the two points' distributions; ValueError for different qubit counts.")
        .def("_get_measurement_distribution", {"self", "circuit"}, projected_distribution,
             "|amplitude|^2 of every outcome after the basis change, qubit 0 the most significant bit.")
        .def("_apply_basis_change", {"self", "circuit", "basis"}, projected_apply_basis_change,
             "Append the basis change for 'X' or 'Y' to circuit in place and return circuit.")
        .def("_compute_distribution_kernel", {"self", "dist1", "dist2"}, projected_distribution_kernel,
             "The squared Bhattacharyya coefficient of two distributions.");
    // The base class is handed over here, so quantum_kernel must already be imported when this
    // function runs.
    cls.finish({quantum_kernel.handle()});
}

// ---------------------------------------------------------------- module functions

nb::object measurement_kernel(nb::handle X, nb::handle feature_map, nb::handle Y, nb::str measurement_basis,
                              nb::int_ n_shots) {
    // The class is looked up on the module at each call, so a replacement assigned in Python is
    // used. The qubit count is not passed and keeps its default of None.
    nb::object kernel = this_module.attr("ProjectedQuantumKernel"_n)(
        feature_map, nb::arg("measurement_basis") = measurement_basis, nb::arg("n_shots") = n_shots);
    return kernel.attr("compute_matrix"_n)(X, Y);
}

nb::object compute_projection_kernel(nb::handle X, nb::handle feature_map, nb::list observables, nb::handle Y) {
    if (nb::len(observables) == 0) pyglue::raise(PyExc_ValueError, "observables must not be empty");
    // Unlike measurement_kernel, this replaces None by X at once, since the length of the second
    // set is needed to size the sum.
    nb::handle ys = Y.is_none() ? X : Y;
    nb::object K = zeros(nb::len(X), nb::len(ys));
    nb::object cls = this_module.attr("ProjectedQuantumKernel"_n);
    for (nb::handle basis : observables) {
        nb::object kernel = cls(feature_map, nb::arg("measurement_basis") = basis);
        nb::object part = kernel.attr("compute_matrix"_n)(X, ys);
        // Bases add with equal weight per list entry, so a repeated one counts again: ['X', 'X',
        // 'Z'] weights X by 2/3. Entries of 0.5 and 1.0 from two bases end as 0.75 after the
        // division.
        K += part;
    }
    K /= nb::int_(nb::len(observables));
    return K;
}

/// The expectation rows of every point of `data`.
std::vector<double> expectation_rows(nb::handle data, nb::handle feature_map, nb::handle strings, size_t width) {
    nb::object get = this_module.attr("_get_pauli_expectations"_n);
    std::vector<double> out;
    for (nb::handle x : data) {
        const float_matrix row(get(feature_map(x), strings));
        // The rows are packed end to end with no separators, so one row of another length would
        // shift every later point and spoil the row counts the caller derives by division.
        if (row.data.size() != width)
            pyglue::raise(PyExc_ValueError, "expected " + std::to_string(width) + " expectation values, got " +
                                                std::to_string(row.data.size()));
        out.insert(out.end(), row.data.begin(), row.data.end());
    }
    return out;
}

nb::object pauli_expectation_kernel(nb::handle X, nb::handle feature_map, nb::list pauli_strings, nb::handle Y) {
    nb::handle ys = Y.is_none() ? X : Y;
    const size_t w = nb::len(pauli_strings);
    // When Y is None, X is walked twice and its circuits are built twice, so X must be something
    // that can be iterated more than once.
    const std::vector<double> ex = expectation_rows(X, feature_map, pauli_strings, w);
    const std::vector<double> ey = expectation_rows(ys, feature_map, pauli_strings, w);
    // Six values at two strings per point mean three points. With no strings there are no values
    // to divide, so the counts come from the inputs and the matrix is all zeros.
    const size_t nx = w ? ex.size() / w : nb::len(X), ny = w ? ey.size() / w : nb::len(ys);
    std::vector<double> k(nx * ny, 0.0);
    for (size_t i = 0; i < nx; ++i)
        for (size_t j = 0; j < ny; ++j) {
            double s = 0;
            // This is a plain dot product without normalisation: rows [1, 0] and [0.5, 1] give
            // 0.5. The diagonal is therefore not fixed at 1 and grows with the number of strings.
            for (size_t t = 0; t < w; ++t) s += ex[i * w + t] * ey[j * w + t];
            k[i * ny + j] = s;
        }
    return matrix_array(std::move(k), nx, ny);
}

nb::object get_pauli_expectations(nb::handle circuit, nb::list pauli_strings) {
    const int64_t n = kernel_qubits(circuit);
    std::vector<std::string> texts;
    // Every string is validated before the circuit is simulated, so a bad last entry fails without
    // that cost.
    for (nb::handle item : pauli_strings) {
        if (!PyUnicode_Check(item.ptr()))
            pyglue::raise(PyExc_TypeError, "a Pauli string must be str, got " + pyglue::type_name(item));
        std::string t(pyglue::utf8(item));
        // The length is counted in UTF-8 bytes. A single two-byte letter would pass here for two
        // qubits, and the alphabet test below then refuses it.
        if (int64_t(t.size()) != n)
            pyglue::raise(PyExc_ValueError, "Pauli string " + pyglue::repr(item) + " has " + std::to_string(t.size()) +
                                                " characters for a circuit of " + std::to_string(n) + " qubits");
        if (t.find_first_not_of("IXYZ") != std::string::npos)
            pyglue::raise(PyExc_ValueError,
                          "Pauli string " + pyglue::repr(item) + " holds a character other than I, X, Y and Z");
        texts.push_back(std::move(t));
    }
    std::vector<double> out(texts.size());
    // An empty list returns an empty array without simulating anything.
    if (texts.empty()) return pyglue::numpy_array(std::move(out));
    const native::state_vector psi = simulate_circuit(circuit);
    std::vector<native::pauli_string> terms;
    for (const std::string& t : texts) terms.push_back(native::pauli_from_text(t, psi.layout()));
    {
        nb::gil_scoped_release unlocked;
        out = native::expectations(psi.amplitudes(), terms, engine());
    }
    return pyglue::numpy_array(std::move(out));
}

nb::object hellinger_distance(nb::handle p, nb::handle q) {
    nb::object bc = distributions_bc(p, q);
    nb::object x = pyglue::subtract(nb::int_(1), bc);
    try {
        const double v = pyglue::to_float(x);
        // NaN fails both comparisons and is left alone. A value below the slack stays negative, so
        // the square root turns it into NaN instead of a plausible distance.
        if (v < 0 && v >= -rounding_slack) x = nb::float_(0.0);
    } catch (nb::python_error&) {
        // no float value: the square root below decides
    }
    return imports::np_sqrt(x);
}

nb::object bhattacharyya_coefficient(nb::handle p, nb::handle q) { return distributions_bc(p, q); }

nb::object classical_shadow_kernel(nb::handle X, nb::handle, nb::int_, nb::handle Y) {
    // Points are collected into vectors first, which gives the matrix its size and lets the None
    // case reuse the collected points instead of reading X again.
    const std::vector<nb::object> xs = items_of(X);
    const std::vector<nb::object> ys = Y.is_none() ? xs : items_of(Y);
    std::vector<double> k(xs.size() * ys.size());
    for (size_t i = 0; i < xs.size(); ++i)
        for (size_t j = 0; j < ys.size(); ++j) {
            nb::object diff = pyglue::subtract(xs[i], ys[j]);
            const double d = pyglue::scalar<double>(imports::linalg_norm(diff), "distance");
            // Identical points give 1, and the value falls with distance: [0, 0] against [3, 4]
            // has norm 5 and gives exp(-5), about 0.0067.
            k[i * ys.size() + j] = std::exp(-d);
        }
    return matrix_array(std::move(k), xs.size(), ys.size());
}

void define_functions(nb::module_& m) {
    pyglue::def(m, "measurement_kernel",
                {"X",
                 "feature_map",
                 {"Y", nb::none()},
                 {"measurement_basis", nb::str("computational")},
                 {"n_shots", nb::int_(1000)}},
                measurement_kernel,
                "The ProjectedQuantumKernel matrix of X against Y (None passed on to the base). measurement_basis\n"
                "'X' or 'Y' measures in that basis; \"computational\", 'Z' and any other string measure in Z.");
    pyglue::def(m, "compute_projection_kernel", {"X", "feature_map", "observables", {"Y", nb::none()}},
                compute_projection_kernel,
                "The mean of the projected kernel matrices over the bases in `observables` (Y None means X).\n"
                "ValueError for an empty list, before any circuit is built.");
    pyglue::def(m, "pauli_expectation_kernel", {"X", "feature_map", "pauli_strings", {"Y", nb::none()}},
                pauli_expectation_kernel,
                "E_X E_Y^T, rows the Pauli expectation vectors of the points (the feature map runs len(X) + len(Y)\n"
                "times).");
    // This must stay registered under this exact name, because expectation_rows fetches it from
    // the module for each data set.
    pyglue::def(m, "_get_pauli_expectations", {"circuit", "pauli_strings"}, get_pauli_expectations,
                "<P> of each Pauli string on the circuit's state, character i on qubit i; ValueError for a\n"
                "character other than I, X, Y, Z or a length other than circuit.n_qubits.");
    pyglue::def(m, "hellinger_distance", {"p", "q"}, hellinger_distance,
                "sqrt(1 - sum(sqrt(p * q))); rounding within 1e-12 below 0 counts as 0, unnormalised inputs beyond\n"
                "it give NaN. A negative entry of p or q is refused (ValueError).");
    pyglue::def(m, "bhattacharyya_coefficient", {"p", "q"}, bhattacharyya_coefficient,
                "sum(sqrt(p * q)), inputs not normalised; a negative entry of p or q is refused (ValueError).");
    pyglue::def(m, "classical_shadow_kernel", {"X", "feature_map", {"n_shadows", nb::int_(100)}, {"Y", nb::none()}},
                classical_shadow_kernel,
                "exp(-|x - y|) on the raw data (a Laplacian kernel): no circuit is built and no shadows are taken;\n"
                "feature_map and n_shadows are accepted and not used.");
}

}  // namespace

NB_MODULE(projection_kernel, m) {
    m.doc() = "Projected quantum kernels on measurement distributions and Pauli expectations.";
    // Binding comes first so that functions can find the class and each other by name. The imports
    // below fill gate_type and quantum_kernel, and the latter must be set before
    // define_projected_kernel uses it as the base.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "typing", {"Callable", "List", "Optional"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", {"GateType", gate_type}});
    pyglue::import_names(m, "korvane.kernels.kernel_base", {{"QuantumKernel", quantum_kernel}});
    define_projected_kernel(m);
    define_functions(m);
}
