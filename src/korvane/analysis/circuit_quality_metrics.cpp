// korvane.analysis.circuit_quality_metrics: structure scores of circuits, gradient signal-to-noise and the
// exact entanglement entropy of small states.
//
// Invariants:
// - Circuits and gates are read only through fixed member names (n_qubits/num_qubits, depth, gates;
//   num_qubits, qubits), each probed in a fixed order; nothing is simulated.
// - The heuristic and the entangling count reach the helpers through attribute lookup on self.
// - Entanglement entropy: qubit q is bit q of the basis index counted from the least significant end. The
//   reduced density matrix is summed from products psi[r] * conj(psi[c]) formed on the fly, in the order a
//   full outer product would be traced, so memory stays O(2^n); the six-qubit cap of the entry point is
//   tested before anything is allocated.
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "model/gradient_snr.hpp"
#include "imports.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::analysis::imports;

namespace {

// Scores a circuit from its attributes, a gradient history by signal-to-noise, and a small state
// by entanglement entropy. The structure helpers probe duck-typed objects, and the heuristic
// merges depth, entangling count and qubit count into one number. For entropy, the public method
// derives the qubit count from the vector length and passes it to the exact routine, which checks
// the kept qubits, traces out the rest, and sums over the eigenvalues of the small matrix left.
// The trace is a template over an entry accessor, so a state vector and a full density matrix
// share one loop. The metric methods store nothing on the instance; the module reference has to be
// bound before the combined function runs.
pyglue::logger logger("korvane.analysis.circuit_quality_metrics");
pyglue::module_ref this_module;

// ------------------------------------------------------------------ structure metrics

void metrics_init(nb::handle) { logger.info("Initialized CircuitQualityMetrics"); }

// An int unchanged, None passed through, another number truncated; anything else is a TypeError.
nb::object integer_result(nb::handle value, const char* what) {
    // A bool is a Python int subclass, so True and False also pass through here unconverted.
    if (value.is_none() || PyLong_Check(value.ptr())) return nb::borrow(value);
    return pyglue::to_int_object(value, what);
}

// The first attribute found decides, even when it holds None: num_qubits is then not tried and the
// caller receives None. The final 0 makes the heuristic drop its entanglement term.
nb::object get_n_qubits(nb::handle, nb::handle circuit) {
    if (nb::object v = pyglue::find_attr(circuit, "n_qubits"_n); v.is_valid()) return integer_result(v, "n_qubits");
    if (nb::object v = pyglue::find_attr(circuit, "num_qubits"_n); v.is_valid()) return integer_result(v, "num_qubits");
    return nb::int_(0);
}

nb::object get_circuit_depth(nb::handle, nb::handle circuit) {
    // depth may be a plain value or a method, so a callable is called without arguments before
    // conversion. An exception raised by that call propagates; it does not fall back to the gate
    // count.
    if (nb::object v = pyglue::find_attr(circuit, "depth"_n); v.is_valid())
        return integer_result(PyCallable_Check(v.ptr()) ? v() : v, "depth");
    if (nb::object g = pyglue::find_attr(circuit, "gates"_n); g.is_valid()) return nb::int_(nb::len(g));
    return nb::int_(0);
}

// Decides by the first source available: a num_qubits attribute, then the length of qubits, then
// the shape of a list or tuple. Gates on three or more qubits count as well, since each test is a
// lower bound.
bool is_two_qubit_gate(nb::handle, nb::handle gate) {
    if (nb::object n = pyglue::find_attr(gate, "num_qubits"_n); n.is_valid()) return !pyglue::less(n, nb::int_(2));
    if (nb::object q = pyglue::find_attr(gate, "qubits"_n); q.is_valid()) return nb::len(q) > 1;
    // A sequence gate is read as (name, qubits, ...): ("CNOT", [0, 1]) gives true and ("RX", [0])
    // false. A flat ("CNOT", 0, 1) gives false too, because its second item is not a list or
    // tuple.
    if ((PyList_Check(gate.ptr()) || PyTuple_Check(gate.ptr())) && nb::len(gate) > 1) {
        nb::object second = pyglue::item(gate, 1);
        return (PyList_Check(second.ptr()) || PyTuple_Check(second.ptr())) && nb::len(second) > 1;
    }
    return false;
}

// A circuit without a gates attribute counts as 0, while a gates value that cannot be iterated
// raises.
nb::int_ count_entangling_gates(nb::handle self, nb::handle circuit) {
    nb::object gates = pyglue::find_attr(circuit, "gates"_n);
    if (!gates.is_valid()) return nb::int_(0);
    // The rule is looked up once on self before the loop, so a subclass override applies to the
    // whole count and its result is judged by Python truthiness.
    nb::object rule = self.attr("_is_two_qubit_gate"_n);
    size_t count = 0;
    for (nb::handle gate : gates)
        if (pyglue::to_bool(rule(gate))) ++count;
    return nb::int_(count);
}

// min(1.0, value): value when it is below 1.0, else 1.0.
nb::object capped(nb::object value) {
    // The test is a strict less-than, so a NaN, which compares false, comes back as 1.0 and cannot
    // spread into the score.
    nb::object one = nb::float_(1.0);
    return pyglue::less(value, one) ? value : one;
}

// Averages two scores, each capped at 1, so a deep circuit cannot outweigh missing entanglement.
// Depth 20 with 2 qubits and 3 entangling gates gives min(1, 2.0) = 1 and 3 / 6 = 0.5, hence 0.75.
double expressibility_heuristic(nb::handle self, nb::handle circuit) {
    nb::object n_qubits = self.attr("_get_n_qubits"_n)(circuit);
    nb::object depth = self.attr("_get_circuit_depth"_n)(circuit);
    nb::object n_entangling = self.attr("_count_entangling_gates"_n)(circuit);
    nb::object depth_score = capped(pyglue::true_divide(depth, nb::int_(10)));
    nb::object entanglement_score = nb::float_(0.0);
    // Without this guard a circuit reporting 0 qubits would divide by zero; instead its
    // entanglement score stays 0.0 and the depth score alone contributes, at half weight.
    if (pyglue::greater(n_qubits, nb::int_(0)))
        entanglement_score = capped(pyglue::true_divide(n_entangling, pyglue::multiply(n_qubits, nb::int_(3))));
    double expressibility =
        pyglue::to_float(pyglue::true_divide(pyglue::add(depth_score, entanglement_score), nb::int_(2)));
    // The level is tested first so that the message, with its str() calls on Python objects, is
    // not built when debug output is off.
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Expressibility (heuristic): " + pyglue::format_float(expressibility, ".3f") +
                     " (depth=" + pyglue::str(depth) + ", entangling=" + pyglue::str(n_entangling) +
                     ", qubits=" + pyglue::str(n_qubits) + ")");
    return expressibility;
}

