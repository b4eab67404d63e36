// native/kernels.hpp: gates applied in place to arrays of complex128 amplitudes.
//
// An amplitude array holds 2^n_bits values; "bit b" is bit b of an index, b = 0 the least significant.
// A qubit_layout says which bit holds which qubit, so one kernel serves state vectors in either qubit order,
// the rows of a unitary and both sides of a density matrix. A gate is prepared once into an `operation`:
// the body that updates one group of amplitudes, the bit of each target, a mask of control bits and the
// matrix entries. The kernel loop expands a counter into the base index of a group by inserting zero bits
// at the target and control positions and then setting the control bits; the body reads the 2^k amplitudes
// of the group (base plus the target strides), multiplies and writes them back. Nothing is allocated per gate
// and no 2^n x 2^n matrix is ever formed.
#pragma once

#include "native/export.hpp"

#include "native/gates.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <span>
#include <vector>

namespace native NATIVE_EXPORT {

/// Which end of an index qubit 0 sits at: msb_first (the default everywhere: qubit 0 is the most
/// significant bit, as in Cirq) or lsb_first (qubit 0 is bit 0, as in Qiskit).
enum class qubit_order : uint8_t { msb_first, lsb_first };

/// Places qubits 0 .. n_qubits - 1 at bits offset .. offset + n_qubits - 1 in the given order.
struct qubit_layout {
    int n_qubits = 0;
    qubit_order order = qubit_order::msb_first;
    int offset = 0;
    int bit(int qubit) const { return offset + (order == qubit_order::msb_first ? n_qubits - 1 - qubit : qubit); }
};

/// Maps a loop counter to an index: zero bits are inserted at the `fixed` positions, lowest first, and the
/// `set` bits (a subset of `fixed`) are then turned on. The kernels number their groups of amplitudes this way.
/// Fixed bits at the bottom of the index (bits 0 .. shift-1) are taken out first, so consecutive counters
/// still map to indices a constant stride 2^shift apart.
struct group_index {
    group_index(int n_bits, uint64_t fixed, uint64_t set) : set(set) {
        assert((set & ~fixed) == 0 && std::popcount(fixed) <= n_bits);
        shift = fixed == ~uint64_t(0) ? 64 : std::countr_one(fixed);
        shift = std::min(shift, n_bits);
        const uint64_t rest = shift >= 64 ? 0 : fixed >> shift;
        const int n = n_bits - shift;
        for (uint64_t f = rest; f; f &= f - 1) low_masks[size_t(n_fixed++)] = (uint64_t(1) << std::countr_zero(f)) - 1;
        low = rest ? std::countr_zero(rest) : n;
        // Counters c * 2^low + j with j < 2^low map to base(c * 2^low) + j * 2^shift: runs of equal strides.
        run = uint64_t(1) << low;
        runs = uint64_t(1) << (n - n_fixed - low);
    }

    uint64_t base(uint64_t counter) const {
        for (int f = 0; f < n_fixed; ++f)
            counter = (counter & low_masks[size_t(f)]) | ((counter & ~low_masks[size_t(f)]) << 1);
        return (counter << shift) | set;
    }

    std::array<uint64_t, 64> low_masks;  ///< the first n_fixed are used; the rest is left unset
    int n_fixed = 0;                     ///< fixed bits above the bottom ones
    int shift = 0;                       ///< fixed bits at the bottom: indices of one run are 2^shift apart
    int low = 0;                         ///< counter bits per run
    uint64_t set;
    uint64_t run = 1;   ///< 2^low: indices per run
    uint64_t runs = 1;  ///< number of runs; runs * run counters in all
};

/// The update an operation makes to each group of amplitudes.
enum class body : uint8_t {
    swap1,      ///< [[0, 1], [1, 0]]: exchange the pair
    phase1,     ///< diag(1, d): scale the second amplitude of the pair
    diag1,      ///< diag(d0, d1)
    antidiag1,  ///< [[0, a], [b, 0]]
    real1,      ///< a real 2x2 matrix (H, RY)
    cross1,     ///< real diagonal, imaginary off-diagonal (RX)
    dense1,     ///< any 2x2 matrix
    swap2,      ///< exchange |01> and |10> of a quadruple
    dense2,     ///< any 4x4 matrix
};

/// A gate ready for the kernels: at most two target bits plus any number of control bits.
struct operation {
    body kind = body::dense1;
    int n_targets = 1;
    std::array<int, 2> bits{};  ///< target bits; bits[0] is the most significant qubit of the matrix
    uint64_t controls = 0;      ///< control bits: the matrix acts where every one of them is 1
    std::array<cplx, 16> m{};   ///< row-major matrix: 2x2 in m[0..3], or 4x4

