// korvane.verification.equivalence: circuit unitaries and equivalence up to a global phase.
//
// Invariants:
// - Unitaries come from the native engine: each circuit is read once into a native gate list (every core
//   gate type with its true matrix, controls included, every qubit range-checked) and its 2^n x 2^n unitary
//   is built in place with the GIL released; qubit 0 is the most significant bit of a basis index and
//   column k is the image of basis state k. Dense unitaries stop at 14 qubits (MemoryError beyond).
// - Overlaps tr(U1^dagger U2) are sums over entries, without a matrix product, with the GIL released.
// - Tolerances keep CPython's own float() TypeError; qubit indices saturate, so a huge one fails its range
//   check like any other. EquivalenceChecker.tolerance is read again at every check.
// - compare_multiple_circuits builds each circuit's unitary once while they fit in 1 GiB.
#include "native/measures.hpp"
#include "native/unitary.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/arrays.hpp"
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "pyglue/pyglue.hpp"
#include "model/run_checks.hpp"
#include "imports.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::verification::imports;
using native::cplx;

namespace {

/// Dense unitaries are built for at most this many qubits: 16 * 4^14 bytes = 4 GiB each.
constexpr int max_dense_qubits = 14;

/// The unitaries kept by one compare_multiple_circuits call, in bytes; beyond it they are rebuilt per pair.
constexpr size_t cache_budget = size_t(1) << 30;

using native::engine;

// Verdicts that come from a distance comparison go out through this wrapper. Those settled
// earlier, by unequal shapes or qubit counts, are plain Python bools, so callers should test truth
// rather than identity with True.
nb::object np_bool(bool v) { return imports::np_bool_(v); }

nb::object np_float(double v) { return imports::np_float64(v); }

// Takes the 64-bit count so that a saturated value can be judged before anything narrows it to
// int.
void check_dense_size(int64_t n_qubits) {
    // The limit itself passes: 14 qubits are built, while 15 would already need 16 * 4^15 bytes =
    // 16 GiB and raise.
    if (n_qubits > max_dense_qubits)
        pyglue::raise(PyExc_MemoryError, "A unitary of " + std::to_string(n_qubits) +
                                             " qubits is too large: dense unitaries are built for at most " +
                                             std::to_string(max_dense_qubits) + " qubits");
}

// Must run before n_qubits is narrowed to int or used to size a matrix. Zero qubits pass here, but
// then no index is in range, so the callers' check_qubit raises instead.
void check_register(int64_t n_qubits) {
    if (n_qubits < 0) pyglue::raise(PyExc_ValueError, "n_qubits must be 0 or more, got " + std::to_string(n_qubits));
    check_dense_size(n_qubits);
}

/// `value` (read as the index q) must name a qubit of the register.
void check_qubit(const char* what, nb::handle value, int64_t q, int64_t n_qubits) {
    // The message is formatted from `value`, not from q, because q may hold the saturation limit
    // instead of the number the caller gave.
    if (q < 0 || q >= n_qubits)
        pyglue::raise(PyExc_ValueError, std::string(what) + " " + pyglue::str(pyglue::to_int_object(value, what)) +
                                            " is outside the " + std::to_string(n_qubits) + "-qubit register");
}

// Takes over the buffer instead of copying it. It must hold d * d entries in row-major order, with
// d = 2^n_qubits, for instance 64 entries for 3 qubits.
nb::object as_matrix(native::aligned_array<cplx>&& u, int n_qubits) {
    const size_t d = size_t(1) << n_qubits;
    return pyglue::numpy_array(std::move(u), {d, d});
}

// The size check comes first because it raises a Python exception, which needs the GIL that the
// next statement gives up.
native::aligned_array<cplx> build_unitary(const native::circuit& c) {
    check_dense_size(c.n_qubits);
    nb::gil_scoped_release unlocked;
    return native::circuit_unitary(c, native::qubit_order::msb_first, engine());
}

// Annotations, as the functions' signatures show them, from the names this module re-exports.
nb::object ndarray(nb::module_& m) { return m.attr("np"_n).attr("ndarray"_n); }
// Gives Dict[str, Any], looked up on the module itself, so the typing names must have been
// imported into it before this is called.
nb::object report_type(nb::module_& m) {
    return m.attr("Dict"_n)[nb::make_tuple(pyglue::builtin(&PyUnicode_Type), m.attr("Any"_n))];
}
// The one default shared by the module-level functions and the checker's constructor, so that both
// judge alike when no tolerance is given.
nb::object default_tolerance() { return nb::float_(1e-10); }

// ------------------------------------------------------------------ circuit unitaries

nb::object circuit_to_matrix(nb::handle circuit) {
    // Reading walks Python objects and so happens with the GIL held; build_unitary then works from
    // the native copy alone.
    const native::circuit c = model::read_core_circuit(circuit);
    return as_matrix(build_unitary(c), c.n_qubits);
}

// Qubit indices are read saturated, so a huge one fails its range check rather than overflowing.
nb::object single_qubit_gate_matrix(nb::handle gate_matrix, nb::handle target_index, nb::handle n_qubits) {
    // Both integers are converted before either is checked, so an argument that is no integer is
    // reported ahead of any range error.
    const int64_t target = pyglue::to_saturated_int(target_index, "target"),
                  n = pyglue::to_saturated_int(n_qubits, "n_qubits");
    // The register is checked before the target because n is the target's upper bound. Once both
    // have passed, the int() casts below cannot lose digits.
    check_register(n);
    check_qubit("target", target_index, target, n);
    pyglue::complex_array gate(gate_matrix);
    if (gate.ndim() != 2 || gate.shape(0) != 2 || gate.shape(1) != 2)
        pyglue::raise(PyExc_ValueError,
                      "gate must be a 2 x 2 matrix, got shape " + pyglue::repr(gate.object().attr("shape"_n)));
    // Turns the qubit number into a bit position of the basis index. With n = 3, target 0 is the
    // bit of weight 4 and target 2 the bit of weight 1.
    const int bit = native::row_layout(int(n), native::qubit_order::msb_first).bit(int(target));
    const native::operation op = native::make_operation(std::span<const int>(&bit, 1), gate.data());
    native::aligned_array<cplx> u;
    {
        nb::gil_scoped_release unlocked;
        // Applying the gate from the left to the identity leaves the gate's own full-size matrix,
        // so no Kronecker products are formed.
        u = native::identity_matrix(int(n), engine());
        native::apply_on_left(u, int(n), std::span<const native::operation>(&op, 1), engine());
    }
    return as_matrix(std::move(u), int(n));
}

// Builds a circuit of one gate and sends it through build_unitary, so the qubit order is the same
// as for circuits read from Python.
nb::object cnot_matrix(nb::handle n_qubits, nb::handle control_index, nb::handle target_index) {
    const int64_t n = pyglue::to_saturated_int(n_qubits, "n_qubits"),
                  control = pyglue::to_saturated_int(control_index, "control"),
                  target = pyglue::to_saturated_int(target_index, "target");
    check_register(n);
    check_qubit("control", control_index, control, n);
    check_qubit("target", target_index, target, n);
    // Tested after the range checks, so the number printed here is a real qubit of the register
    // and not a saturated one.
    if (control == target)
        pyglue::raise(PyExc_ValueError, "control and target are the same qubit " + std::to_string(control));
    // The control comes first, then the target. For n = 2, control 0 and target 1, basis states 2
    // (10) and 3 (11) are exchanged while 0 and 1 stay put.
    native::circuit c{int(n), {native::gate{native::gate_kind::cnot, {int(control), int(target), 0}, {}, 0.0}}};
    return as_matrix(build_unitary(c), c.n_qubits);
}

const char* const circuit_to_matrix_doc =
    "The unitary of `circuit`: a 2^n x 2^n complex matrix whose column k is the image of basis state k,\n"
    "qubit 0 the most significant bit of an index, the first gate applied first. Every core gate type has\n"
    "its true matrix, with any `controls` as extra controls. Raises ValueError for a gate without a matrix,\n"
    "an unbound or missing angle, a qubit outside the register or a qubit named twice, and MemoryError\n"
    "beyond 14 qubits.";
const char* const single_qubit_gate_matrix_doc =
    "I (x) ... (x) gate (x) ... (x) I on n_qubits qubits: the 2 x 2 matrix `gate` on qubit `target`\n"
    "(0 the most significant). ValueError for a target outside the register.";
const char* const cnot_matrix_doc =
    "The CNOT on n_qubits qubits that flips `target` where `control` is 1. ValueError for a qubit outside\n"
    "the register or a control equal to the target.";

void define_circuit_unitaries(nb::module_& m) {
    const nb::object array = ndarray(m), circuit = m.attr("UnifiedCircuit"_n);
    const nb::handle int_ = pyglue::builtin(&PyLong_Type);
    pyglue::annotate(pyglue::def(m, "_circuit_to_matrix", {"circuit"}, circuit_to_matrix, circuit_to_matrix_doc),
                     {{"circuit", circuit}, {"return", array}});
    pyglue::annotate(pyglue::def(m, "_single_qubit_gate_matrix", {"gate", "target", "n_qubits"},
                                 single_qubit_gate_matrix, single_qubit_gate_matrix_doc),
                     {{"gate", array}, {"target", int_}, {"n_qubits", int_}, {"return", array}});
    pyglue::annotate(pyglue::def(m, "_cnot_matrix", {"n_qubits", "control", "target"}, cnot_matrix, cnot_matrix_doc),
                     {{"n_qubits", int_}, {"control", int_}, {"target", int_}, {"return", array}});
}

// ------------------------------------------------------------------ equivalence functions

/// Two matrices compared up to a global phase: overlap = tr(U1^dagger U2) / rows, distance = 1 - |overlap|.
/// Different shapes give no arrays and an infinite distance.
struct unitary_comparison {
    // Filled together, and only when the shapes agree. verdict_pair and checker_check_unitary test
    // u1 to learn whether a comparison took place.
    std::optional<pyglue::complex_array> u1, u2;
    // Kept as a complex number because its argument is the global phase that checker_check_unitary
    // reports.
    cplx overlap = 0.0;
    double distance = std::numeric_limits<double>::infinity();
};

/// `value` as a NumPy array of numbers (lists and other array-likes are converted); TypeError naming
/// `name` and what was given for anything else (text, objects).
nb::object numeric_array(nb::handle value, const char* name) {
    // Conversion and dtype are checked apart: NumPy may refuse the value outright, or accept it as
    // an array of text or objects that only the dtype gives away.
    nb::object array;
    try {
        array = imports::np_asarray(value);
    } catch (nb::python_error& e) {
        // Only ordinary errors are turned into the TypeError. KeyboardInterrupt and SystemExit do
        // not derive from Exception and are passed on unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        pyglue::raise(PyExc_TypeError,
                      std::string(name) + " must be an array of numbers, got " + pyglue::type_name(value));
    }
    // NumPy's one-letter kind codes: boolean, signed, unsigned, floating and complex are let
    // through. A list of strings has kind U and None becomes an object array of kind O, so both
    // are refused.
    const std::string kind = pyglue::str(array.attr("dtype"_n).attr("kind"_n));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f" && kind != "c")
        pyglue::raise(PyExc_TypeError, std::string(name) + " must be an array of numbers, got " +
                                           pyglue::type_name(value) + " of dtype " +
                                           pyglue::str(array.attr("dtype"_n)) + " and shape " +
                                           pyglue::repr(array.attr("shape"_n)));
    return array;
}

