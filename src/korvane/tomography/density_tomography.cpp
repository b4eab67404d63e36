// korvane.tomography.density_tomography: n-qubit density matrices from per-basis outcome probabilities.
//
// Invariants:
// - Data are read at every reconstruction from the instance's `measurements` dictionary, whose values are
//   the caller's own objects (never copied when added; a sized value under a counted key with fewer than
//   2^n entries is refused there). A key counts when it is an n-letter
//   word over Z, X and Y; its value holds the probabilities of the 2^n outcomes, indexed by the outcome bit
//   string with qubit 0 the most significant bit and bit 0 standing for eigenvalue +1. Other keys are kept
//   and never read.
// - Linear inversion: <P> for each Pauli string P is the mean, over the measured words agreeing with P on
//   its non-identity qubits, of the parity of those qubits' outcomes; <I...I> is 1, and a string no word
//   measures counts 0. rho = 2^-n sum_P <P> P. For one qubit this is (I + xX + yY + zZ)/2 with x = p0 - p1
//   of basis X and so on, a missing basis counting (0.5, 0.5). Nothing is normalised or projected.
// - "mle" is the unit-trace positive semidefinite matrix closest in Frobenius norm to the linear estimate
//   (an eigenvalue projection, deterministic, no optimiser).
// - Reconstructions are complex 2^n x 2^n arrays, allocated through NumPy before any work, so an oversize
//   request raises there. A negative qubit count raises TypeError wherever 2^n or 3^n sizes something.
// - reconstruct, fidelity and __init__ reach the other methods by attribute lookup on the instance.
// - generate_measurement_bases never lists more than 27 words, so for n >= 4 it is not a complete set.
#include "korvane/tomography/pauli_strings.hpp"
#include "native/linalg.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"
#include "imports.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::tomography::imports;
using korvane::tomography::cplx;
using korvane::tomography::pauli;
using korvane::tomography::state_matrix;

namespace {

pyglue::module_ref this_module;

int64_t qubits_of(nb::handle self) { return korvane::tomography::qubit_count(self.attr("n_qubits"_n)); }

// ------------------------------------------------------------------ measurement bases

const char letters[3] = {'Z', 'X', 'Y'};

nb::list default_bases(nb::handle self) {
    const int64_t n = qubits_of(self);
    nb::list out;
    for (int64_t q = 0; q < n; ++q)
        for (char c : letters) out.append(nb::str(&c, 1));
    return out;
}

nb::list generate_measurement_bases(nb::handle n_qubits) {
    const int64_t n = korvane::tomography::qubit_count(n_qubits);
    // min(3^n, 27) words, without forming 3^n.
    const int64_t count = n >= 3 ? 27 : n == 2 ? 9 : n == 1 ? 3 : 1;
    nb::list out;
    std::string word(size_t(n), 'Z');
    for (int64_t i = 0; i < count; ++i) {
        int64_t rest = i;
        for (int64_t q = n - 1; q >= 0 && q >= n - 3; --q, rest /= 3) word[size_t(q)] = letters[rest % 3];
        out.append(nb::str(word.data(), word.size()));
    }
    return out;
}

// ------------------------------------------------------------------ StateTomoGraphy

void init(nb::handle self, nb::int_ n_qubits, std::optional<nb::list> measurement_bases) {
    self.attr("n_qubits"_n) = n_qubits;
    if (measurement_bases && nb::len(*measurement_bases) > 0)
        self.attr("measurement_bases"_n) = *measurement_bases;
    else
        self.attr("measurement_bases"_n) = self.attr("_default_bases"_n)();
    self.attr("measurements"_n) = nb::dict();
}

nb::object reconstruct(nb::handle self, std::string method) {
    if (method == "linear") return self.attr("_linear_inversion"_n)();
    if (method == "mle") return self.attr("_maximum_likelihood"_n)();
    pyglue::raise(PyExc_ValueError, "Unknown method: " + method);
}

/// The letters of `key` as Pauli digits (X 1, Y 2, Z 3), or nothing when it is not an n-letter word.
std::optional<std::vector<unsigned>> word_digits(nb::handle key, int64_t n) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    const std::string_view text = pyglue::utf8(key);
    if (int64_t(text.size()) != n) return std::nullopt;
    std::vector<unsigned> digits(static_cast<size_t>(n));
    for (int64_t q = 0; q < n; ++q) {
        switch (text[q]) {
            case 'X':
                digits[size_t(q)] = 1;
                break;
            case 'Y':
                digits[size_t(q)] = 2;
                break;
            case 'Z':
                digits[size_t(q)] = 3;
                break;
            default:
                return std::nullopt;
        }
    }
    return digits;
}

