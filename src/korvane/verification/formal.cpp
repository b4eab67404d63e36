// korvane.verification.formal: relations between circuits, properties of a circuit's unitary, a symbolic
// summary of a circuit and the verifier that reports on transformations, optimizations and decompositions.
//
// Invariants:
// - Unitaries come from `_circuit_to_matrix`, looked up in this module's namespace at every call (so a
//   replacement takes effect); every gate type has its true matrix there, and the dense size guard of the
//   equivalence module (MemoryError) applies.
// - "inverse" and "commute" compare a Frobenius norm with the fixed threshold 1e-10, strictly; no tolerance
//   reaches them. "equivalent" uses check_unitary_equivalence with its default tolerance.
// - Imported by name at each call: check_unitary_equivalence and check_circuit_equivalence from
//   korvane.verification.equivalence, and PropertyVerifier and verify_gate_lowering from
//   korvane.verification.properties, which this module never imports at load.
// - The verifier calls verify_transformation and verify_relationship through the instance, and the module
//   functions through the module namespace. Nothing is cached, logged or changed in the arguments.
// - Neighbour patterns are structural: gate types, target lists and controls (None and [] alike), never
//   angles.
#include "pyglue/annotate.hpp"
#include "model/circuit_kinds.hpp"
#include "model/gate_views.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "imports.hpp"

#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::verification::imports;