/// `value` as a square two-dimensional array of numbers; ValueError naming its shape otherwise.
nb::object square_matrix(nb::handle value, const char* name) {
    nb::object m = numeric_array(value, name);
    nb::object shape = m.attr("shape"_n);
    // The length is tested first, so that shape[0] and shape[1] are read only when both exist; a
    // scalar or a vector gets the same ValueError.
    if (nb::len(shape) != 2 || !shape[0].equal(shape[1]))
        pyglue::raise(PyExc_ValueError,
                      std::string(name) + " must be a square two-dimensional array, got shape " + pyglue::repr(shape));
    return m;
}

/// ValueError unless the squared Frobenius norm of `u` is its row count, as for every unitary. With both
/// norms right, |tr(U1^dagger U2)| <= rows, so a distance is never negative.
void check_unitary_norm(const pyglue::complex_array& u, const char* name) {
    const double rows = double(u.shape(0));
    double norm = 0.0;
    {
        nb::gil_scoped_release unlocked;
        // The inner product of a matrix with itself is the sum of |entry|^2, which is real apart
        // from its type, so the imaginary part is dropped.
        norm = std::real(native::inner_product(u.data(), u.data(), engine()));
    }
    // The margin grows with the size: 4 rows accept a norm within 4e-6 of 4. The test is written
    // as a negated <= so that a nan norm fails it too.
    if (!(std::abs(norm - rows) <= 1e-6 * rows))
        pyglue::raise(PyExc_ValueError, std::string(name) + " is not unitary: the squared norm of its " +
                                            std::to_string(u.shape(0)) + " rows is " + pyglue::repr(nb::float_(norm)) +
                                            ", not " + std::to_string(u.shape(0)));
}