nb::object compute_expressibility(nb::handle self, nb::handle circuit, nb::str method) {
    // Dispatch goes through self, so a subclass can replace the heuristic and keep this entry
    // point. The name must match exactly, including case.
    if (method.equal(nb::str("heuristic"))) return self.attr("_compute_expressibility_heuristic"_n)(circuit);
    if (method.equal(nb::str("sampling")))
        pyglue::raise(PyExc_NotImplementedError, "Sampling-based expressibility will be implemented in v4.2");
    pyglue::raise(PyExc_ValueError, "Unknown method: " + pyglue::str(method));
}

double compute_gradient_snr(nb::handle, nb::list history, nb::int_ window_size) {
    if (nb::len(history) < 2) return 0.0;
    // Negating the size selects the newest entries: with 25 gradients and a window of 10, entries
    // 15 to 24 remain. A history shorter than the window is used whole, and so is one with a
    // window of 0, since -0 slices from the start.
    nb::object window = pyglue::slice(history, pyglue::negative(window_size), nb::none());
    return model::gradient_snr(window);
}

// ------------------------------------------------------------------ entanglement entropy

// `number` with `bit` inserted at `position` (bits at and above it move up by one); position < 64.
inline uint64_t insert_bit(uint64_t number, unsigned position, uint64_t bit) {
    // The mask covers the bits below position, which stay put. Inserting 1 at position 1 of 5
    // (binary 101): the upper part 10 moves to 1000, the new bit adds 10, the low bit adds 1,
    // giving 1011 = 11.
    uint64_t mask = (uint64_t(1) << position) - 1;
    return ((number >> position) << (position + 1)) | (bit << position) | (number & mask);
}

// Python's _insert_bit on ints of any size: a negative position raises ValueError "negative shift count".
nb::object insert_bit_py(nb::handle, nb::int_ number, nb::int_ position, nb::int_ bit, nb::int_) {
    nb::object one = nb::int_(1);
    // This shift comes first, so a negative position raises here before the other shifts are
    // tried.
    nb::object mask = pyglue::subtract(one << position, one);
    nb::object lower = number & mask;
    nb::object upper = (number >> position) << pyglue::add(position, one);
    nb::object placed = bit << position;
    return (upper | placed) | lower;
}