namespace {

// Bound once at module initialisation and then used by every function here for late lookups. Going
// through the module object instead of a C++ call is what lets a name replaced from Python take
// effect on the next call.
pyglue::module_ref this_module;

/// The threshold of the "inverse" and "commute" relations.
constexpr double identity_threshold = 1e-10;

// Kept as strings because the functions import from these modules when they run, so a name rebound
// there is picked up by the next call.
const char* const equivalence_module = "korvane.verification.equivalence";
const char* const properties_module = "korvane.verification.properties";

/// The circuit's unitary through the module's `_circuit_to_matrix` as it is now.
nb::object unitary_of(nb::handle circuit) { return this_module.attr("_circuit_to_matrix"_n)(circuit); }

/// The Frobenius norm of `a`, as a float.
double frobenius(nb::handle a) { return pyglue::to_float(imports::linalg_norm(a)); }

// Reads the gates attribute afresh each time, so the result follows the circuit's current state.
// The temporary object keeps the fetched container alive while its length is taken.
size_t gate_count(nb::handle circuit) { return nb::len(nb::object(circuit.attr("gates"_n))); }

/// Whether the str `text` is exactly `word`.
bool is(const nb::str& text, const char* word) { return PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0; }

// Builds the report for a comparison that was not carried out. It has only verified and reason, so
// callers must not expect property or a distance under it.
nb::dict refusal(const std::string& reason) {
    nb::dict report;
    report["verified"_n] = false;
    report["reason"_n] = reason;
    return report;
}

// Annotations from the names this module re-exports.
nb::object report_type(nb::module_& m) {
    // Subscripts the module's own Dict to get Dict[str, Any]. Dict and Any must therefore have
    // been imported into the module before any of the define functions run.
    return m.attr("Dict"_n)[nb::make_tuple(pyglue::builtin(&PyUnicode_Type), m.attr("Any"_n))];
}

// ------------------------------------------------------------------ relations and properties

nb::object verify_circuit_identity(nb::handle circuit1, nb::handle circuit2, nb::str property_name) {
    // Both arguments go through the kind check before any attribute is read, so it comes ahead of
    // even the qubit count comparison.
    for (nb::handle c : {circuit1, circuit2})
        model::require_circuit_kind(c, model::circuit_kind::core, "verify_circuit_identity");
    nb::object n1 = circuit1.attr("n_qubits"_n), n2 = circuit2.attr("n_qubits"_n);
    // Circuits of different width have matrices of different size, 4 by 4 against 8 by 8 for two
    // and three qubits, so no product or difference is defined. Returning here also avoids
    // building either matrix.
    if (n1.not_equal(n2)) return refusal("Different number of qubits");
    // Both matrices are built before the property name is looked at, so an unknown name still pays
    // for them and can still meet the dense size guard.
    nb::object u1 = unitary_of(circuit1), u2 = unitary_of(circuit2);
    nb::dict report;
    if (is(property_name, "inverse")) {
        nb::object product = pyglue::matmul(u1, u2);
        nb::object identity = imports::np_eye(product.attr("shape"_n)[0]);
        const double d = frobenius(product - identity);
        // The verdict is a numpy bool, unlike the Python False of a refusal, so test its truth
        // rather than its identity with True. A NaN norm compares false and gives an unverified
        // report.
        report["verified"_n] = imports::np_bool_(d < identity_threshold);
        report["property"_n] = "inverse";
        report["distance_from_identity"_n] = d;
    } else if (is(property_name, "equivalent")) {
        nb::object check = pyglue::import_from(equivalence_module, "check_unitary_equivalence");
        // The verdict and distance are passed on exactly as the equivalence check returned them;
        // no threshold is applied here.
        auto [verdict, distance] = pyglue::unpack_pair(check(u1, u2));
        report["verified"_n] = verdict;
        report["property"_n] = "equivalent";
        report["distance"_n] = distance;
    } else if (is(property_name, "commute")) {
        // The norm is zero only when the order of the two circuits does not matter. For X and Z
        // the two products differ in sign, so the difference is twice XZ and its norm is about
        // 2.83.
        const double c = frobenius(pyglue::matmul(u1, u2) - pyglue::matmul(u2, u1));
        report["verified"_n] = imports::np_bool_(c < identity_threshold);
        report["property"_n] = "commute";
        report["commutator_norm"_n] = c;
    } else {
        // The name is joined as a Python string, so any Unicode text in it reaches the reason
        // without a round trip through a C++ string.
        nb::dict refused;
        refused["verified"_n] = false;
        refused["reason"_n] =
            pyglue::checked(PyUnicode_Concat(nb::str("Unknown property: ").ptr(), property_name.ptr()));
        return refused;
    }
    return report;
}

// Only the Exception family raised by the predicate, its truth test or the circuit reads is reported.
nb::object check_algebraic_property(nb::handle circuit, nb::handle property_check, nb::str property_name) {
    // Built outside the try block on purpose to the contract: a failure to produce the matrix,
    // such as MemoryError, propagates to the caller instead of becoming an error report.
    nb::object u = unitary_of(circuit);
    nb::dict report;
    try {
        nb::object answer = property_check(u);
        // The truth test can itself raise. A predicate that returns a numpy array of several
        // elements ends in a ValueError here, which is then reported under error.
        const bool verified = pyglue::to_bool(answer);
        // The circuit is read before anything is written to the report, so a failing read cannot
        // leave a half-filled success report.
        nb::object n_qubits = circuit.attr("n_qubits"_n);
        const size_t n_gates = gate_count(circuit);
        report["verified"_n] = verified;
        report["property"_n] = property_name;
        report["n_qubits"_n] = n_qubits;
        report["n_gates"_n] = n_gates;
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown and
        // can still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        const std::string message = pyglue::str(e.value());
        // Clearing first ensures that the error report never mixes with keys from the successful
        // path.
        report.clear();
        report["verified"_n] = false;
        report["property"_n] = property_name;
        report["error"_n] = message;
    }
    return report;
}

const char* const verify_circuit_identity_doc =
    "Checks a relation between two circuits of equal qubit count on their unitaries U1 and U2:\n"
    "'inverse' (||U1 U2 - I|| < 1e-10, no global phase allowed), 'equivalent' (equal up to a global\n"
    "phase, check_unitary_equivalence) or 'commute' (||U1 U2 - U2 U1|| < 1e-10), norms Frobenius.\n"
    "Different qubit counts and unknown names give a refusal with a 'reason'.";
const char* const check_algebraic_property_doc =
    "Applies `property_check` to the circuit's unitary and reports whether its answer is true, or the\n"
    "message of the exception it raised under 'error'.";

void define_relations(nb::module_& m) {
    // UnifiedCircuit and the typing names are read from the module here, so their imports must
    // come before this call.
    const nb::object circuit = m.attr("UnifiedCircuit"_n), report = report_type(m);
    const nb::handle str_ = pyglue::builtin(&PyUnicode_Type);
    pyglue::annotate(
        pyglue::def(m, "verify_circuit_identity", {"circuit1", "circuit2", {"property_name", nb::str("inverse")}},
                    verify_circuit_identity, verify_circuit_identity_doc),
        {{"circuit1", circuit}, {"circuit2", circuit}, {"property_name", str_}, {"return", report}});
    pyglue::annotate(
        pyglue::def(m, "check_algebraic_property", {"circuit", "property_check", {"property_name", nb::str("")}},
                    check_algebraic_property, check_algebraic_property_doc),
        {{"circuit", circuit}, {"property_check", m.attr("Callable"_n)}, {"property_name", str_}, {"return", report}});
}

// ------------------------------------------------------------------ symbolic analysis

std::string position_text(size_t i) { return std::to_string(i); }

/// Whether two neighbouring gates have equal controls (None and [] alike).
bool same_controls(nb::handle a, nb::handle b) {
    // The state is local to one comparison, so nothing loaded for one pair of gates carries over
    // to the next.
    model::pass_state p;
    model::gate_view va = p.view(nb::borrow(a)), vb = p.view(nb::borrow(b));
    return model::same_controls(p.loaded(va), p.loaded(vb));
}

nb::object symbolic_circuit_analysis(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "symbolic_circuit_analysis");
    nb::dict report;
    report["n_qubits"_n] = circuit.attr("n_qubits"_n);
    report["n_gates"_n] = gate_count(circuit);
    report["depth"_n] = circuit.attr("depth"_n);