// Both matrices must be square before their shapes are compared, so a non-square input raises even
// when the other has a different shape. The norms are examined only for matrices of equal shape.
unitary_comparison compare_unitaries(nb::handle U1, nb::handle U2) {
    unitary_comparison r;
    nb::object m1 = square_matrix(U1, "U1"), m2 = square_matrix(U2, "U2");
    // Returns the defaults: no arrays, zero overlap and an infinite distance.
    if (m1.attr("shape"_n).not_equal(m2.attr("shape"_n))) return r;
    r.u1.emplace(m1);
    r.u2.emplace(m2);
    check_unitary_norm(*r.u1, "U1");
    check_unitary_norm(*r.u2, "U2");
    const double rows = double(r.u1->shape(0));
    {
        nb::gil_scoped_release unlocked;
        // Dividing by the rows scales a perfect match to modulus 1. If U2 = i U1 the trace is i *
        // rows, the overlap i and the distance 0; for the 2 x 2 identity against Pauli X the trace
        // is 0 and the distance 1.
        r.overlap = native::inner_product(r.u1->data(), r.u2->data(), engine()) / rows;
    }
    // Rounding can take |overlap| just past 1.
    r.distance = std::max(0.0, 1.0 - std::abs(r.overlap));
    return r;
}

// The comparison is strict, so a tolerance of 0 rejects even identical matrices, whose distance is
// 0.
nb::object verdict_pair(const unitary_comparison& r, double tolerance) {
    if (!r.u1) return nb::make_tuple(false, r.distance);
    return nb::make_tuple(np_bool(r.distance < tolerance), r.distance);
}