// The kept qubits as indices, checked: at most two, no repeats, each within [0, n).
std::vector<unsigned> kept_qubits(nb::handle keep, int64_t n_qubits, const char* what) {
    // The checks run in a fixed order: count, integer conversion, duplicates, range. So [7, 7] on
    // 3 qubits reports duplicates, not an index out of range. An empty list is accepted, and the
    // caller's order is preserved because it sets the bit order of the reduced matrix.
    nb::list list = nb::borrow<nb::list>(keep);
    if (nb::len(list) > 2)
        pyglue::raise(PyExc_NotImplementedError,
                      "Partial trace for large subsystems not yet optimized. Coming in v4.2.");
    std::vector<int64_t> raw;
    for (nb::handle q : list) raw.push_back(pyglue::to_index(q.ptr()));
    if (raw.size() == 2 && raw[0] == raw[1])
        pyglue::raise(PyExc_ValueError, std::string(what) + " contains duplicates: " + pyglue::repr(list));
    std::vector<unsigned> out;
    for (int64_t q : raw) {
        // Negative indices are refused, not wrapped from the end as in Python, which also makes
        // the cast to unsigned below lossless.
        if (q < 0 || q >= n_qubits)
            pyglue::raise(PyExc_IndexError,
                          "qubit " + std::to_string(q) + " out of range for " + std::to_string(n_qubits) + " qubits");
        out.push_back(static_cast<unsigned>(q));
    }
    return out;
}

// The reduced density matrix of the kept qubits (row-major, 2^k x 2^k) from entry(r, c) of the full one.
// One kept qubit: i, j, then the environment in increasing order, each pair's two indices made by
// insert_bit. Otherwise the general trace: kept qubit t carries bit t of the reduced index, the others the
// bits of the environment index in increasing qubit order.
template <class Entry>
std::vector<native::cplx> reduced_density(const std::vector<unsigned>& keep, unsigned n_qubits, Entry entry) {
    // Needs at most two distinct kept qubits, each below n_qubits, as kept_qubits guarantees;
    // otherwise the subtraction could wrap or the lookups of keep[0] and keep[1] run past the end.
    // The entry function must accept indices up to 2^n_qubits - 1.
    const size_t k = keep.size(), dim = size_t(1) << k, dim_env = size_t(1) << (n_qubits - k);
    std::vector<native::cplx> rho(dim * dim);
    if (k == 1) {
        const unsigned q = keep[0];
        for (uint64_t i = 0; i < 2; ++i)
            for (uint64_t j = 0; j < 2; ++j) {
                native::cplx acc = rho[i * 2 + j];
                // Both indices share the same environment bits, which is what makes this a trace
                // over the other qubits. For q = 0, env = 1, i = 0, j = 1 the entry read is (2,
                // 3).
                for (uint64_t env = 0; env < dim_env; ++env) acc += entry(insert_bit(env, q, i), insert_bit(env, q, j));
                rho[i * 2 + j] = acc;
            }
        return rho;
    }
    std::vector<unsigned> others;
    // Testing k == 0 first keeps keep[0] and keep[1] from being read on an empty list. One kept
    // qubit has already returned above, so otherwise both elements exist.
    for (unsigned q = 0; q < n_qubits; ++q)
        if (k == 0 || (q != keep[0] && q != keep[1])) others.push_back(q);
    // Scatters the bits of a and e to their qubit positions. With keep = {2, 0} on 3 qubits,
    // others is {1}: a = 1 sets bit 2 and e = 1 sets bit 1, so index(1, 1) = 6. Swapping the kept
    // qubits therefore permutes rows and columns.
    auto index = [&](uint64_t a, uint64_t e) {
        uint64_t idx = 0;
        for (size_t t = 0; t < k; ++t) idx |= ((a >> t) & 1) << keep[t];
        for (size_t t = 0; t < others.size(); ++t) idx |= ((e >> t) & 1) << others[t];
        return idx;
    };
    for (uint64_t a = 0; a < dim; ++a)
        for (uint64_t b = 0; b < dim; ++b) {
            native::cplx acc = 0.0;
            // Keep the environment loop innermost and ascending: floating-point addition depends
            // on order, so another order could change the last digits. With no kept qubits this
            // sums the whole diagonal into a 1 x 1 matrix.
            for (uint64_t e = 0; e < dim_env; ++e) acc += entry(index(a, e), index(b, e));
            rho[a * dim + b] = acc;
        }
    return rho;
}

