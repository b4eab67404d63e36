// native/state_vector.cpp: pure states and density matrices.
#include "native/state_vector.hpp"
#include "native/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <bit>
#include <stdexcept>
#include <string>

namespace native {

namespace {

/// 2^n_bits zero amplitudes; callers have checked n_bits.
aligned_array<cplx> zeros(int n_bits, const parallel_for& pf) {
    aligned_array<cplx> a(size_t(1) << n_bits);
    pf.run(a.size(), a.size(), [&](chunk c) { std::fill(a.data() + c.begin, a.data() + c.end, cplx(0.0)); });
    return a;
}

/// A register size from 0 to `max`; above it, std::bad_alloc before anything is allocated.
void check_qubits(int n, int max) {
    if (n < 0) throw std::invalid_argument("negative qubit count " + std::to_string(n));
    if (n > max) throw std::bad_alloc();
}

// The circuit is validated by itself before its size is compared, so a malformed circuit reports
// its own error. The sizes must be equal: a smaller circuit is not padded to fit a larger
// register.
void check_circuit(const circuit& c, int n_qubits) {
    validate(c);
    if (c.n_qubits != n_qubits)
        throw std::invalid_argument("a circuit of " + std::to_string(c.n_qubits) + " qubits on a register of " +
                                    std::to_string(n_qubits));
}

int exact_log2(size_t size) {
    // size & (size - 1) clears the lowest set bit, so only a power of 2 leaves nothing: 8 & 7 is 0
    // and gives 3 qubits, while 6 & 5 is 4 and throws. Zero would pass that test and needs its
    // own.
    if (size == 0 || (size & (size - 1))) throw std::invalid_argument("the number of amplitudes is not a power of 2");
    return std::countr_zero(size);
}

}  // namespace

// ---------------------------------------------------------------- state_vector

state_vector::state_vector(int n_qubits, qubit_order order, const parallel_for& pf) : n_(n_qubits), order_(order) {
    check_qubits(n_qubits, max_state_qubits);
    amps_ = zeros(n_qubits, pf);
    // Basis state 0 has every bit clear, so it sits at index 0 in either qubit order.
    amps_[0] = 1.0;
}

// Members are initialized in declaration order, so exact_log2 rejects a bad length before amps_ is
// allocated. A single amplitude gives a register of 0 qubits. The values are copied as given,
// without normalization.
state_vector::state_vector(std::span<const cplx> amplitudes, qubit_order order)
    : n_(exact_log2(amplitudes.size())), order_(order), amps_(amplitudes.size()) {
    std::copy(amplitudes.begin(), amplitudes.end(), amps_.data());
}

void state_vector::apply(const gate& g, const parallel_for& pf) {
    validate(g, n_);
    native::apply(data(), n_, prepare(g, layout()), pf);
}

void state_vector::apply(const circuit& c, const parallel_for& pf, const run_options& options) {
    check_circuit(c, n_);
    std::vector<operation> ops;
    ops.reserve(c.gates.size());
    // Every gate is prepared before the first amplitude changes, so an exception while preparing
    // leaves the state as it was.
    for (const gate& g : c.gates) ops.push_back(prepare(g, layout()));
    run_operations(data(), n_, ops, pf, options);
}

std::vector<double> state_vector::probabilities(const parallel_for& pf) const {
    std::vector<double> out(size());
    native::probabilities(amplitudes(), out, pf);
    return out;
}

std::vector<double> state_vector::probabilities(std::span<const int> qubits, const parallel_for& pf) const {
    std::vector<int> bits;
    for (int q : qubits) {
        if (q < 0 || q >= n_)
            throw std::invalid_argument("qubit " + std::to_string(q) + " is out of range for " + std::to_string(n_) +
                                        " qubits");
        // The bit positions keep the caller's qubit order, which decides the bit order of the
        // result index.
        bits.push_back(layout().bit(q));
    }
    return marginal_probabilities(amplitudes(), n_, bits, pf);
}

double state_vector::expectation(const pauli_string& p, const parallel_for& pf) const {
    return native::expectation(amplitudes(), p, pf);
}

// The register is sized from the circuit before apply() validates it, so a negative or too large
// count is refused by the constructor.
state_vector simulate(const circuit& c, qubit_order order, const parallel_for& pf, const run_options& options) {
    state_vector psi(c.n_qubits, order, pf);
    psi.apply(c, pf, options);
    return psi;
}

// ---------------------------------------------------------------- density_matrix

density_matrix::density_matrix(int n_qubits, qubit_order order, const parallel_for& pf) : n_(n_qubits), order_(order) {
    // The matrix has 4^n entries, as many as a state of 2n qubits, so the limit on n is halved: 20
    // qubits already give 2^40 entries.
    check_qubits(n_qubits, max_state_qubits / 2);
    entries_ = zeros(2 * n_qubits, pf);
    entries_[0] = 1.0;
}

// The third layout field shifts a qubit's bit: by n_ for the row operation, by 0 for the column
// one. With n_ = 2, a qubit on bit 1 of a basis index is bit 3 of the flat index for rows and bit
// 1 for columns. The two operations touch disjoint bits, so their order does not matter.
void density_matrix::prepare_both(const gate& g, std::vector<operation>& ops) const {
    ops.push_back(prepare(g, {n_, order_, n_}));
    ops.push_back(prepare(g, {n_, order_, 0}, true));
}

void density_matrix::apply(const gate& g, const parallel_for& pf) {
    validate(g, n_);
    std::vector<operation> ops;
    prepare_both(g, ops);
    for (const operation& op : ops) native::apply(data(), 2 * n_, op, pf);
}

void density_matrix::apply(const circuit& c, const parallel_for& pf, const run_options& options) {
    check_circuit(c, n_);
    std::vector<operation> ops;
    ops.reserve(2 * c.gates.size());
    for (const gate& g : c.gates) prepare_both(g, ops);
    // The flat matrix runs as a register of 2 * n_ bits, which is why each gate contributed two
    // operations.
    run_operations(data(), 2 * n_, ops, pf, options);
}

namespace {

/// An equivalent shorter operator list where one exists: the channel depends only on J = sum_k v_k v_k^dagger
/// (v_k the operator read row by row), so the eigenvectors of J scaled by the square roots of its eigenvalues
/// are operators of the same channel, as many as J has non-negligible eigenvalues (at most d^2). Returns
/// nothing when that is not fewer than the given operators or an entry is not finite.
std::optional<std::vector<std::array<cplx, 16>>> shorter_kraus(const std::vector<std::array<cplx, 16>>& ops, size_t d) {
    const size_t dd = d * d;
    if (ops.size() < 2) return std::nullopt;
    std::vector<cplx> j(dd * dd, cplx(0.0));
    for (const std::array<cplx, 16>& m : ops) {
        // A NaN or infinity would spoil the eigensystem, so the caller is left to apply the given
        // operators unchanged.
        for (size_t e = 0; e < dd; ++e)
            if (!std::isfinite(m[e].real()) || !std::isfinite(m[e].imag())) return std::nullopt;
        // Adds v v^dagger for this operator, entry (r, c) being m[r] * conj(m[c]), which keeps j
        // Hermitian. Two operators both equal to I / sqrt(2) sum to J = v v^dagger with v = (1, 0,
        // 0, 1). Its one nonzero eigenvalue is 2 and the eigenvector is v / sqrt(2), so scaling by
        // sqrt(2) gives back the single operator I, up to a phase.
        for (size_t c = 0; c < dd; ++c) {
            const cplx s = std::conj(m[c]);
            for (size_t r = 0; r < dd; ++r) j[r * dd + c] += s * m[r];
        }
    }
    hermitian_eigensystem eig;
    // Shortening only saves work, so a solver that does not converge is no error here: the
    // original list still describes the channel.
    try {
        eig = hermitian_eigen(j, dd);
    } catch (const no_convergence&) {
        return std::nullopt;
    }
    const std::vector<double>& values = eig.values;
    double top = 0.0;
    for (double v : values) top = std::max(top, std::abs(v));
    // When all operators are zero there is no eigenvalue to keep and the result would be an empty
    // list, so the given operators stay.
    if (!(top > 0.0)) return std::nullopt;
    std::vector<std::array<cplx, 16>> out;
    for (size_t a = values.size(); a-- > 0;) {
        // The cutoff is relative to the largest eigenvalue, so it does not depend on the scale of
        // the operators. It also drops the slightly negative values that rounding can produce,
        // which keeps the square root real.
        if (values[a] <= top * 1e-15) continue;
        const double scale = std::sqrt(values[a]);
        std::array<cplx, 16>& k = out.emplace_back();
        for (size_t e = 0; e < dd; ++e) k[e] = scale * eig.vectors[e * dd + a];
    }
    if (out.size() >= ops.size()) return std::nullopt;
    return out;
}

}  // namespace

// Appends one sum with a term per operator, each term holding the row and the column operation
// that are applied together. The arguments are checked before anything is appended.
void density_matrix::add_channel(const kraus_channel& ch, std::vector<operation_sum>& sums) const {
    const size_t k = ch.qubits.size();
    if (k != 1 && k != 2) throw std::invalid_argument("a Kraus channel acts on one or two qubits");
    if (ch.ops.empty()) throw std::invalid_argument("a Kraus channel needs at least one operator");
    for (int q : ch.qubits)
        if (q < 0 || q >= n_) throw std::out_of_range("Kraus channel qubit out of range");
    if (k == 2 && ch.qubits[0] == ch.qubits[1]) throw std::invalid_argument("a Kraus channel names a qubit twice");
    const qubit_layout rows{n_, order_, n_}, cols{n_, order_, 0};
    // For one qubit the second element is only filler; the spans of length k below leave it out.
    const int row_bits[2] = {rows.bit(ch.qubits[0]), k == 2 ? rows.bit(ch.qubits[1]) : 0};
    const int col_bits[2] = {cols.bit(ch.qubits[0]), k == 2 ? cols.bit(ch.qubits[1]) : 0};
    const size_t entries = k == 1 ? 4 : 16;
    const std::optional<std::vector<std::array<cplx, 16>>> shorter = shorter_kraus(ch.ops, k == 1 ? 2 : 4);
    // ops refers either into `shorter` or into the channel, so `shorter` has to live until the
    // loop below is done.
    const std::vector<std::array<cplx, 16>>& ops = shorter ? *shorter : ch.ops;
    operation_sum& s = sums.emplace_back();
    s.reserve(ops.size());
    for (const std::array<cplx, 16>& m : ops) {
        std::array<cplx, 16> conj{};
        // Entry (r, c) of K rho K^dagger is the sum of K[r, a] rho[a, b] conj(K[c, b]), so the
        // column bits take the plain conjugate of K, not its transpose.
        for (size_t e = 0; e < entries; ++e) conj[e] = std::conj(m[e]);
        s.push_back({make_operation(std::span<const int>(row_bits, k), std::span<const cplx>(m.data(), entries)),
                     make_operation(std::span<const int>(col_bits, k), std::span<const cplx>(conj.data(), entries))});
    }
}

void density_matrix::apply(std::span<const kraus_channel> channels, const parallel_for& pf) {
    std::vector<operation_sum> sums;
    // All channels are converted before the matrix is touched, so an invalid one later in the list
    // leaves the entries unchanged.
    for (const kraus_channel& ch : channels) add_channel(ch, sums);
    run_in_passes(sums, pf);
}

void density_matrix::apply(const gate& g, std::span<const kraus_channel> channels, const parallel_for& pf) {
    validate(g, n_);
    std::vector<operation_sum> sums;
    // The gate becomes a sum with a single term that holds both of its operations. The reference
    // is used up before add_channel() can grow `sums`.
    std::vector<operation>& gate_ops = sums.emplace_back().emplace_back();
    prepare_both(g, gate_ops);
    for (const kraus_channel& ch : channels) add_channel(ch, sums);
    run_in_passes(sums, pf);
}

void density_matrix::run_in_passes(std::span<const operation_sum> sums, const parallel_for& pf) {
    // Consecutive sums share a pass while the bits they touch together fit a piece.
    constexpr int max_bits = 8;
    // Sums from `first` up to the current one are waiting for a shared pass, and `bits` is the
    // union of the bits they touch.
    size_t first = 0;
    uint64_t bits = 0;
    const auto flush = [&](size_t end) {
        if (end > first) run_sums(data(), 2 * n_, sums.subspan(first, end - first), pf);
        first = end, bits = 0;
    };
    for (size_t i = 0; i < sums.size(); ++i) {
        uint64_t mine = 0;
        for (const std::vector<operation>& term : sums[i])
            for (const operation& op : term) mine |= op.touched();
        if (std::popcount(mine) > max_bits) {
            // A gate with many controls: its operations one by one over the whole matrix.
            flush(i);
            // Operations can run one after another only within a single term. With several terms,
            // each needs the matrix as it was before the sum, which in-place updates would
            // destroy.
            if (sums[i].size() != 1) throw std::invalid_argument("a Kraus channel touches too many bits");
            for (const operation& op : sums[i][0]) native::apply(data(), 2 * n_, op, pf);
            // flush(i) left `first` at i; moving past it keeps this sum from running again.
            first = i + 1;
            continue;
        }
        // Flushing before the merge lets sum i open the next pass. Two channels on separate qubit
        // pairs touch 4 bits each and fill a pass of 8; a third on new qubits starts another.
        if (std::popcount(bits | mine) > max_bits) flush(i);
        bits |= mine;
    }
    // Runs the sums still waiting; with none left, or an empty list, flush does nothing.
    flush(sums.size());
}

std::vector<double> density_matrix::probabilities() const {
    std::vector<double> out(dim());
    for (uint64_t r = 0; r < dim(); ++r) out[r] = entries_[r * dim() + r].real();
    return out;
}

double density_matrix::expectation(const pauli_string& p, const parallel_for& pf) const {
    // tr(rho P) = i^n_y sum_r (-1)^popcount(r & z) rho[r, r ^ x], since P|r> = i^n_y (-1)^... |r ^ x>.
    const uint64_t d = dim();
    // Each row has just one matching column, r ^ p.x, so only d entries are read. For Y on one
    // qubit x = z = 1, the sum is rho[0, 1] - rho[1, 0] and the factor below is i. With rho[0, 1]
    // = -i/2 and rho[1, 0] = i/2 that gives i * (-i) = 1.
    const cplx sum = pf.run_reduce<cplx>(d, d, [&](uint64_t lo, uint64_t hi) {
        cplx s = 0.0;
        for (uint64_t r = lo; r < hi; ++r) {
            const cplx e = entries_[r * d + (r ^ p.x)];
            s += std::popcount(r & p.z) & 1 ? -e : e;
        }
        return s;
    });
    return (i_power(p.n_y) * sum).real();
}

double density_matrix::trace() const {
    // The trace is reported as it stands: operators that are not complete can move it away from 1,
    // and nothing here rescales it.
    double t = 0.0;
    for (uint64_t r = 0; r < dim(); ++r) t += entries_[r * dim() + r].real();
    return t;
}

double density_matrix::purity(const parallel_for& pf) const { return norm_squared(entries(), pf); }

}  // namespace native