// Tolerances are converted first, with CPython's own float() TypeError.
nb::object check_unitary_equivalence(nb::handle U1, nb::handle U2, nb::handle tolerance) {
    const double tol = pyglue::to_float(tolerance);
    return verdict_pair(compare_unitaries(U1, U2), tol);
}

double state_distance(nb::handle state1, nb::handle state2) {
    // Only the entry counts have to agree, not the shapes, so a vector of 4 entries can be
    // compared with a 4 x 1 column.
    pyglue::complex_array s1(numeric_array(state1, "state1")), s2(numeric_array(state2, "state2"));
    if (s1.size() != s2.size())
        pyglue::raise(PyExc_ValueError, "state1 has " + std::to_string(s1.size()) + " entries and state2 has " +
                                            std::to_string(s2.size()));
    // Declared after s1 and s2, and so destroyed before them: the GIL is held again by the time
    // the arrays are released. The size error above needs the GIL as well, so this cannot move up.
    nb::gil_scoped_release unlocked;
    const double d = native::state_distance(s1.data(), s2.data(), engine());
    return d < 0.0 ? 0.0 : d;  // rounding only; a zero state's nan stays
}

nb::object check_state_equivalence(nb::handle state1, nb::handle state2, nb::handle tolerance) {
    const double tol = pyglue::to_float(tolerance);
    const double d = state_distance(state1, state2);
    // A nan distance compares false with every tolerance, which is how a zero state comes out as
    // not equivalent without a branch of its own.
    return nb::make_tuple(np_bool(d < tol), d);
}

/// A circuit's unitary and the number of its rows.
struct unitary {
    // Row-major with rows * rows entries, so the entry at (r, c) is u[r * rows + c].
    native::aligned_array<cplx> u;
    uint64_t rows;
};

/// The unitaries of a list of circuits, built when first needed and kept while they fit in cache_budget.
class unitary_cache {
public:
    // The handles are borrowed, so the caller must keep the circuits alive as long as the cache.
    // built_ takes its length from circuits_ after the move, which works because circuits_ is
    // declared first; keep that order of members.
    explicit unitary_cache(std::vector<nb::handle> circuits)
        : circuits_(std::move(circuits)), built_(circuits_.size()) {}