void warn_general(size_t k) {
    logger.warning("Using general partial trace for " + std::to_string(k) + " qubits. May be slow.");
}

// psi[r] * conj(psi[c]) as NumPy's complex multiply forms it.
inline native::cplx outer_entry(const native::cplx* psi, uint64_t r, uint64_t c) {
    // ci already holds the negated imaginary part, so the products below are those of a plain
    // complex multiply. For r == c the real part becomes a * a + b * b, the probability of that
    // basis state.
    double a = psi[r].real(), b = psi[r].imag(), cr = psi[c].real(), ci = -psi[c].imag();
    return {a * cr - b * ci, a * ci + b * cr};
}

// Ascending eigenvalues of a Hermitian matrix read from its lower triangle, as numpy.linalg.eigvalsh.
std::vector<double> hermitian_eigenvalues(const std::vector<native::cplx>& rho, size_t dim) {
    if (dim == 1) return {rho[0].real()};
    // The closed form spares the single-qubit case a call into NumPy. With a = d = 0.5 and
    // off-diagonal magnitude 0.5, the centre and radius are both 0.5, giving 0 and 1: a pure
    // reduced state with zero entropy.
    if (dim == 2) {
        double a = rho[0].real(), d = rho[3].real(), b = std::abs(rho[2]);
        if (b == 0.0) return {std::min(a, d), std::max(a, d)};  // diagonal: exact, as LAPACK returns it
        double centre = (a + d) / 2, radius = std::hypot((a - d) / 2, b);
        return {centre - radius, centre + radius};
    }
    // Two kept qubits reach this point with a 4 x 4 matrix. It is copied into an aligned buffer
    // that is then moved into the NumPy array, so rho itself is left untouched.
    native::aligned_array<native::cplx> copy(rho.size());
    std::copy(rho.begin(), rho.end(), copy.data());
    return pyglue::floats_of(imports::linalg_eigvalsh(pyglue::numpy_array(std::move(copy), {dim, dim})));
}

// The amplitudes are not normalised here: the eigenvalues add up to the squared norm of those
// used, so the caller must pass a unit vector for the result to be an entropy in bits.
double entropy_exact(nb::handle, nb::handle state_vector, nb::list subsystem_qubits, nb::int_ n_qubits_arg) {
    pyglue::complex_array psi(state_vector);
    if (psi.ndim() != 1) pyglue::raise(PyExc_ValueError, "state_vector must be one-dimensional");
    int64_t n_qubits = pyglue::to_int(n_qubits_arg, "n_qubits");
    std::vector<unsigned> keep = kept_qubits(subsystem_qubits, n_qubits, "subsystem_qubits");
    // The range tests come before the shift because shifting by a negative or too large count is
    // undefined in C++. A vector longer than 2^n_qubits is accepted, and just its leading
    // amplitudes are read.
    if (n_qubits < 0 || n_qubits > 62 || (size_t(1) << n_qubits) > psi.size())
        pyglue::raise(PyExc_ValueError, "n_qubits " + std::to_string(n_qubits) + " needs more amplitudes than the " +
                                            std::to_string(psi.size()) + " given");
    // Zero and two kept qubits both take the general path, so both log the warning.
    if (keep.size() != 1) warn_general(keep.size());
    const native::cplx* data = psi.data().data();
    std::vector<native::cplx> rho = reduced_density(keep, static_cast<unsigned>(n_qubits),
                                                    [data](uint64_t r, uint64_t c) { return outer_entry(data, r, c); });
    std::vector<double> eigenvalues = hermitian_eigenvalues(rho, size_t(1) << keep.size());
    double sum = 0.0;
    bool any = false;
    for (double l : eigenvalues)
        if (l > 1e-12) {
            sum += l * std::log2(l);
            any = true;
        }
    // With no eigenvalue above the threshold, as for an all-zero vector, this returns a plain 0.0;
    // negating the empty sum would give -0.0.
    if (!any) return 0.0;
    double entropy = -sum;
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Entanglement entropy: " + pyglue::format_float(entropy, ".3f") +
                     " (subsystem size: " + std::to_string(nb::len(subsystem_qubits)) + ")");
    return entropy;
}

