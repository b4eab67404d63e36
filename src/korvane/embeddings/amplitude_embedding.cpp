// korvane.embeddings.amplitude_embedding: a data vector of N entries prepared as the amplitudes of a state on
// ceil(log2 N) qubits, qubit 0 the most significant bit of the amplitude index.
//
// Invariants:
// - encode normalises with NumPy (optionally), pads with zeros to the next power of two, creates the circuit
//   and calls _recursive_state_preparation through the instance.
// - The preparation splits the vector into halves level by level, as a recursion would, and applies each
//   level as one uniformly controlled rotation: RY by 2*atan2(|second half|, |first half|) for every branch,
//   level 0 first; then the phases as uniformly controlled RZ, the last level first. Real vectors need no
//   phases: the last level's RY angles take the signed pair. A uniformly controlled rotation on c controls
//   is 2^c rotations and 2^c CNOTs (Gray-code order); one whose angles are all at most 1e-10 in magnitude is
//   left out whole. The remaining mean phase is global and needs no gate.
// - Presence tests are strict against 1e-10: a vector whose halves' norms sum to at most 1e-10 gives no gates.
//   On one qubit the gate list is RY then, when the phase difference exceeds 1e-10, RZ.
// - Angles are computed once in C++; every gate goes through the circuit's add_gate.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include "pyglue/arrays.hpp"
#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"

#include "native/gates.hpp"

#include <nanobind/stl/complex.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using model::circuit_writer;
using model::new_circuit;
using native::gate_kind;

constexpr double epsilon = 1e-10;
constexpr double negligible = 1e-15;  // a rotation inside a uniformly controlled one below this is the identity

pyglue::kept<> unified_circuit;  // korvane.core.UnifiedCircuit
pyglue::kept<> norm_fn, pad_fn;  // numpy.linalg.norm, numpy.pad
pyglue::module_ref this_module;  // AmplitudeEncoding is read here at call time

// ------------------------------------------------------ uniformly controlled rotations

/// Appends R(alpha_j) on `target` conditioned on the controls holding j (controls most significant first),
/// as 2^c plain rotations and CNOTs: theta = M alpha / 2^c with M_ij = (-1)^popcount(j & g_i), g_i the Gray
/// code of i, each rotation followed by a CNOT from the control of the bit in which g_i and g_(i+1) differ.
void uniformly_controlled(circuit_writer& w, gate_kind k, std::vector<double> alpha,
                          std::span<const nb::handle> controls, nb::handle target) {
    bool present = false;
    for (double a : alpha) present = present || std::abs(a) > epsilon;
    if (!present) return;
    const size_t c = controls.size(), count = alpha.size();
    if (c == 0) {
        w.rotation(k, target, alpha[0]);
        return;
    }
    // Walsh-Hadamard transform in place: alpha[x] becomes sum_j (-1)^popcount(j & x) alpha_j.
    for (size_t h = 1; h < count; h <<= 1)
        for (size_t i = 0; i < count; i += 2 * h)
            for (size_t j = i; j < i + h; ++j) {
                const double a = alpha[j], b = alpha[j + h];
                alpha[j] = a + b;
                alpha[j + h] = a - b;
            }
    const double scale = 1.0 / double(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t g = i ^ (i >> 1), next = ((i + 1) % count) ^ (((i + 1) % count) >> 1);
        const double theta = alpha[g] * scale;
        if (std::abs(theta) > negligible) w.rotation(k, target, theta);
        const int p = std::countr_zero(g ^ next);
        w.pair(gate_kind::cnot, controls[c - 1 - size_t(p)], target);
    }
}

/// One qubit, as the recursion's leaf: RY(theta), then RZ(beta - alpha) when the phases differ.
void prepare_one(circuit_writer& w, std::complex<double> a0, std::complex<double> a1, nb::handle q) {
    const double m0 = std::abs(a0), m1 = std::abs(a1);
    if (!(m0 > epsilon || m1 > epsilon)) return;
    const double alpha = std::arg(a0), beta = std::arg(a1);
    const double theta = m0 > epsilon ? 2.0 * std::atan2(m1, m0) : M_PI;
    w.rotation(gate_kind::ry, q, theta);
    if (std::abs(beta - alpha) > epsilon) w.rotation(gate_kind::rz, q, beta - alpha);
}

