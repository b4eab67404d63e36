// korvane.entanglement.witnesses: the PPT and CCNR criteria, a Bell witness, the CHSH test and
// EntanglementWitness.
//
// Invariants:
// - `partial_transpose` is bound in this module's dict when it loads (taken from
//   korvane.entanglement.measures); every call between the functions and from the class goes through this
//   module's dict at call time, so patching a name here takes effect while patching it in measures does not.
// - Sides are split as in measures (dim_a = int(sqrt(d)), dim_b = d // dim_a, ValueError "Cannot determine
//   subsystem dimensions" otherwise) before any other work.
// - Thresholds: an eigenvalue or witness value shows entanglement strictly below -1e-6; the CCNR sum is
//   separable up to 1.0 inclusive; CHSH is violated strictly above 2.0, with no upper bound.
// - separability_test lets a criterion's error propagate (it never reports success for a criterion that did
//   not run); apply_all_tests records each error's text; is_entangled answers False when PPT cannot run.
#include "korvane/entanglement/bipartite_split.hpp"
#include "native/linalg.hpp"
#include "native/pairwise.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "imports.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::entanglement::imports;
using korvane::entanglement::annotate_text;
using native::cplx;

namespace {

// Computes entanglement tests on density matrices in native code and publishes them as Python
// functions plus a class that combines them. A state enters as a Python array, its side is split
// into two subsystems, and a rearranged copy goes to an eigenvalue or singular value routine whose
// result is reduced to one number or flag. The class methods hold no numerics: they read the
// stored state, call the module's functions by name and judge the answers. All of those lookups go
// through the handle below, which has to be bound before the first call.
pyglue::module_ref this_module;

// The minus sign is part of the constant, so callers compare with a plain less-than. An eigenvalue
// of -5e-7 counts as rounding noise, while -0.5 shows entanglement.
constexpr double tolerance = -1e-6;

// ------------------------------------------------------------------ bell_inequality_test

nb::object bell_inequality_test(nb::dict measurements, std::string inequality) {
    // The name is checked before the dictionary is read, so an unknown inequality raises even when
    // no correlators are given.
    if (inequality != "CHSH") pyglue::raise(PyExc_ValueError, "Unknown inequality type: " + inequality);
    // Values stay Python objects, so the arithmetic below follows the rules of whatever numeric
    // type the caller supplied.
    auto value = [&](const char* key) -> nb::object {
        nb::object v = pyglue::find_item(measurements, nb::str(key));
        return v.is_valid() ? v : nb::float_(0.0);
    };
    nb::object e_ab = value("AB"), e_abp = value("AB_prime"), e_apb = value("A_primeB"),
               e_apbp = value("A_primeB_prime");
    // Only AB_prime is subtracted. Correlators 0.7, -0.7, 0.7, 0.7 give 0.7 + 0.7 + 0.7 + 0.7 =
    // 2.8, a violation.
    nb::object sum = pyglue::subtract(e_ab, e_abp);
    sum = pyglue::add(sum, e_apb);
    sum = pyglue::add(sum, e_apbp);
    nb::object s = pyglue::absolute(sum);
    // Strict comparison: AB = 1 and AB_prime = -1 with the other keys missing gives exactly 2.0
    // and no violation.
    nb::object violated = pyglue::rich_compare(s, nb::float_(2.0), Py_GT);
    return nb::make_tuple(s, violated);
}

// ------------------------------------------------------------------ witness_operator

/// W = 0.5 I - |phi+><phi+|, built as numpy builds it: phi = (1, 0, 0, 1) / sqrt(2), P = outer(phi, conj(phi)).
nb::object bell_witness_matrix() {
    // The amplitudes are real, so the conjugate in the outer product needs no code.
    const double s = 1.0 / std::sqrt(2.0);
    const double phi[4] = {s, 0.0, 0.0, s};
    nb::list rows;
    for (int r = 0; r < 4; ++r) {
        nb::list row;
        // Up to rounding this gives diagonal 0, 0.5, 0.5, 0 and -0.5 in the two far corners. The
        // trace with |phi+><phi+| is then -0.5, and with the maximally mixed state I/4 it is 0.25.
        for (int c = 0; c < 4; ++c) row.append((r == c ? 0.5 : 0.0) - phi[r] * phi[c]);
        rows.append(row);
    }
    return imports::np_array(rows);
}

double witness_operator(nb::handle state, std::string witness_type) {
    // This branch returns before the two-qubit check, so it accepts every size that the PPT
    // function can split. Only the state is passed, which leaves the subsystem at the default of
    // the function found in the module.
    if (witness_type == "PPT") return pyglue::to_float(this_module.attr("ppt_criterion"_n)(state));
    if (witness_type != "Bell") pyglue::raise(PyExc_ValueError, "Unknown witness type: " + witness_type);
    if (korvane::entanglement::first_extent(state) != 4)
        pyglue::raise(PyExc_ValueError, "Bell witness requires two-qubit state");
    // Through NumPy, so Tr(W rho) is summed exactly as a NumPy transcription sums it.
    return pyglue::real_trace_of_product(bell_witness_matrix(), state);
}

// ------------------------------------------------------------------ ppt_criterion

double ppt_criterion(nb::handle state, nb::int_ subsystem) {
    // A side of 6 splits into 2 and 3. A side of 5 gives 2 and 2, whose product is 4, and is
    // refused.
    const korvane::entanglement::split split =
        korvane::entanglement::split_side(korvane::entanglement::first_extent(state));
    nb::object pt = this_module.attr("partial_transpose"_n)(state, split.dim_a, split.dim_b, subsystem);
    const std::vector<double> eigenvalues = korvane::entanglement::hermitian_eigenvalues(pt);
    // Without this check, min_element would return the end iterator for an empty spectrum and
    // dereferencing it would be undefined.
    if (eigenvalues.empty())
        pyglue::raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
    // Searching for the minimum avoids relying on the order of the eigenvalues. For |phi+><phi+|
    // they are 0.5 three times and -0.5 once, so the result is -0.5.
    return *std::min_element(eigenvalues.begin(), eigenvalues.end());
}

// ------------------------------------------------------------------ ccnr_criterion

bool ccnr_criterion(nb::handle state) {
    const korvane::entanglement::split split =
        korvane::entanglement::split_side(korvane::entanglement::first_extent(state));
    const int64_t da = split.dim_a, db = split.dim_b, d = da * db;
    const pyglue::complex_array rho(state);
    if (rho.ndim() != 2)
        pyglue::raise(PyExc_IndexError, "too many indices for array: array is " + std::to_string(rho.ndim()) +
                                            "-dimensional, but 2 were indexed");
    // The copy below reads raw memory at row and column indices up to d - 1, so both axes must
    // reach d. A longer second axis is accepted: its extra columns are skipped because the row
    // stride is the real width.
    for (size_t axis = 0; axis < 2; ++axis)
        if (int64_t(rho.shape(axis)) < d)
            pyglue::raise(PyExc_IndexError, "index " + std::to_string(rho.shape(axis)) + " is out of bounds for axis " +
                                                std::to_string(axis) + " with size " + std::to_string(rho.shape(axis)));
    // R[a * dim_a + a2, b * dim_b + b2] = rho[a * dim_b + b, a2 * dim_b + b2]: dim_a^2 x dim_b^2.
    const int64_t rows = da * da, cols = db * db, stride = int64_t(rho.shape(1));
    native::aligned_array<cplx> r(size_t(rows * cols));
    const std::span<const cplx> in = rho.data();
    // For two qubits, a=0, a2=1, b=0, b2=1 moves rho[0, 3] to R[1, 1]. The four entries of 0.5 in
    // |phi+><phi+| thus land on the diagonal, and the singular values sum to 2, which exceeds 1.
    for (int64_t a = 0; a < da; ++a)
        for (int64_t a2 = 0; a2 < da; ++a2)
            for (int64_t b = 0; b < db; ++b)
                for (int64_t b2 = 0; b2 < db; ++b2)
                    r[size_t((a * da + a2) * cols + b * db + b2)] = in[size_t((a * db + b) * stride + a2 * db + b2)];
    std::vector<double> singular;
    {
        // Only the native buffer is touched while the GIL is released. The inner scope takes the
        // lock back before the function goes on, also when the solver throws.
        nb::gil_scoped_release unlocked;
        singular = native::singular_values(r.span(), size_t(rows), size_t(cols));
    }
    // The bound is inclusive because a pure product state has a trace norm of exactly 1.
    return native::pairwise_sum(singular) <= 1.0;  // the trace norm, in NumPy's summation order
}

// ------------------------------------------------------------------ EntanglementWitness

void witness_init(nb::handle self, nb::handle state) {
    // The attribute refers to the caller's own object, so changes made to that array in place are
    // seen by later tests.
    self.attr("state"_n) = state;
    // Read once here; assigning a new state afterwards does not update it, and the Bell test is
    // chosen by this value.
    self.attr("dim"_n) = state.attr("shape"_n)[0];
}

nb::object state_of(nb::handle self) { return self.attr("state"_n); }

/// value < -1e-6 as Python compares it.
nb::object below_tolerance(nb::handle value) { return pyglue::rich_compare(value, nb::float_(tolerance), Py_LT); }

// A failed criterion gets this entry alone, without an is_entangled key, so readers of the results
// must look for "error" first.
nb::dict error_entry(nb::python_error& e) {
    nb::dict entry;
    entry["error"] = nb::str(e.value());
    return entry;
}

// Each criterion has its own try block, so a failure in one leaves the others to run.
nb::dict apply_all_tests(nb::handle self) {
    nb::dict results;
    nb::object state = state_of(self);
    try {
        nb::object m = this_module.attr("ppt_criterion"_n)(state);
        nb::dict entry;
        entry["min_eigenvalue"] = m;
        entry["is_entangled"] = below_tolerance(m);
        // Stored last, so an error in the comparison above cannot leave a half-filled entry in the
        // results.
        results["ppt_criterion"] = entry;
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of being recorded as a failed test.
        if (!e.matches(PyExc_Exception)) throw;
        results["ppt_criterion"] = error_entry(e);
    }
    try {
        nb::object c = this_module.attr("ccnr_criterion"_n)(state);
        nb::dict entry;
        entry["is_separable"] = c;
        // CCNR reports separability, so its answer is inverted to give this key the same meaning
        // in each entry.
        entry["is_entangled"] = nb::bool_(!pyglue::to_bool(c));
        results["ccnr_criterion"] = entry;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        results["ccnr_criterion"] = error_entry(e);
    }
    // For other dimensions the bell_witness key is absent, not an error entry.
    if (nb::object(self.attr("dim"_n)).equal(nb::int_(4))) {
        try {
            nb::object w = this_module.attr("witness_operator"_n)(state, "Bell");
            nb::dict entry;
            entry["value"] = w;
            entry["is_entangled"] = below_tolerance(w);
            results["bell_witness"] = entry;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            results["bell_witness"] = error_entry(e);
        }
    }
    return results;
}

// The comparison and the truth conversion sit inside the try as well, so an error in either also
// yields False.
bool witness_is_entangled(nb::handle self) {
    try {
        return pyglue::to_bool(below_tolerance(this_module.attr("ppt_criterion"_n)(state_of(self))));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// PPT decides first, and CCNR runs only if PPT finds nothing. The reason string names the first
// criterion that failed.
nb::object separability_test(nb::handle self) {
    nb::object state = state_of(self);
    if (pyglue::to_bool(below_tolerance(this_module.attr("ppt_criterion"_n)(state))))
        return nb::make_tuple(false, "PPT criterion violated");
    if (!pyglue::to_bool(this_module.attr("ccnr_criterion"_n)(state)))
        return nb::make_tuple(false, "CCNR criterion violated");
    // Both criteria are necessary conditions. PPT settles the question for 2x2 and 2x3 systems,
    // but in larger ones an entangled state can still reach this line.
    return nb::make_tuple(true, "All criteria satisfied");
}

const char* const bell_doc =
    "Test Bell inequality violation.\n\n"
    "S = |E(a,b) - E(a,b') + E(a',b) + E(a',b')| from the keys 'AB', 'AB_prime', 'A_primeB' and\n"
    "'A_primeB_prime' (0.0 when missing); violated when S > 2.\n\n"
    "Args:\n"
    "    measurements: Correlators by key\n"
    "    inequality: Type of inequality ('CHSH')\n\n"
    "Returns:\n"
    "    (Bell parameter, is_violated)";
const char* const witness_doc =
    "Apply an entanglement witness operator to a state.\n\n"
    "Args:\n"
    "    state: Density matrix\n"
    "    witness_type: 'PPT' (the minimum eigenvalue of the partial transpose) or 'Bell' (Tr(W rho) with\n"
    "        W = I/2 - |phi+><phi+|, two qubits only)\n\n"
    "Returns:\n"
    "    Witness value (negative indicates entanglement)";
const char* const ppt_doc =
    "Apply the PPT (Positive Partial Transpose) criterion.\n\n"
    "A separable state has a positive semidefinite partial transpose, so a negative eigenvalue shows\n"
    "entanglement.\n\n"
    "Args:\n"
    "    state: Density matrix\n"
    "    subsystem: Subsystem to transpose\n\n"
    "Returns:\n"
    "    Minimum eigenvalue of the partial transpose (negative indicates entanglement)";
const char* const ccnr_doc =
    "Apply the CCNR (Computable Cross Norm or Realignment) criterion.\n\n"
    "Args:\n"
    "    state: Density matrix\n\n"
    "Returns:\n"
    "    True if the criterion is satisfied (trace norm of the realigned matrix at most 1), False if\n"
    "    violated (entangled)";
const char* const is_entangled_doc =
    "Determine if state is entangled using PPT criterion.\n\n"
    "False also when the criterion cannot be applied (no bipartite split, a state vector): False means 'not\n"
    "shown entangled'.";
const char* const separability_doc =
    "Test if state is separable using multiple criteria.\n\n"
    "Runs PPT, then CCNR; an error of either propagates, so (True, 'All criteria satisfied') means both ran.";

void define_functions(nb::module_& m) {
    annotate_text(pyglue::def(m, "bell_inequality_test", {"measurements", {"inequality", nb::str("CHSH")}},
                              bell_inequality_test, bell_doc),
                  {{"measurements", "Dict[str, float]"}, {"inequality", "str"}, {"return", "Tuple[float, bool]"}});
    annotate_text(
        pyglue::def(m, "witness_operator", {"state", {"witness_type", nb::str("PPT")}}, witness_operator, witness_doc),
        {{"state", "np.ndarray"}, {"witness_type", "str"}, {"return", "float"}});
    // The class methods pass only the state, so they depend on this default of 0 for the
    // subsystem.
    annotate_text(pyglue::def(m, "ppt_criterion", {"state", {"subsystem", nb::int_(0)}}, ppt_criterion, ppt_doc),
                  {{"state", "np.ndarray"}, {"subsystem", "int"}, {"return", "float"}});
    annotate_text(pyglue::def(m, "ccnr_criterion", {"state"}, ccnr_criterion, ccnr_doc),
                  {{"state", "np.ndarray"}, {"return", "bool"}});
}

void define_witness_class(nb::module_& m) {
    nb::object cls =
        pyglue::class_builder(m, "EntanglementWitness")
            .doc("Class for detecting entanglement using various witness methods.")
            .def("__init__", {"self", "state"}, witness_init, "Initialize with a quantum state.")
            .def("apply_all_tests", {"self"}, apply_all_tests, "Apply all available entanglement detection tests.")
            .def("is_entangled", {"self"}, witness_is_entangled, is_entangled_doc)
            .def("separability_test", {"self"}, separability_test, separability_doc)
            .finish();
    // Annotations are added after finish() because they are set on the methods of the completed
    // class.
    annotate_text(cls.attr("__init__"_n), {{"state", "np.ndarray"}});
    annotate_text(cls.attr("apply_all_tests"_n), {{"return", "Dict[str, any]"}});
    annotate_text(cls.attr("is_entangled"_n), {{"return", "bool"}});
    annotate_text(cls.attr("separability_test"_n), {{"return", "Tuple[bool, str]"}});
}

}  // namespace

NB_MODULE(witnesses, m) {
    m.doc() = "Entanglement witnesses and detection methods.";
    // Binding comes first, since the functions registered below resolve one another through this
    // handle.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    // Puts the name into this module's own namespace, where ppt_criterion looks it up.
    pyglue::import_names(m, "korvane.entanglement.measures", {"partial_transpose"});
    define_functions(m);
    define_witness_class(m);
}