    uint64_t touched() const {
        uint64_t t = controls | (uint64_t(1) << bits[0]);
        return n_targets == 2 ? t | (uint64_t(1) << bits[1]) : t;
    }
};

/// The operation applying `matrix` (2x2 for one bit, 4x4 for two) to `bits` under `controls`, with the
/// cheapest body that represents it exactly.
operation make_operation(std::span<const int> bits, std::span<const cplx> matrix, uint64_t controls = 0);

/// The operation of gate `g` with its qubits placed by `layout`. CNOT, CZ and TOFFOLI become X or Z under
/// controls; `g.controls` add controls to any gate. `conjugate` takes the complex conjugate of the matrix
/// (the column side of a density matrix).
operation prepare(const gate& g, const qubit_layout& layout, bool conjugate = false);

/// Applies `op` in place to the 2^n_bits amplitudes at `data`.
void apply(cplx* data, int n_bits, const operation& op, const parallel_for& pf);

/// An operation with the group numbering of its fixed bits, built once and reused on every piece it runs on.
struct indexed_operation {
    indexed_operation(const operation& op, int n_bits) : op(op), groups(n_bits, op.touched(), op.controls) {}
    operation op;
    group_index groups;
};

/// Applies `ops` in order to a small array held as separate real and imaginary parts, on the calling thread.
/// The circuit runner uses it on cache-sized pieces of a large array; each operation's groups must have been
/// built for n_bits.
void apply_split(double* re, double* im, std::span<const indexed_operation> ops);

/// Operations of a block that together touch at most two scratch bits, `lo` < `hi` (both at least 2, above the
/// four vector lanes on scratch bits 0 and 1), applied to each group of four amplitudes x four lanes while it
/// is held in registers: loaded once, every step applied, stored once. Steps are stored as codes and up to
/// eight real constants; exchanges only rename registers, and cheap forms leave a real factor out (H as a sum
/// and a difference, RX with one entry 1), which the block collects in `tiled_block::scale`.
struct register_tile {
    int lo = 2, hi = 3;
    uint32_t first = 0, last = 0;  ///< its steps in tiled_block::steps; steps[last] is the end code
    int mid = -1;                  ///< a wide tile's third bit, lo < mid < hi (wide_tile_builder); -1 for two bits
};

struct tile_step {
    uint8_t code = 0;
    std::array<double, 8> c{};
};

/// A block's operations in the order they run: register tiles and operations applied one by one.
struct tiled_block {
    struct item {
        bool tile;
        bool chunked;    ///< touches only bits below chunk_bits
        uint32_t index;  ///< into tiles or ops
    };
    std::vector<item> order;
    std::vector<register_tile> tiles;
    std::vector<tile_step> steps;
    /// Each step's eight constants, each repeated over four lanes (32 values a step): the AVX2 tiles read them
    /// as vectors instead of broadcasting them per group.
    std::vector<double> lanes;
    std::vector<indexed_operation> ops;  ///< the chunked ones indexed for 2^chunk_bits values
    /// A run of chunked items is applied to each chunk of 2^chunk_bits values in turn, so that the chunk stays
    /// in the first-level cache for the whole run; 0: no item is chunked.
    int chunk_bits = 0;
    double scale = 1.0;  ///< the real factor the tiles left out; the caller multiplies the result by it
};

/// Builds the register tiles of a block on two scratch bits `lo` < `hi`, both at least 2.
class tile_builder {
public:
    tile_builder(tiled_block& b, int lo, int hi);
    /// Appends `op` (on scratch bits) to the current tile; false, and nothing appended, when it touches other
    /// bits or its body has no step form.
    bool add(const operation& op);
    /// Ends the current tile (recorded in the block's order when anything was added) and starts the next.
    void close();

private:
    void start();
    tiled_block& b_;
    int lo_, hi_;
    uint32_t first_ = 0;
    std::array<uint8_t, 4> where_{};  ///< the register holding each amplitude of the group
    bool empty_ = true;
};

/// True where wide register tiles run: x86-64 processors with AVX-512.
bool wide_register_tiles();

/// Builds wide register tiles: three scratch bits lo < mid < hi, all at least 3, eight amplitudes x eight lanes
/// held in sixteen AVX-512 registers. Exchanges (X, CNOT) are steps of their own here, register moves, so that
/// the steps' register choices stay few (each one-target operation with its controls among the tile's bits).
class wide_tile_builder {
public:
    wide_tile_builder(tiled_block& b, std::array<int, 3> bits);
    /// As tile_builder::add.
    bool add(const operation& op);
    void close();

private:
    tiled_block& b_;
    std::array<int, 3> bits_;
    uint32_t first_ = 0;
    bool empty_ = true;
};

/// Applies the block to a small array held as separate real and imaginary parts of 2^n_bits values, on the
/// calling thread, without its scale.
void apply_tiled(double* re, double* im, int n_bits, const tiled_block& b);

/// The general path: applies the 2^k x 2^k row-major `matrix` to target `bits` (bits[0] most significant)
/// under `controls`, for any k up to 10. Slower than apply(); the reference the fast bodies are checked
/// against.
void apply_dense(cplx* data, int n_bits, std::span<const int> bits, std::span<const cplx> matrix, uint64_t controls,
                 const parallel_for& pf);

}  // namespace native