/// Two or more qubits: magnitudes level by level from qubit 0, then phases from the last qubit.
void prepare_many(circuit_writer& w, std::span<const std::complex<double>> a, std::span<const nb::handle> qubits) {
    const size_t k = qubits.size();
    // norms[l][b]: the norm of block b of level l (2^l blocks of 2^(k-l) entries); norms[k] the moduli.
    std::vector<std::vector<double>> norms(k + 1);
    norms[k].resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) norms[k][i] = std::abs(a[i]);
    for (size_t l = k; l-- > 0;) {
        const std::vector<double>& below = norms[l + 1];
        norms[l].resize(below.size() / 2);
        for (size_t b = 0; b < norms[l].size(); ++b) norms[l][b] = std::hypot(below[2 * b], below[2 * b + 1]);
    }
    if (!(norms[1][0] + norms[1][1] > epsilon)) return;

    // Real amplitudes take their signs from the last level's RY (atan2 of the signed pair), so no phase
    // rotations are needed.
    bool real = true;
    for (std::complex<double> v : a) real = real && v.imag() == 0.0;
    for (size_t l = 0; l < k; ++l) {
        std::vector<double> alpha(size_t(1) << l);
        const bool signed_pairs = real && l + 1 == k;
        for (size_t b = 0; b < alpha.size(); ++b)
            alpha[b] = signed_pairs ? 2.0 * std::atan2(a[2 * b + 1].real(), a[2 * b].real())
                                    : 2.0 * std::atan2(norms[l + 1][2 * b + 1], norms[l + 1][2 * b]);
        uniformly_controlled(w, gate_kind::ry, std::move(alpha), qubits.first(l), qubits[l]);
    }
    if (real) return;

    std::vector<double> phase(a.size());
    for (size_t i = 0; i < a.size(); ++i) phase[i] = std::arg(a[i]);
    for (size_t l = k; l-- > 0;) {
        // The phase of an empty block is free: take its sibling's, so equal siblings need no rotation.
        const std::vector<double>& n = norms[l + 1];
        std::vector<double> alpha(size_t(1) << l), mean(size_t(1) << l);
        for (size_t b = 0; b < alpha.size(); ++b) {
            double& first = phase[2 * b];
            double& second = phase[2 * b + 1];
            if (n[2 * b] == 0.0)
                first = second;
            else if (n[2 * b + 1] == 0.0)
                second = first;
            alpha[b] = second - first;
            mean[b] = (first + second) / 2.0;
        }
        uniformly_controlled(w, gate_kind::rz, std::move(alpha), qubits.first(l), qubits[l]);
        phase = std::move(mean);
    }
}

// ---------------------------------------------------------------- AmplitudeEncoding

void encoding_init(nb::handle self, bool normalize) { self.attr("normalize"_n) = nb::bool_(normalize); }

/// ValueError for an entry that is NaN or infinite: normalising cannot give such a vector a direction, and the
/// presence tests would read a NaN as an absent amplitude.
void check_finite(nb::handle data) {
    std::span<const native::cplx> values = pyglue::complex_array(data).data();
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i].real()) || !std::isfinite(values[i].imag())) {
            const std::string entry =
                values[i].imag() == 0.0 ? pyglue::float_repr(values[i].real()) : pyglue::repr(nb::cast(values[i]));
            pyglue::raise(PyExc_ValueError,
                          "data must hold finite numbers, got " + entry + " at index " + std::to_string(i));
        }
}