    /// The unitary of circuit i. Making room never drops the one of circuit `keep`, the other of a pair.
    const unitary& get(size_t i, size_t keep) {
        if (!built_[i]) {
            const native::circuit c = model::read_core_circuit(circuits_[i]);
            // Built before room is made, so a circuit that cannot be read or is too large raises
            // with the cache unchanged. The cost is that the new matrix briefly exists beside all
            // those held.
            unitary u{build_unitary(c), uint64_t(1) << c.n_qubits};
            // A 12-qubit unitary takes 16 * 4^12 bytes = 256 MiB, so four fill the budget; one of
            // 13 qubits fills it alone.
            const size_t bytes = u.u.size() * sizeof(cplx);
            // Drops from the lowest index up and stops once the new one fits.
            // compare_multiple_circuits never returns to circuits before its current row, so
            // finished ones tend to go first. If only `keep` is left, the budget is exceeded: a
            // 13-qubit pair holds 2 GiB.
            for (size_t j = 0; j < built_.size() && held_ + bytes > cache_budget; ++j)
                if (j != keep && built_[j]) held_ -= built_[j]->u.size() * sizeof(cplx), built_[j].reset();
            held_ += bytes;
            built_[i] = std::move(u);
        }
        // built_ never changes length, so the reference stays good until its slot is reset, which
        // only a later get() naming another `keep` can do.
        return *built_[i];
    }

private:
    std::vector<nb::handle> circuits_;
    std::vector<std::optional<unitary>> built_;
    // Bytes of the unitaries now in built_. It must change with every reset and every store, or
    // the eviction loop works from a wrong total.
    size_t held_ = 0;
};

/// check_circuit_equivalence on circuits i and j of `cache`: (verdict, details), and whether the qubit
/// counts matched.
struct circuit_comparison {
    nb::object verdict, details;
    // Set only once both unitaries have been built and compared, which tells checker_check_circuit
    // that the two have columns of equal length.
    bool same_size = false;
};

// c1 and c2 must be the circuits at positions i and j of `cache`, and i must differ from j. The
// handles serve the attribute reads, the indices the unitaries.
circuit_comparison compare_circuits(nb::handle c1, nb::handle c2, double tolerance, unitary_cache& cache, size_t i,
                                    size_t j) {
    circuit_comparison r;
    nb::object n1 = c1.attr("n_qubits"_n), n2 = c2.attr("n_qubits"_n);
    // Decided from the attributes before any gate is read, so circuits of unequal size cost no
    // matrix, and even a register too large for one yields a verdict instead of MemoryError.
    if (n1.not_equal(n2)) {
        nb::dict reason;
        reason["reason"] = "Different number of qubits";
        r.verdict = nb::bool_(false), r.details = reason;
        return r;
    }
    const unitary& u1 = cache.get(i, j);
    // Naming i as `keep` is what protects u1: without it, making room for the second matrix could
    // free the first while it is still referenced.
    const unitary& u2 = cache.get(j, i);
    double distance;
    {
        nb::gil_scoped_release unlocked;
        distance = native::unitary_distance(u1.u.span(), u2.u.span(), u1.rows, engine());
    }
    nb::dict details;
    details["unitary_distance"] = distance;
    details["n_qubits"] = n1;
    details["circuit1_depth"] = c1.attr("depth"_n);
    details["circuit2_depth"] = c2.attr("depth"_n);
    // Counted on the Python gate list, so the figure is the circuit's own and does not depend on
    // how the native reader stores gates.
    details["circuit1_gates"] = nb::len(nb::object(c1.attr("gates"_n)));
    details["circuit2_gates"] = nb::len(nb::object(c2.attr("gates"_n)));
    r.verdict = np_bool(distance < tolerance), r.details = details, r.same_size = true;
    return r;
}

nb::object check_circuit_equivalence(nb::handle circuit1, nb::handle circuit2, nb::handle tolerance) {
    // The kind is checked before the tolerance is converted, so a wrong circuit is reported first
    // when both arguments are bad.
    for (nb::handle c : {circuit1, circuit2})
        model::require_circuit_kind(c, model::circuit_kind::core, "check_circuit_equivalence");
    const double tol = pyglue::to_float(tolerance);
    // Entries go by position, not identity: passing the same circuit object twice still builds two
    // unitaries.
    unitary_cache cache({circuit1, circuit2});
    circuit_comparison r = compare_circuits(circuit1, circuit2, tol, cache, 0, 1);
    return nb::make_tuple(r.verdict, r.details);
}

