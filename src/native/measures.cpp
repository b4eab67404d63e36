// native/measures.cpp: probabilities, Pauli expectation values, overlaps and distances.
#include "native/measures.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

namespace native {

namespace {

void require_same_size(std::span<const cplx> a, std::span<const cplx> b) {
    if (a.size() != b.size())
        throw std::invalid_argument("arrays of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
                                    " entries cannot be compared");
}

int bit_of(const qubit_layout& layout, int qubit) {
    if (qubit < 0 || qubit >= layout.n_qubits)
        throw std::invalid_argument("qubit " + std::to_string(qubit) + " is out of range for " +
                                    std::to_string(layout.n_qubits) + " qubits");
    return layout.bit(qubit);
}

void add_factor(pauli_string& p, int bit, char c) {
    const uint64_t m = uint64_t(1) << bit;
    switch (c) {
        case 'I': break;
        case 'X': p.x |= m; break;
        case 'Z': p.z |= m; break;
        case 'Y': p.x |= m, p.z |= m, ++p.n_y; break;
        default: throw std::invalid_argument(std::string("Pauli factor must be I, X, Y or Z, got '") + c + "'");
    }
}

}  // namespace

cplx inner_product(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    require_same_size(a, b);
    return pf.run_reduce<cplx>(a.size(), a.size(), [&](uint64_t lo, uint64_t hi) {
        double re = 0, im = 0;
        for (uint64_t i = lo; i < hi; ++i) {
            re += a[i].real() * b[i].real() + a[i].imag() * b[i].imag();
            im += a[i].real() * b[i].imag() - a[i].imag() * b[i].real();
        }
        return cplx(re, im);
    });
}

double norm_squared(std::span<const cplx> a, const parallel_for& pf) {
    return pf.run_reduce<double>(a.size(), a.size(), [&](uint64_t lo, uint64_t hi) {
        double s = 0;
        for (uint64_t i = lo; i < hi; ++i) s += a[i].real() * a[i].real() + a[i].imag() * a[i].imag();
        return s;
    });
}

double state_distance(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    const cplx overlap = inner_product(a, b, pf);
    return 1.0 - std::abs(overlap) / (std::sqrt(norm_squared(a, pf)) * std::sqrt(norm_squared(b, pf)));
}

double fidelity(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    return std::norm(inner_product(a, b, pf)) / (norm_squared(a, pf) * norm_squared(b, pf));
}

double unitary_distance(std::span<const cplx> a, std::span<const cplx> b, uint64_t rows, const parallel_for& pf) {
    return 1.0 - std::abs(inner_product(a, b, pf) / double(rows));
}

double frobenius_distance(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    require_same_size(a, b);
    return std::sqrt(pf.run_reduce<double>(a.size(), a.size(), [&](uint64_t lo, uint64_t hi) {
        double s = 0;
        for (uint64_t i = lo; i < hi; ++i) s += std::norm(a[i] - b[i]);
        return s;
    }));
}

void probabilities(std::span<const cplx> amplitudes, std::span<double> out, const parallel_for& pf) {
    if (out.size() != amplitudes.size())
        throw std::invalid_argument("output size does not match the amplitudes");
    pf.run(amplitudes.size(), amplitudes.size(), [&](chunk c) {
        for (uint64_t i = c.begin; i < c.end; ++i) out[i] = std::norm(amplitudes[i]);
    });
}

std::vector<double> marginal_probabilities(std::span<const cplx> amplitudes, int n_bits, std::span<const int> bits,
                                           const parallel_for& pf) {
    if (amplitudes.size() != uint64_t(1) << n_bits) throw std::invalid_argument("array size is not 2^n_bits");
    const int k = int(bits.size());
    uint64_t seen = 0;
    for (int b : bits) {
        if (b < 0 || b >= n_bits || (seen >> b & 1))
            throw std::invalid_argument("bits must be distinct and in range");
        seen |= uint64_t(1) << b;
    }
    std::vector<double> out(size_t(1) << k, 0.0);
    // Group the array by the kept bits: entry o of out sums the indices whose kept bits spell o.
    std::vector<uint64_t> offset(out.size(), 0);
    for (size_t o = 0; o < out.size(); ++o)
        for (int t = 0; t < k; ++t)
            if (o >> (k - 1 - t) & 1) offset[o] |= uint64_t(1) << bits[size_t(t)];
    // Fixed pieces of the other bits' range, each with its own partial sums, added in piece order: the
    // result is the same under every thread count.
    const group_index rest(n_bits, seen, 0);
    const uint64_t n_rest = rest.runs * rest.run;
    const uint64_t budget = std::max<uint64_t>(1, (uint64_t(1) << 22) >> k);  // partial sums kept in all
    const uint64_t pieces = std::min({n_rest, budget, uint64_t(64)});
    std::vector<double> partial(pieces * out.size(), 0.0);
    pf.run(pieces, amplitudes.size(), [&](chunk c) {
        for (uint64_t p = c.begin; p < c.end; ++p) {
            double* sums = partial.data() + p * out.size();
            for (uint64_t r = n_rest * p / pieces; r < n_rest * (p + 1) / pieces; ++r) {
                const uint64_t b = rest.base(r);
                for (size_t o = 0; o < out.size(); ++o) sums[o] += std::norm(amplitudes[b + offset[o]]);
            }
        }
    });
    for (uint64_t p = 0; p < pieces; ++p)
        for (size_t o = 0; o < out.size(); ++o) out[o] += partial[p * out.size() + o];
    return out;
}

pauli_string pauli_from_text(std::string_view text, const qubit_layout& layout) {
    if (text.size() != size_t(layout.n_qubits))
        throw std::invalid_argument("Pauli string of " + std::to_string(text.size()) + " factors for " +
                                    std::to_string(layout.n_qubits) + " qubits");
    pauli_string p;
    for (size_t q = 0; q < text.size(); ++q) add_factor(p, layout.bit(int(q)), text[q]);
    return p;
}

pauli_string pauli_from_terms(std::span<const std::pair<int, char>> terms, const qubit_layout& layout) {
    pauli_string p;
    uint64_t seen = 0;
    for (const auto& [qubit, c] : terms) {
        const int bit = bit_of(layout, qubit);
        if (seen >> bit & 1) throw std::invalid_argument("qubit " + std::to_string(qubit) + " appears twice");
        seen |= uint64_t(1) << bit;
        add_factor(p, bit, c);
    }
    return p;
}

double expectation(std::span<const cplx> state, const pauli_string& p, const parallel_for& pf) {
    // <psi|P|psi> = i^n_y sum_i (-1)^popcount(i & z) conj(psi[i ^ x]) psi[i]
    const cplx sum = pf.run_reduce<cplx>(state.size(), state.size(), [&](uint64_t lo, uint64_t hi) {
        double re = 0, im = 0;
        for (uint64_t i = lo; i < hi; ++i) {
            const cplx a = state[i ^ p.x], b = state[i];
            const double sign = std::popcount(i & p.z) & 1 ? -1.0 : 1.0;
            re += sign * (a.real() * b.real() + a.imag() * b.imag());
            im += sign * (a.real() * b.imag() - a.imag() * b.real());
        }
        return cplx(re, im);
    });
    return (i_power(p.n_y) * sum).real();
}

}  // namespace native