// int(log2(len(state_vector))): OverflowError for an empty vector, as int(-inf); ValueError for a length that
// is not a power of two, which no register has.
int64_t qubits_of_length(nb::handle state_vector) {
    const Py_ssize_t n = (Py_ssize_t) nb::len(state_vector);
    // n & (n - 1) clears the lowest set bit, so it is 0 for 8 and 4 for 6. What passes has a
    // whole-number logarithm, so converting it to an integer drops no fraction; length 1 gives 0
    // qubits.
    if (n > 0 && (n & (n - 1)) != 0)
        pyglue::raise(PyExc_ValueError, "state_vector has " + std::to_string(n) + " amplitudes, not a power of two");
    return pyglue::scalar<int64_t>(pyglue::int_of(std::log2(static_cast<double>(n))), "n_qubits");
}

nb::object compute_entanglement_entropy(nb::handle self, nb::handle state_vector, nb::list subsystem_qubits,
                                        nb::str method) {
    int64_t n_qubits = qubits_of_length(state_vector);
    // The size test precedes the method test, so 128 amplitudes (7 qubits) return NaN whatever the
    // method name, while 64 go on to be checked.
    if (n_qubits > 6) {
        logger.warning("System too large (" + std::to_string(n_qubits) +
                       " qubits) for exact entropy computation. Returning NaN. Approximation methods coming in v4.2.");
        return nb::float_(std::numeric_limits<double>::quiet_NaN());
    }
    if (!method.equal(nb::str("exact")))
        pyglue::raise(PyExc_NotImplementedError, "Method '" + pyglue::str(method) + "' not yet implemented");
    return self.attr("_compute_entropy_exact"_n)(state_vector, subsystem_qubits, nb::int_(n_qubits));
}

nb::object partial_trace(nb::handle, nb::handle density_matrix, nb::list keep_qubits, int64_t total_qubits) {
    std::vector<unsigned> keep = kept_qubits(keep_qubits, total_qubits, "keep_qubits");
    pyglue::complex_array rho(density_matrix);
    // The dimension count is tested first because shape(1) has no meaning for a vector, and the
    // range of total_qubits before it is used as a shift count. A larger matrix is allowed; its
    // leading 2^total_qubits block is traced.
    if (rho.ndim() != 2 || total_qubits < 0 || total_qubits > 31 || rho.shape(0) < (size_t(1) << total_qubits) ||
        rho.shape(1) < (size_t(1) << total_qubits))
        pyglue::raise(PyExc_ValueError, "density_matrix must be a square matrix of at least 2^total_qubits rows");
    if (keep.size() != 1) warn_general(keep.size());
    const native::cplx* data = rho.data().data();
    // The row stride is the matrix's real column count, not 2^total_qubits, so entries of an
    // oversized matrix are still found correctly: in a 5-column matrix, (2, 1) is element 11.
    const size_t cols = rho.shape(1);
    std::vector<native::cplx> reduced = reduced_density(
        keep, static_cast<unsigned>(total_qubits), [data, cols](uint64_t r, uint64_t c) { return data[r * cols + c]; });
    size_t dim = size_t(1) << keep.size();
    native::aligned_array<native::cplx> out(reduced.size());
    std::copy(reduced.begin(), reduced.end(), out.data());
    return pyglue::numpy_array(std::move(out), {dim, dim});
}