nb::object circuits_equal_up_to_phase(nb::handle circuit1, nb::handle circuit2, nb::handle tolerance) {
    for (nb::handle c : {circuit1, circuit2})
        model::require_circuit_kind(c, model::circuit_kind::core, "circuits_equal_up_to_phase");
    const double tol = pyglue::to_float(tolerance);
    unitary_cache cache({circuit1, circuit2});
    // Runs the whole comparison, details included, and discards all but the verdict, so it costs
    // and raises the same as check_circuit_equivalence.
    return compare_circuits(circuit1, circuit2, tol, cache, 0, 1).verdict;
}

const char* const check_unitary_equivalence_doc =
    "Whether U2 equals U1 up to a global phase: (distance < tolerance, distance) with\n"
    "distance = 1 - |tr(U1^dagger U2)| / rows, between 0 and 1. Matrices of different shapes give\n"
    "(False, inf). Array-likes are converted; TypeError for input that is not numbers, ValueError for a\n"
    "matrix that is not square or whose squared norm is not its row count (so not unitary).";
const char* const check_state_equivalence_doc =
    "Whether two states are equal up to a global phase: (distance < tolerance, distance) with\n"
    "distance = 1 - |<a|b>| for the normalised, flattened states. A zero state gives (False, nan).";
const char* const check_circuit_equivalence_doc =
    "Whether two circuits have the same unitary up to a global phase: (verdict, details). Circuits of\n"
    "different qubit counts give (False, {'reason': 'Different number of qubits'}).";

void define_equivalence_functions(nb::module_& m) {
    const nb::object array = ndarray(m), circuit = m.attr("UnifiedCircuit"_n), tolerance = default_tolerance();
    const nb::handle float_ = pyglue::builtin(&PyFloat_Type), bool_ = pyglue::builtin(&PyBool_Type);
    const nb::object verdict_distance = m.attr("Tuple"_n)[nb::make_tuple(bool_, float_)];
    const nb::object verdict_details = m.attr("Tuple"_n)[nb::make_tuple(bool_, report_type(m))];
    pyglue::annotate(pyglue::def(m, "check_unitary_equivalence", {"U1", "U2", {"tolerance", tolerance}},
                                 check_unitary_equivalence, check_unitary_equivalence_doc),
                     {{"U1", array}, {"U2", array}, {"tolerance", float_}, {"return", verdict_distance}});
    pyglue::annotate(pyglue::def(m, "check_state_equivalence", {"state1", "state2", {"tolerance", tolerance}},
                                 check_state_equivalence, check_state_equivalence_doc),
                     {{"state1", array}, {"state2", array}, {"tolerance", float_}, {"return", verdict_distance}});
    pyglue::annotate(
        pyglue::def(m, "check_circuit_equivalence", {"circuit1", "circuit2", {"tolerance", tolerance}},
                    check_circuit_equivalence, check_circuit_equivalence_doc),
        {{"circuit1", circuit}, {"circuit2", circuit}, {"tolerance", float_}, {"return", verdict_details}});
    pyglue::annotate(pyglue::def(m, "circuits_equal_up_to_phase", {"circuit1", "circuit2", {"tolerance", tolerance}},
                                 circuits_equal_up_to_phase, "The verdict of check_circuit_equivalence alone."),
                     {{"circuit1", circuit}, {"circuit2", circuit}, {"tolerance", float_}, {"return", bool_}});
}

// ------------------------------------------------------------------ EquivalenceChecker

double checker_tolerance(nb::handle self) { return pyglue::to_float(self.attr("tolerance"_n)); }

void checker_init(nb::handle self, nb::handle tolerance) {
    // Converting here makes an unusable tolerance fail at construction. A value assigned to the
    // attribute later is converted by checker_tolerance at the next check.
    self.attr("tolerance"_n) = nb::float_(pyglue::to_float(tolerance));
}

