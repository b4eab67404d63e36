// korvane.verification.properties: properties of a circuit's unitary, and the check of a circuit against the
// matrix of the gate it is meant to implement.
//
// Invariants:
// - Unitaries come from korvane.verification.equivalence (`_circuit_to_matrix`: every gate type with its true
//   matrix, MemoryError beyond its dense size limit); the up-to-phase comparison is its
//   check_unitary_equivalence, so a target that is not a unitary matrix of numbers is refused there.
// - A property holds when every entry of the defining difference (U^dagger U - I, U - U^dagger, U U - I) is
//   within the tolerance in absolute value; PropertyVerifier.tolerance is read at every check.
// - Nothing is cached, logged or changed in the arguments.
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "imports.hpp"

#include <cmath>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::verification::imports;

namespace {

pyglue::kept<> circuit_to_matrix, check_unitary_equivalence;

/// The largest absolute entry of `a` (a non-empty array), as a float.
double largest_entry(nb::handle a) { return pyglue::to_float(imports::np_abs(a).attr("max"_n)()); }

// ------------------------------------------------------------------ PropertyVerifier

void verifier_init(nb::handle self, nb::handle tolerance) {
    const double value = pyglue::to_float(tolerance);
    // No difference is within a NaN tolerance: every property would read false.
    if (std::isnan(value)) pyglue::raise(PyExc_ValueError, "tolerance must be a number, got nan");
    self.attr("tolerance"_n) = nb::float_(value);
}

nb::object check_all_properties(nb::handle self, nb::handle circuit) {
    const double tolerance = pyglue::to_float(self.attr("tolerance"_n));
    nb::object u = circuit_to_matrix(circuit);
    nb::object adjoint = u.attr("conj"_n)().attr("T"_n);
    nb::object identity = imports::np_eye(u.attr("shape"_n)[0]);
    nb::dict report;
    report["is_unitary"_n] = largest_entry(pyglue::matmul(adjoint, u) - identity) <= tolerance;
    report["is_hermitian"_n] = largest_entry(u - adjoint) <= tolerance;
    report["is_involution"_n] = largest_entry(pyglue::matmul(u, u) - identity) <= tolerance;
    report["n_qubits"_n] = circuit.attr("n_qubits"_n);
    report["n_gates"_n] = nb::len(nb::object(circuit.attr("gates"_n)));
    return report;
}

const char* const verifier_doc =
    "Checks properties of a circuit's unitary U, each holding when every entry of its defining difference\n"
    "is at most `tolerance` in absolute value (read at every check). A NaN tolerance is refused (ValueError).";
const char* const check_all_properties_doc =
    "Report on the circuit: is_unitary (U^dagger U = I), is_hermitian (U = U^dagger), is_involution\n"
    "(U U = I), n_qubits and n_gates.";

void define_property_verifier(nb::module_& m) {
    pyglue::class_builder cls(m, "PropertyVerifier");
    cls.doc(verifier_doc)
        .def("__init__", {"self", {"tolerance", nb::float_(1e-10)}}, verifier_init)
        .def("check_all_properties", {"self", "circuit"}, check_all_properties, check_all_properties_doc);
    nb::object verifier = cls.finish();
    pyglue::annotate(verifier.attr("__init__"_n), {{"tolerance", pyglue::builtin(&PyFloat_Type)}});
    pyglue::annotate(verifier.attr("check_all_properties"_n),
                     {{"circuit", m.attr("UnifiedCircuit"_n)},
                      {"return", m.attr("Dict"_n)[nb::make_tuple(pyglue::builtin(&PyUnicode_Type), m.attr("Any"_n))]}});
}

// ------------------------------------------------------------------ gate lowering

nb::object verify_gate_lowering(nb::handle target_matrix, nb::handle circuit, nb::handle tolerance) {
    const double tol = pyglue::to_float(tolerance);
    nb::object u = circuit_to_matrix(circuit);
    nb::object target = imports::np_asarray(target_matrix);
    if (target.attr("shape"_n).not_equal(u.attr("shape"_n))) {
        nb::dict details;
        details["reason"_n] = "Dimension mismatch";
        return nb::make_tuple(false, details);
    }
    auto [verdict, distance] = pyglue::unpack_pair(check_unitary_equivalence(target, u, nb::float_(tol)));
    // tr(T^dagger U) = e^{i phase} |tr(T^dagger U)| when U = e^{i phase} T.
    const double phase = pyglue::to_float(imports::np_angle(imports::np_vdot(target, u)));
    nb::dict details;
    details["distance"_n] = distance;
    details["global_phase"_n] = phase;
    details["n_qubits"_n] = circuit.attr("n_qubits"_n);
    details["n_gates"_n] = nb::len(nb::object(circuit.attr("gates"_n)));
    return nb::make_tuple(verdict, details);
}

const char* const verify_gate_lowering_doc =
    "Whether `circuit` implements `target_matrix` up to a global phase: (verdict, details) with details\n"
    "distance (1 - |tr(T^dagger U)| / rows, as check_unitary_equivalence), global_phase (phi with\n"
    "U = e^{i phi} T), n_qubits and n_gates. A target whose shape is not that of the circuit's unitary gives\n"
    "(False, {'reason': 'Dimension mismatch'}); one that is not a unitary matrix of numbers raises.";

void define_gate_lowering(nb::module_& m) {
    const nb::handle float_ = pyglue::builtin(&PyFloat_Type);
    pyglue::annotate(
        pyglue::def(m, "verify_gate_lowering", {"target_matrix", "circuit", {"tolerance", nb::float_(1e-10)}},
                    verify_gate_lowering, verify_gate_lowering_doc),
        {{"target_matrix", m.attr("np"_n).attr("ndarray"_n)},
         {"circuit", m.attr("UnifiedCircuit"_n)},
         {"tolerance", float_},
         {"return", m.attr("Tuple"_n)[nb::make_tuple(
                        pyglue::builtin(&PyBool_Type),
                        m.attr("Dict"_n)[nb::make_tuple(pyglue::builtin(&PyUnicode_Type), m.attr("Any"_n))])]}});
}

}  // namespace

NB_MODULE(properties, m) {
    m.doc() = "Unitary properties of circuits and checks of circuits against gate matrices.";
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "typing", {"Dict", "Tuple", "Any"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    pyglue::import_names(
        m, "korvane.verification.equivalence",
        {{"_circuit_to_matrix", circuit_to_matrix}, {"check_unitary_equivalence", check_unitary_equivalence}});
    define_property_verifier(m);
    define_gate_lowering(m);
}