    // Counts keyed by the gate types themselves, then by their text, in first-occurrence order.
    nb::dict by_type;
    for (nb::handle gate : circuit.attr("gates"_n)) {
        nb::object type = gate.attr("gate_type"_n);
        // An invalid object means that the type has not been seen yet. For the types H, X, H the
        // counts go 1, 1, 2 and leave H with 2 ahead of X with 1.
        nb::object count = pyglue::find_item(by_type, type);
        by_type[type] = count.is_valid() ? nb::object(count + nb::int_(1)) : nb::object(nb::int_(1));
    }
    nb::dict gate_counts;
    for (auto [type, count] : by_type) gate_counts[nb::str(type)] = count;
    report["gate_counts"_n] = gate_counts;

    nb::list patterns;
    const size_t n = gate_count(circuit);
    // The patterns need a neighbour, so circuits with no gate or one gate skip both scans and
    // report an empty list.
    if (n > 1) {
        nb::object gates = circuit.attr("gates"_n);
        for (size_t i = 0; i + 1 < n; ++i) {
            nb::object a = gates[i], b = gates[i + 1];
            nb::object type = a.attr("gate_type"_n);
            // Targets are compared as whole lists, so [0, 1] and [1, 0] do not match. The windows
            // overlap: three equal gates in a row give entries at positions 0 and 1.
            if (type.equal(b.attr("gate_type"_n)) && a.attr("targets"_n).equal(b.attr("targets"_n)) &&
                same_controls(a, b))
                patterns.append("Repeated " + pyglue::format(type, "") + " at position " + position_text(i));
        }
    }
    // The self-inverse table, built from the members as they are now (AttributeError if one is missing).
    nb::object gate_type = this_module.attr("GateType"_n);
    // Each member maps to itself, so a pair found through this table is also a repetition. Two X
    // gates on the same target with equal controls thus appear twice in patterns, once from each
    // scan.
    nb::dict self_inverse;
    for (const char* member : {"X", "Y", "Z", "H"}) {
        nb::object t = gate_type.attr(member);
        self_inverse[t] = t;
    }
    // A second pass rather than a test inside the first loop keeps all repetitions ahead of all
    // inverse pairs in the list.
    if (n > 1) {
        nb::object gates = circuit.attr("gates"_n);
        for (size_t i = 0; i + 1 < n; ++i) {
            nb::object a = gates[i], b = gates[i + 1];
            if (!a.attr("targets"_n).equal(b.attr("targets"_n)) || !same_controls(a, b)) continue;
            nb::object type = a.attr("gate_type"_n), next = b.attr("gate_type"_n);
            nb::object inverse = pyglue::find_item(self_inverse, type);
            if (inverse.is_valid() && inverse.equal(next))
                patterns.append("Inverse pair at position " + position_text(i) + ": " + pyglue::format(type, "") + "-" +
                                pyglue::format(next, ""));
        }
    }
    report["patterns"_n] = patterns;