nb::object checker_check_unitary(nb::handle self, nb::handle U1, nb::handle U2) {
    const double tolerance = checker_tolerance(self);
    const unitary_comparison r = compare_unitaries(U1, U2);
    nb::object verdict = verdict_pair(r, tolerance)[0];
    // Stays None for matrices that are not equivalent, as no single phase relates them.
    nb::object phase = nb::none();
    // The angle lies between -pi and pi. For U2 = i U1 the overlap is i, and atan2(1, 0) gives pi
    // / 2, about 1.571.
    if (pyglue::to_bool(verdict)) phase = np_float(std::atan2(r.overlap.imag(), r.overlap.real()));
    nb::object norm;
    if (r.u1) {
        double d;
        {
            nb::gil_scoped_release unlocked;
            // Unlike the distance, this norm does see the phase: the 2 x 2 identity and its
            // negative have distance 0 but differ by 2 in two entries, giving sqrt(8), about 2.83.
            d = native::frobenius_distance(r.u1->data(), r.u2->data(), engine());
        }
        norm = np_float(d);
    } else {
        // Different shapes: NumPy's broadcasting decides what the difference is, or raises.
        nb::module_ np = nb::module_::import_("numpy");
        // A 1 x 1 matrix broadcasts: [[1]] against the 2 x 2 identity leaves two entries of 1 and
        // a norm of sqrt(2). Shapes 2 x 2 and 4 x 4 do not broadcast, so NumPy's error replaces
        // the report.
        nb::object diff = np.attr("abs"_n)(np.attr("subtract"_n)(U1, U2));
        norm = np.attr("sqrt"_n)(np.attr("sum"_n)(diff * diff));
    }
    nb::dict report;
    report["equivalent"] = verdict;
    report["distance"] = r.distance;
    report["global_phase"] = phase;
    report["matrix_norm_diff"] = norm;
    return report;
}

nb::object checker_check_circuit(nb::handle self, nb::handle circuit1, nb::handle circuit2) {
    for (nb::handle c : {circuit1, circuit2})
        model::require_circuit_kind(c, model::circuit_kind::core, "EquivalenceChecker.check_circuit");
    // Read once, so the circuit verdict and the basis state tests below are judged by the same
    // tolerance.
    const double tolerance = checker_tolerance(self);
    unitary_cache cache({circuit1, circuit2});
    circuit_comparison r = compare_circuits(circuit1, circuit2, tolerance, cache, 0, 1);
    nb::dict report;
    report["equivalent"] = r.verdict;
    report["details"] = r.details;
    // The report then has no basis_state_tests key at all, so callers must not count on finding
    // it.
    if (!r.same_size) return report;
    // Basis states 0 .. min(4, 2^n) - 1: the first columns of the two unitaries, each compared up to its own
    // phase.
    const unitary& u1 = cache.get(0, 1);
    // Neither call builds anything. The cache has two slots and each get() names the other as
    // `keep`, so both matrices are still held from compare_circuits.
    const unitary& u2 = cache.get(1, 0);
    const size_t dim = u1.rows;
    nb::list tests;
    // Allocated once outside the loop and overwritten for each basis state.
    std::vector<cplx> col1(dim), col2(dim);
    for (size_t i = 0; i < std::min<size_t>(4, dim); ++i) {
        double d;
        {
            nb::gil_scoped_release unlocked;
            // Columns are not contiguous in row-major storage, so each is gathered with a stride
            // of dim: for dim = 4 and i = 1 these are entries 1, 5, 9 and 13.
            for (size_t row = 0; row < dim; ++row) col1[row] = u1.u[row * dim + i], col2[row] = u2.u[row * dim + i];
            // A separate phase per column makes these tests weaker than the verdict. Identity and
            // Pauli Z differ only in the sign of column 1, so both columns give 0, while the trace
            // is 0 and the unitary distance 1.
            d = native::state_distance(col1, col2, engine());
        }
        nb::dict entry;
        entry["input_state"] = i;
        entry["equivalent"] = np_bool(d < tolerance);
        entry["distance"] = d;
        tests.append(entry);
    }
    report["basis_state_tests"] = tests;
    return report;
}