/// ValueError for probabilities of a counted basis word that hold fewer than its 2^n outcomes, which the
/// reconstruction reads; objects without a length are read (and refused) there.
void check_outcomes(nb::handle self, nb::handle basis, nb::handle probabilities) {
    const int64_t n = pyglue::to_saturated_int(self.attr("n_qubits"_n), "n_qubits");
    if (!word_digits(basis, n) || !nb::hasattr(probabilities, "__len__")) return;
    const size_t given = nb::len(probabilities);
    if (n < 63 && given >= (uint64_t(1) << n)) return;
    const std::string needed = n < 63 ? std::to_string(uint64_t(1) << n) + " " : "";
    pyglue::raise(PyExc_ValueError, "probabilities for basis " + pyglue::repr(basis) + " must hold " + needed +
                                        "outcome probabilities (2**" + std::to_string(n) + "), got " +
                                        std::to_string(given));
}

void add_measurement(nb::handle self, nb::str basis, nb::handle probabilities) {
    check_outcomes(self, basis, probabilities);
    nb::object measurements = self.attr("measurements"_n);
    measurements[basis] = probabilities;
}

/// Elements 0 .. count-1 of `value` as floats: a float64 vector directly, anything else element by element,
/// so a short sequence raises its own IndexError and an element without a float conversion its TypeError.
std::vector<double> read_probabilities(nb::handle value, uint64_t count) {
    std::vector<double> p(count);
    nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> v;
    if (nb::try_cast(value, v, false) && v.shape(0) >= count) {
        for (uint64_t k = 0; k < count; ++k) p[k] = v.data()[int64_t(k) * v.stride(0)];
        return p;
    }
    for (uint64_t k = 0; k < count; ++k) {
        nb::object item = pyglue::item(value, Py_ssize_t(k));
        p[k] = pyglue::to_float(item);
    }
    return p;
}

/// Linear inversion of the measurements of `self` into `rho` (dim x dim, zero on entry).
void invert(nb::handle self, int n, uint64_t dim, cplx* rho) {
    const uint64_t strings = dim * dim;
    std::vector<double> sums(strings, 0.0);
    std::vector<uint64_t> counts(strings, 0);
    nb::list items = nb::borrow<nb::dict>(self.attr("measurements"_n)).items();
    std::vector<double> parity(dim);
    for (nb::handle item : items) {
        const std::optional<std::vector<unsigned>> digits = word_digits(nb::handle(PyTuple_GET_ITEM(item.ptr(), 0)), n);
        if (!digits) continue;
        const std::vector<double> p = read_probabilities(PyTuple_GET_ITEM(item.ptr(), 1), dim);
        // parity[s] = sum_o p(o) (-1)^popcount(o & s): a Walsh-Hadamard transform of the probabilities.
        std::copy(p.begin(), p.end(), parity.begin());
        for (uint64_t half = 1; half < dim; half <<= 1)
            for (uint64_t base = 0; base < dim; base += 2 * half)
                for (uint64_t k = base; k < base + half; ++k) {
                    const double a = parity[k], b = parity[k + half];
                    parity[k] = a + b, parity[k + half] = a - b;
                }
        // Subset s of the measured qubits stands for the string with the word's letter where s has a bit.
        for (uint64_t s = 1; s < dim; ++s) {
            uint64_t index = 0;
            for (int q = 0; q < n; ++q)
                if (s >> (n - 1 - q) & 1) index |= uint64_t((*digits)[size_t(q)]) << (2 * (n - 1 - q));
            sums[index] += parity[s];
            ++counts[index];
        }
    }
    for (uint64_t r = 0; r < dim; ++r) rho[r * dim + r] = 1.0;
    for (uint64_t index = 1; index < strings; ++index) {
        if (counts[index] == 0) continue;
        const double expectation = sums[index] / double(counts[index]);
        const pauli P = pauli::of_index(index, n);
        for (uint64_t r = 0; r < dim; ++r) rho[r * dim + (r ^ P.flip)] += expectation * P.entry(r);
    }
    const double scale = 1.0 / double(dim);
    for (uint64_t k = 0; k < strings; ++k) rho[k] *= scale;
}