    // The matrix comes last, but its errors are not caught. A circuit that exceeds the dense size
    // guard therefore yields no report at all, not even the counts gathered above.
    nb::object u = unitary_of(circuit);
    nb::object adjoint = u.attr("conj"_n)().attr("T"_n);
    // Hermitian means that the circuit undoes itself. H passes both this test and the next one,
    // while S = diag(1, i) passes neither. The verifier's tolerance plays no part in either.
    report["is_hermitian"_n] = pyglue::to_bool(imports::np_allclose(u, adjoint));
    report["is_real"_n] = pyglue::to_bool(imports::np_allclose(u.attr("imag"_n), nb::int_(0)));
    nb::object det = imports::linalg_det(u);
    const Py_complex z = PyComplex_AsCComplex(det.ptr());
    // The conversion signals failure by a real part of -1.0, which is also a legitimate value: the
    // determinant of a single X is -1. Only a pending Python error tells the two apart.
    if (z.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
    report["determinant"_n] = pyglue::checked(PyComplex_FromCComplex(z));
    // Taken from the original determinant, not from the converted copy. For a unitary matrix it
    // should be 1 up to rounding, whatever the phase of the determinant.
    report["determinant_magnitude"_n] = pyglue::to_float(pyglue::absolute(det));
    return report;
}

const char* const symbolic_circuit_analysis_doc =
    "Summary of a circuit: n_qubits, n_gates, depth, gate_counts (by the text of each gate type, in order\n"
    "of first occurrence), patterns between neighbouring gates on equal targets (repetitions, then\n"
    "self-inverse pairs of X, Y, Z, H), and of its unitary is_hermitian, is_real (numpy.allclose),\n"
    "determinant and determinant_magnitude.";

void define_symbolic_analysis(nb::module_& m) {
    pyglue::annotate(pyglue::def(m, "symbolic_circuit_analysis", {"circuit"}, symbolic_circuit_analysis,
                                 symbolic_circuit_analysis_doc),
                     {{"circuit", m.attr("UnifiedCircuit"_n)}, {"return", report_type(m)}});
}

// ------------------------------------------------------------------ FormalVerifier

void verifier_init(nb::handle self, nb::handle tolerance) {
    // Converted once and stored as an ordinary Python attribute. The methods read it at each call,
    // so assigning a new value later changes the checks that follow.
    self.attr("tolerance"_n) = nb::float_(pyglue::to_float(tolerance));
}

nb::object verify_relationship(nb::handle, nb::handle circuit1, nb::handle circuit2, nb::str relationship) {
    // The instance is not used, and the lookup through the module means that a replaced
    // verify_circuit_identity also serves the verifier.
    return this_module.attr("verify_circuit_identity"_n)(circuit1, circuit2, relationship);
}

nb::object verify_transformation(nb::handle self, nb::handle input_circuit, nb::handle output_circuit,
                                 nb::str transformation_name) {
    nb::object check = pyglue::import_from(equivalence_module, "check_circuit_equivalence");
    // The check runs before any gate is counted, so an exception from it leaves no partial report.
    auto [verdict, details] = pyglue::unpack_pair(check(input_circuit, output_circuit, self.attr("tolerance"_n)));
    nb::dict report;
    report["transformation"_n] = transformation_name;
    report["preserves_functionality"_n] = verdict;
    const size_t input_gates = gate_count(input_circuit), output_gates = gate_count(output_circuit);
    report["input_gates"_n] = input_gates;
    report["output_gates"_n] = output_gates;
    // The counts are unsigned, so they are cast before subtracting. A transformation from 3 gates
    // to 5 gives -2 instead of wrapping to a huge number.
    const int64_t reduction = int64_t(gate_count(input_circuit)) - int64_t(gate_count(output_circuit));
    report["gate_reduction"_n] = reduction;
    report["details"_n] = details;
    return report;
}

nb::object verify_optimization(nb::handle self, nb::handle original, nb::handle optimized) {
    // Called through the instance so that an override in a subclass is honoured. Such an override
    // must return something that accepts item assignment, because improvements is added to its
    // result in place.
    nb::object result = self.attr("verify_transformation"_n)(original, optimized, "optimization");
    nb::dict improvements;
    improvements["gate_count_reduction"_n] = int64_t(gate_count(original)) - int64_t(gate_count(optimized));
    // Positive values mean that the optimized circuit is smaller: depth 10 reduced to 7 gives 3,
    // and a deeper result gives a negative number.
    improvements["depth_reduction"_n] = original.attr("depth"_n) - optimized.attr("depth"_n);
    improvements["original_depth"_n] = original.attr("depth"_n);
    improvements["optimized_depth"_n] = optimized.attr("depth"_n);
    result["improvements"_n] = improvements;
    return result;
}

nb::object verify_decomposition(nb::handle self, nb::handle target_gate, nb::handle decomposition) {
    nb::object lowering = pyglue::import_from(properties_module, "verify_gate_lowering");
    // The first argument is a matrix and the second a circuit, so the order matters. The verdict
    // and details are returned unaltered under this report's own keys.
    auto [verdict, details] = pyglue::unpack_pair(lowering(target_gate, decomposition, self.attr("tolerance"_n)));
    nb::dict report;
    report["decomposition_correct"_n] = verdict;
    report["details"_n] = details;
    return report;
}

nb::object comprehensive_verification(nb::handle self, nb::handle circuit) {
    nb::object property_verifier = pyglue::import_from(properties_module, "PropertyVerifier");
    nb::dict report;
    // The property checks receive this verifier's tolerance, whereas the symbolic analysis and the
    // identity test below do not.
    nb::object properties = property_verifier(self.attr("tolerance"_n));
    report["properties"_n] = properties.attr("check_all_properties"_n)(circuit);
    report["symbolic_analysis"_n] = this_module.attr("symbolic_circuit_analysis"_n)(circuit);
    // A circuit built from the qubit count alone has no gates, so its unitary is the identity of
    // the matching size.
    nb::object identity = this_module.attr("UnifiedCircuit"_n)(circuit.attr("n_qubits"_n));
    // The stored value is a whole report, not a bool, and a non-empty dict is always true; read
    // its verified entry. Because the relation ignores a global phase, a circuit that implements
    // -I also counts as the identity.
    report["is_identity"_n] = self.attr("verify_relationship"_n)(circuit, identity, "equivalent");
    return report;
}

const char* const verifier_doc = "Class for formal verification of quantum circuits.";
const char* const verify_relationship_doc =
    "verify_circuit_identity for the named relation; the verifier's tolerance does not reach it.";
const char* const verify_transformation_doc =
    "Whether a transformation kept the circuit's function (check_circuit_equivalence within the tolerance),\n"
    "with the gate counts before and after and their difference.";
const char* const verify_optimization_doc =
    "verify_transformation named 'optimization', with the gate-count and depth improvements appended.";
const char* const verify_decomposition_doc =
    "Whether `decomposition` implements the matrix `target_gate` (verify_gate_lowering of\n"
    "korvane.verification.properties): decomposition_correct and details.";
const char* const comprehensive_verification_doc =
    "The circuit's properties (PropertyVerifier.check_all_properties), its symbolic analysis and, under\n"
    "is_identity, its 'equivalent' relation with the empty circuit of the same size.";

void define_verifier(nb::module_& m) {
    const nb::object circuit = m.attr("UnifiedCircuit"_n), report = report_type(m);
    const nb::handle str_ = pyglue::builtin(&PyUnicode_Type);
    pyglue::class_builder cls(m, "FormalVerifier");
    cls.doc(verifier_doc)
        .def("__init__", {"self", {"tolerance", nb::float_(1e-10)}}, verifier_init)
        .def("verify_relationship", {"self", "circuit1", "circuit2", "relationship"}, verify_relationship,
             verify_relationship_doc)
        .def("verify_transformation", {"self", "input_circuit", "output_circuit", "transformation_name"},
             verify_transformation, verify_transformation_doc)
        .def("verify_optimization", {"self", "original", "optimized"}, verify_optimization, verify_optimization_doc)
        .def("verify_decomposition", {"self", "target_gate", "decomposition"}, verify_decomposition,
             verify_decomposition_doc)
        .def("comprehensive_verification", {"self", "circuit"}, comprehensive_verification,
             comprehensive_verification_doc);
    // The annotations below are attached to methods fetched from the completed class, so finish
    // has to run first.
    nb::object verifier = cls.finish();
    pyglue::annotate(verifier.attr("__init__"_n), {{"tolerance", pyglue::builtin(&PyFloat_Type)}});
    pyglue::annotate(verifier.attr("verify_relationship"_n),
                     {{"circuit1", circuit}, {"circuit2", circuit}, {"relationship", str_}, {"return", report}});
    pyglue::annotate(
        verifier.attr("verify_transformation"_n),
        {{"input_circuit", circuit}, {"output_circuit", circuit}, {"transformation_name", str_}, {"return", report}});
    pyglue::annotate(verifier.attr("verify_optimization"_n),
                     {{"original", circuit}, {"optimized", circuit}, {"return", report}});
    pyglue::annotate(
        verifier.attr("verify_decomposition"_n),
        {{"target_gate", m.attr("np"_n).attr("ndarray"_n)}, {"decomposition", circuit}, {"return", report}});
    pyglue::annotate(verifier.attr("comprehensive_verification"_n), {{"circuit", circuit}, {"return", report}});
}

}  // namespace

NB_MODULE(formal, m) {
    m.doc() = "Formal verification for quantum circuits.";
    // Binding comes first because the functions defined below reach the matrix builder, the gate
    // types and each other through this reference.
    this_module.bind(m);
    // Besides being exported, np is read by define_verifier for the ndarray annotation, so it must
    // be set before that call.
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "typing", {"Dict", "List", "Tuple", "Optional", "Any", "Callable"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    // This puts the matrix builder under the name that the unitary lookup uses, which makes this
    // module's attribute, not the one in the equivalence module, the one to replace.
    pyglue::import_names(m, "korvane.verification.equivalence", {"_circuit_to_matrix"});
    define_relations(m);
    define_symbolic_analysis(m);
    define_verifier(m);
}