nb::object checker_compare_multiple_circuits(nb::handle self, nb::list list) {
    // The tuple owns references to the circuits for the whole call. The borrowed handles below
    // stay valid even if Python code run by an attribute read changes the caller's list.
    nb::tuple circuits = pyglue::tuple_of(list);
    const size_t n = circuits.size();
    std::vector<nb::handle> handles(circuits.begin(), circuits.end());
    unitary_cache cache(handles);
    std::vector<bool> m(n * n, false);
    for (size_t i = 0; i < n; ++i) {
        // A circuit is taken as equivalent to itself without being looked at, so a list of one is
        // reported without building its unitary.
        m[i * n + i] = true;
        // Only pairs above the diagonal are compared, n * (n - 1) / 2 of them, so 6 for 4
        // circuits.
        for (size_t j = i + 1; j < n; ++j) {
            const double tolerance = checker_tolerance(self);
            const circuit_comparison r = compare_circuits(handles[i], handles[j], tolerance, cache, i, j);
            const bool eq = pyglue::to_bool(r.verdict);
            // Mirrored because the distance is symmetric: swapping the circuits conjugates the
            // trace and leaves its modulus alone.
            m[i * n + j] = m[j * n + i] = eq;
        }
    }
    nb::module_ np = nb::module_::import_("numpy");
    nb::list rows;
    for (size_t i = 0; i < n; ++i) {
        nb::list row;
        // The cast turns the proxy object that vector<bool> returns into a real bool, which append
        // can convert to Python.
        for (size_t j = 0; j < n; ++j) row.append(bool(m[i * n + j]));
        rows.append(row);
    }
    // The reshape matters for an empty list: NumPy makes an array of shape (0,) from it, and this
    // turns it into 0 x 0 so that the matrix is always two-dimensional.
    nb::object matrix = np.attr("array"_n)(rows, nb::arg("dtype") = np.attr("bool_"_n)).attr("reshape"_n)(n, n);
    nb::dict report;
    report["n_circuits"] = n;
    report["equivalence_matrix"] = matrix;
    // For an empty list this is true, as NumPy's all() is over no entries.
    report["all_equivalent"] = matrix.attr("all"_n)();
    return report;
}

const char* const checker_doc =
    "Checks unitaries and circuits for equivalence up to a global phase within `tolerance`, which is read\n"
    "again at every check.";
const char* const check_unitary_doc =
    "Report on two unitaries: equivalent, distance, global_phase (phi with U2 = e^{i phi} U1, when\n"
    "equivalent) and matrix_norm_diff (the Frobenius norm of U1 - U2).";
const char* const check_circuit_doc =
    "Report on two circuits: equivalent, details and, for equal qubit counts, basis_state_tests comparing\n"
    "the images of the first (at most four) basis states.";
const char* const compare_multiple_circuits_doc =
    "Pairwise equivalence of a list of circuits: n_circuits, equivalence_matrix and all_equivalent.";

void define_checker(nb::module_& m) {
    const nb::object array = ndarray(m), circuit = m.attr("UnifiedCircuit"_n), report = report_type(m);
    pyglue::class_builder cls(m, "EquivalenceChecker");
    cls.doc(checker_doc)
        .def("__init__", {"self", {"tolerance", default_tolerance()}}, checker_init)
        .def("check_unitary", {"self", "U1", "U2"}, checker_check_unitary, check_unitary_doc)
        .def("check_circuit", {"self", "circuit1", "circuit2"}, checker_check_circuit, check_circuit_doc)
        .def("compare_multiple_circuits", {"self", "circuits"}, checker_compare_multiple_circuits,
             compare_multiple_circuits_doc);
    // The class has to be finished before its methods can be fetched from it and annotated below.
    nb::object checker = cls.finish();
    pyglue::annotate(checker.attr("__init__"_n), {{"tolerance", pyglue::builtin(&PyFloat_Type)}});
    pyglue::annotate(checker.attr("check_unitary"_n), {{"U1", array}, {"U2", array}, {"return", report}});
    pyglue::annotate(checker.attr("check_circuit"_n),
                     {{"circuit1", circuit}, {"circuit2", circuit}, {"return", report}});
    pyglue::annotate(checker.attr("compare_multiple_circuits"_n),
                     {{"circuits", pyglue::builtin(&PyList_Type)}, {"return", report}});
}

}  // namespace

NB_MODULE(equivalence, m) {
    m.doc() = "Circuit and operator equivalence checking.";
    m.attr("np"_n) = pyglue::import("numpy");
    // These imports come before the define_ calls because the annotations are built from
    // attributes of m; a missing name would make loading the module fail.
    pyglue::import_names(m, "typing", {"Dict", "Tuple", "Optional", "Any"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    define_circuit_unitaries(m);
    define_equivalence_functions(m);
    define_checker(m);
}