nb::object linear_inversion_method(nb::handle self) {
    const int64_t n = qubits_of(self);
    const uint64_t dim = korvane::tomography::size_power(2, n);
    cplx* rho = nullptr;
    nb::object out = pyglue::new_complex_array({dim, dim}, rho);
    invert(self, int(n), dim, rho);
    return out;
}

/// The unit-trace positive semidefinite matrix nearest to the Hermitian part of `estimate`: eigenvalues
/// sorted descending, the smallest set to zero while mu_i + a/i < 0 (a collecting the removed values, i the
/// number not yet removed), the rest shifted by a/i.
void project(const pyglue::complex_array& estimate, uint64_t dim, cplx* out) {
    native::aligned_array<cplx> hermitian(dim * dim);
    const std::span<const cplx> e = estimate.data();
    for (uint64_t r = 0; r < dim; ++r)
        for (uint64_t c = 0; c < dim; ++c) hermitian[r * dim + c] = (e[r * dim + c] + std::conj(e[c * dim + r])) * 0.5;
    native::hermitian_eigensystem es = native::hermitian_eigen(hermitian.span(), dim);
    std::vector<double>& mu = es.values;  // ascending: mu[0] is the smallest
    size_t kept = mu.size();
    double removed = 0.0;
    size_t k = 0;
    while (kept > 0 && mu[k] + removed / double(kept) < 0.0) removed += mu[k], mu[k] = 0.0, ++k, --kept;
    for (size_t j = k; j < mu.size(); ++j) mu[j] += removed / double(kept);
    const native::aligned_array<cplx> rho = native::rebuild(es, mu);
    std::copy(rho.data(), rho.data() + dim * dim, out);
}

nb::object maximum_likelihood_method(nb::handle self) {
    const int64_t n = qubits_of(self);
    const uint64_t dim = korvane::tomography::size_power(2, n);
    cplx* rho = nullptr;
    nb::object out = pyglue::new_complex_array({dim, dim}, rho);
    const pyglue::complex_array estimate = state_matrix(self.attr("_linear_inversion"_n)(), dim, "the linear estimate");
    project(estimate, dim, rho);
    return out;
}

nb::object matrix_sqrt(nb::handle, nb::handle matrix) {
    const pyglue::complex_array a = pyglue::square_complex_matrix(matrix);
    const size_t n = a.shape(0);
    native::hermitian_eigensystem es;
    {
        nb::gil_scoped_release unlocked;
        es = native::hermitian_eigen(a.data(), n);
    }
    std::vector<double> roots(n);
    for (size_t k = 0; k < n; ++k) roots[k] = std::sqrt(std::max(es.values[k], 0.0));
    return pyglue::numpy_array(native::rebuild(es, roots), {n, n});
}

double fidelity(nb::handle self, nb::handle target_state) {
    nb::object rho = self.attr("reconstruct"_n)();
    nb::object root = self.attr("_matrix_sqrt"_n)(rho);
    nb::object product = imports::np_matmul(imports::np_matmul(root, target_state), root);
    const double t = pyglue::to_float(imports::np_real(imports::np_trace(self.attr("_matrix_sqrt"_n)(product))));
    const double f = t * t;
    return f < 0.0 ? 0.0 : f > 1.0 ? 1.0 : f;
}

const char* const class_doc =
    "Rebuilds an n-qubit density matrix from outcome probabilities per measurement basis.\n\n"
    "measurements maps a basis word (one letter Z, X or Y per qubit, qubit 0 first) to the probabilities\n"
    "of its 2^n outcomes, indexed with qubit 0 as the most significant bit, bit 0 meaning eigenvalue +1.\n"
    "The values are held as given. measurement_bases is informational: the caller's list when non-empty,\n"
    "else _default_bases() (3 one-letter entries per qubit).";
const char* const reconstruct_doc =
    "The density matrix from the measurements: method 'linear' (linear inversion over Pauli strings) or\n"
    "'mle' (the nearest unit-trace positive semidefinite matrix to the linear estimate). The names are\n"
    "exact and case-sensitive; any other raises ValueError 'Unknown method: <method>'.";