// The Python names registered here are also the keys of the self.attr lookups above, so renaming a
// method means changing both places.
void define_metrics(nb::module_& m) {
    pyglue::class_builder cls(m, "CircuitQualityMetrics");
    cls.doc(
           "Scores circuits by structure (qubits, depth, entangling gates, heuristic expressibility), gradient\n"
           "histories by signal-to-noise ratio, and small states by entanglement entropy.")
        .def("__init__", {"self"}, metrics_init)
        .def("compute_expressibility", {"self", "circuit", {"method", nb::str("heuristic")}}, compute_expressibility,
             "Expressibility in [0, 1]; only the \"heuristic\" method exists.")
        .def("_compute_expressibility_heuristic", {"self", "circuit"}, expressibility_heuristic,
             "(min(1, depth / 10) + min(1, entangling / (3 * qubits))) / 2.")
        .def("compute_entanglement_entropy", {"self", "state_vector", "subsystem_qubits", {"method", nb::str("exact")}},
             compute_entanglement_entropy,
             "Von Neumann entropy in bits of the kept qubits (at most two) of a state of at most six qubits;\n"
             "NaN above six. Qubit q is bit q of the basis index from the least significant end, the opposite of\n"
             "the simulator backends, whose qubit 0 is the most significant bit: reverse such a state's qubits\n"
             "first.")
        .def("_compute_entropy_exact", {"self", "state_vector", "subsystem_qubits", "n_qubits"}, entropy_exact,
             "The exact entropy of the kept qubits of the first 2^n_qubits amplitudes.")
        .def("_partial_trace", {"self", "density_matrix", "keep_qubits", "total_qubits"}, partial_trace,
             "The reduced density matrix of the kept qubits (at most two).")
        .def("_insert_bit", {"self", "number", "position", "bit", "total_bits"}, insert_bit_py,
             "`number` with `bit` inserted at `position`; total_bits plays no part.")
        .def("compute_gradient_snr", {"self", "gradient_history", {"window_size", nb::int_(10)}}, compute_gradient_snr,
             "Mean over parameters of |mean| / (std + 1e-8) over history[-window_size:]; 0.0 below 2 gradients.")
        .def("_get_n_qubits", {"self", "circuit"}, get_n_qubits, "n_qubits, else num_qubits, else 0.")
        .def("_get_circuit_depth", {"self", "circuit"}, get_circuit_depth,
             "depth (called when a method), else len(gates), else 0.")
        .def("_count_entangling_gates", {"self", "circuit"}, count_entangling_gates, "The number of multi-qubit gates.")
        .def("_is_two_qubit_gate", {"self", "gate"}, is_two_qubit_gate, "Whether a gate acts on two or more qubits.");
    cls.finish();
}

// ------------------------------------------------------------------ compute_all_quantum_metrics

nb::dict compute_all(nb::handle circuit, nb::handle state_vector, std::optional<nb::list> gradient_history) {
    // The class is looked up in the module at call time, so a replacement assigned to that module
    // attribute is used. Errors from the structure metrics below propagate to the caller.
    nb::object calc = this_module.attr("CircuitQualityMetrics"_n)();
    nb::dict result;
    result["expressibility"] = calc.attr("compute_expressibility"_n)(circuit);
    result["circuit_depth"] = calc.attr("_get_circuit_depth"_n)(circuit);
    result["entangling_gates"] = calc.attr("_count_entangling_gates"_n)(circuit);
    result["n_qubits"] = calc.attr("_get_n_qubits"_n)(circuit);
    nb::object entropy = nb::none();
    // Checking the size here leaves the entropy as None above six qubits, where calling the method
    // would log a warning and return NaN. This check sits outside the try, so an empty vector or a
    // length that is not a power of two raises to the caller.
    if (!state_vector.is_none() && qubits_of_length(state_vector) <= 6) {
        try {
            nb::list subsystem;
            subsystem.append(nb::int_(0));
            nb::object method = calc.attr("compute_entanglement_entropy"_n);
            nb::dict kwargs;
            // Passed by keyword, so an override of the entropy method has to keep this parameter
            // name.
            kwargs["subsystem_qubits"_n] = subsystem;
            nb::object args = nb::make_tuple(state_vector);
            entropy = method(*args, **kwargs);
        } catch (nb::python_error& e) {
            // Ordinary errors turn into a warning and a None entropy, so the other metrics
            // survive: a one-amplitude vector has no qubit 0 and ends here. KeyboardInterrupt and
            // SystemExit do not derive from Exception and are rethrown.
            if (!e.matches(PyExc_Exception)) throw;
            logger.warning("Could not compute entanglement entropy: " + pyglue::str(e.value()));
            entropy = nb::none();
        }
    }
    result["entanglement_entropy"] = entropy;
    // A missing or empty history gives None, meaning not measured, whereas a history of one
    // gradient reaches the method and gives 0.0.
    result["gradient_snr"] = gradient_history && nb::len(*gradient_history) > 0
                                 ? nb::object(calc.attr("compute_gradient_snr"_n)(*gradient_history))
                                 : nb::none();
    return result;
}

void define_compute_all(nb::module_& m) {
    pyglue::def(m, "compute_all_quantum_metrics",
                {"circuit", {"state_vector", nb::none()}, {"gradient_history", nb::none()}}, compute_all,
                "Every metric of a circuit, its state vector (entropy of qubit 0) and a gradient history.");
}

}  // namespace

NB_MODULE(circuit_quality_metrics, m) {
    m.doc() = "Circuit quality metrics: structure scores, gradient signal-to-noise and entanglement entropy.";
    // Has to run before compute_all is first called, since that function finds the metrics class
    // through this reference.
    this_module.bind(m);
    m.attr("logger"_n) = logger.object();
    define_metrics(m);
    define_compute_all(m);
}