nb::object encoding_encode(nb::handle self, nb::handle data_arg) {
    nb::object data = nb::borrow(data_arg);
    check_finite(data);
    if (pyglue::to_bool(self.attr("normalize"_n))) {
        nb::object norm = norm_fn(data);
        const bool positive = pyglue::greater(norm, nb::int_(0));
        if (positive) data = pyglue::true_divide(data, norm);
    }
    const size_t n_data = nb::len(data);
    const double bits = std::ceil(std::log2(double(n_data)));
    if (std::isinf(bits)) pyglue::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    const int64_t n_qubits = int64_t(bits);
    if (n_qubits >= 63) pyglue::raise(PyExc_ValueError, "data has too many entries for a state vector");
    const size_t padded = size_t(1) << n_qubits;
    if (padded != n_data) {
        nb::dict kw;
        kw["mode"_n] = nb::str("constant");
        data = pad_fn(data, nb::make_tuple(0, padded - n_data), **kw);
    }
    nb::object circuit = new_circuit(unified_circuit, nb::int_(n_qubits));
    nb::list qubits;
    for (int64_t q = 0; q < n_qubits; ++q) qubits.append(nb::int_(q));
    self.attr("_recursive_state_preparation"_n)(circuit, data, qubits);
    return circuit;
}

void recursive_state_preparation(nb::handle, nb::handle circuit, nb::handle amplitudes, nb::list qubits) {
    const size_t k = nb::len(qubits);
    if (k == 0) return;
    std::vector<nb::handle> qs;
    for (nb::handle q : qubits) qs.push_back(q);
    pyglue::complex_array a(amplitudes);
    if (a.ndim() != 1) pyglue::raise(PyExc_ValueError, "amplitudes must be a one-dimensional vector");
    std::span<const std::complex<double>> values = a.data();
    circuit_writer w(circuit);
    if (k == 1) {
        if (values.size() < 2)
            pyglue::raise(PyExc_IndexError,
                          "amplitudes has " + std::to_string(values.size()) + " entries, one qubit needs 2");
        prepare_one(w, values[0], values[1], qs[0]);
        return;
    }
    if (k >= 63 || values.size() != (size_t(1) << k))
        pyglue::raise(PyExc_ValueError, "amplitudes has " + std::to_string(values.size()) + " entries, " +
                                            std::to_string(k) + " qubits need 2**" + std::to_string(k));
    prepare_many(w, values, qs);
}

void define_amplitude_encoding(nb::module_& m) {
    pyglue::class_builder(m, "AmplitudeEncoding")
        .doc(
            "Amplitude encoding: a vector of N entries (normalised when normalize is true, then padded with\n"
            "zeros to a power of two) prepared as the state on ceil(log2 N) qubits, qubit 0 most significant.\n"
            "A circuit prepares a unit state, so an unnormalised vector with normalize=False gives the state of\n"
            "its direction; a vector of norm at most 1e-10 gives no gates. An entry that is NaN or infinite is\n"
            "refused with ValueError.")
        .def("__init__", {"self", {"normalize", nb::bool_(true)}}, encoding_init)
        .def("encode", {"self", "data"}, encoding_encode, "Encode one data vector as a new circuit.")
        .def("_recursive_state_preparation", {"self", "circuit", "amplitudes", "qubits"}, recursive_state_preparation,
             "Append to circuit the gates preparing amplitudes (2**len(qubits) entries) on qubits, the first\n"
             "most significant.")
        .finish();
}

// ---------------------------------------------------------------- amplitude_encode

nb::object amplitude_encode(nb::handle data, bool normalize) {
    nb::dict kw;
    kw["normalize"_n] = nb::bool_(normalize);
    nb::object encoder = this_module.attr("AmplitudeEncoding"_n)(**kw);
    return encoder.attr("encode"_n)(data);
}

void define_amplitude_encode(nb::module_& m) {
    pyglue::def(m, "amplitude_encode", {"data", {"normalize", nb::bool_(true)}}, amplitude_encode,
                "AmplitudeEncoding(normalize=normalize).encode(data).");
}

}  // namespace

NB_MODULE(amplitude_embedding, m) {
    m.doc() = "Amplitude embedding: AmplitudeEncoding and amplitude_encode.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    nb::object np = pyglue::import("numpy");
    m.attr("np"_n) = np;
    norm_fn = np.attr("linalg"_n).attr("norm"_n);
    pad_fn = np.attr("pad"_n);
    define_amplitude_encoding(m);
    define_amplitude_encode(m);
}