const char* const linear_doc =
    "Linear inversion: rho = 2^-n sum_P <P> P over the Pauli strings P, <P> the mean over the measured words\n"
    "compatible with P of the outcome parity on P's qubits (0 when none is, 1 for the identity). Complex\n"
    "2^n x 2^n, trace 1, not projected: inconsistent data can give negative eigenvalues.";
const char* const mle_doc =
    "The unit-trace positive semidefinite matrix nearest (Frobenius norm) to _linear_inversion(), by an\n"
    "eigenvalue projection; exact data give the true state back.";
const char* const fidelity_doc = "(Re tr sqrt(S target S))^2 clipped to [0, 1], with S = _matrix_sqrt(reconstruct()).";
const char* const matrix_sqrt_doc =
    "V diag(sqrt(max(lambda, 0))) V^dagger from the Hermitian eigen-decomposition of the lower triangle.";

void define_state_tomography(nb::module_& m) {
    pyglue::class_builder(m, "StateTomoGraphy")
        .doc(class_doc)
        .def("__init__", {"self", "n_qubits", {"measurement_bases", nb::none()}}, init)
        .def("_default_bases", {"self"}, default_bases, "'Z', 'X', 'Y' for each qubit: 3 n one-letter entries.")
        .def("add_measurement", {"self", "basis", "probabilities"}, add_measurement,
             "Stores probabilities (held as given) under basis, replacing an earlier entry. For an n-letter word\n"
             "over Z, X and Y (a basis the reconstruction reads) a sized value holding fewer than 2^n outcome\n"
             "probabilities is refused (ValueError).")
        .def("reconstruct", {"self", {"method", nb::str("linear")}}, reconstruct, reconstruct_doc)
        .def("_linear_inversion", {"self"}, linear_inversion_method, linear_doc)
        .def("_maximum_likelihood", {"self"}, maximum_likelihood_method, mle_doc)
        .def("fidelity", {"self", "target_state"}, fidelity, fidelity_doc)
        .def("_matrix_sqrt", {"self", "matrix"}, matrix_sqrt, matrix_sqrt_doc)
        .finish();
}

// ------------------------------------------------------------------ module functions

nb::object reconstruct_with(nb::dict measurements, nb::handle n_qubits, nb::str method) {
    nb::object tomography = this_module.attr("StateTomoGraphy"_n)(n_qubits);
    nb::object add = tomography.attr("add_measurement"_n);
    for (nb::handle item : measurements.items())
        add(nb::handle(PyTuple_GET_ITEM(item.ptr(), 0)), nb::handle(PyTuple_GET_ITEM(item.ptr(), 1)));
    return tomography.attr("reconstruct"_n)(method);
}

const char* const bases_doc =
    "Pauli basis words for n_qubits qubits: index i written in base 3 (Z, X, Y), most significant letter\n"
    "first, for i below min(3^n, 27). At most 27 words: for n >= 4 the list is not complete (each word\n"
    "starts with n - 3 letters Z), and full tomography needs all 3^n words. n = 0 gives [''].";

void define_functions(nb::module_& m) {
    pyglue::def(m, "generate_measurement_bases", {"n_qubits"}, generate_measurement_bases, bases_doc);
    pyglue::def(
        m, "linear_inversion", {"measurements", "n_qubits"},
        [](nb::dict measurements, nb::int_ n) { return reconstruct_with(measurements, n, nb::str("linear")); },
        "reconstruct('linear') of a new StateTomoGraphy(n_qubits) given each measurement in order.");
    pyglue::def(
        m, "maximum_likelihood_estimation", {"measurements", "n_qubits"},
        [](nb::dict measurements, nb::int_ n) { return reconstruct_with(measurements, n, nb::str("mle")); },
        "reconstruct('mle') of a new StateTomoGraphy(n_qubits) given each measurement in order.");
    pyglue::def(
        m, "reconstruct_state", {"measurements", "n_qubits", {"method", nb::str("linear")}},
        [](nb::dict measurements, nb::int_ n, nb::str method) { return reconstruct_with(measurements, n, method); },
        "reconstruct(method) of a new StateTomoGraphy(n_qubits) given each measurement in order.");
}

}  // namespace

NB_MODULE(density_tomography, m) {
    m.doc() = "Quantum state tomography: density matrices from measured outcome probabilities.";
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "scipy.optimize", {"minimize"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    define_state_tomography(m);
    define_functions(m);
}
