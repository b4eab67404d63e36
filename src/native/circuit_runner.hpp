// native/circuit_runner.hpp: a whole list of operations applied to one amplitude array.
//
// Applying gates one by one streams the whole array through memory once per gate. The runner first fuses
// runs of one-qubit gates (fuse), then groups the operations into blocks whose gates together touch at most
// a few bits (a gate may move ahead of earlier gates on disjoint bits, with which it commutes). Each block
// then makes a single pass: the array is cut into pieces of 2^local_bits amplitudes that hold every bit of
// the block, each piece is copied to a scratch array small enough to stay in cache, all the block's gates
// run on it, and it is copied back.
#pragma once

#include "native/export.hpp"

#include "native/kernels.hpp"

#include <span>
#include <vector>

namespace native NATIVE_EXPORT {

struct run_options {
    /// Amplitudes per scratch piece: 2^local_bits, 16 bytes each, per worker; 0 chooses 14 (256 KiB, within
    /// the second-level cache). Larger pieces hold larger blocks, so fewer passes stream the array; on one
    /// thread as on several this beats pieces that fit the first-level cache.
    int local_bits = 0;
    /// Bits of each piece kept free for the lowest index bits, so pieces are copied in contiguous runs and
    /// hold the eight vector lanes of a wide register tile; 0 chooses 3.
    int pad_bits = 0;
    /// Arrays of at most 2^direct_bits amplitudes are small enough for cache: gates are applied one by one.
    int direct_bits = 13;
    /// Operations of a block on at most two bits in a row are applied together while their amplitudes are
    /// held in registers; false applies every operation to the whole piece before the next.
    bool register_tiles = true;
};

/// Operations prepared for the runner: each run of one-bit operations without controls on the same bit is
/// multiplied into a single operation wherever that one is cheaper than the run (or as cheap, with
/// `equal_cost`), and diag(d0, d1) without controls becomes d0 times diag(1, d1 / d0), the factors d0
/// collected in `phase`. Applying `ops` and then multiplying by `phase` does what the input does.
struct fused_operations {
    std::vector<operation> ops;
    cplx phase = 1.0;
};

fused_operations fuse(std::span<const operation> ops, bool equal_cost = true);

/// A block: the operations ops[first, last) of a schedule touch only `bits`.
struct op_block {
    uint64_t bits;
    size_t first, last;
};

struct op_schedule {
    std::vector<operation> ops;  ///< the operations, reordered only past operations on disjoint bits
    std::vector<op_block> blocks;
};

/// Groups `ops` on an array of 2^n_bits amplitudes into blocks of at most `max_bits` touched bits each (an
/// operation touching more gets a block of its own). A block grows by the operation, among those whose
/// predecessors on their bits are all scheduled, that adds the fewest new bits.
op_schedule make_schedule(std::span<const operation> ops, int n_bits, int max_bits);

/// Applies `ops` in order to the 2^n_bits amplitudes at `data`.
void run_operations(cplx* data, int n_bits, std::span<const operation> ops, const parallel_for& pf,
                    const run_options& options = {});

/// The piece copies of one pass alone: every piece of a block on `block_bits` (at most the pass's block size)
/// copied to the scratch arrays and back, laid out as run_operations lays them out with `options`. What a pass
/// costs beyond its operations.
void copy_pieces(cplx* data, int n_bits, uint64_t block_bits, const parallel_for& pf, const run_options& options = {});

/// A linear map given as a sum of terms: the array becomes the sum, over the terms, of the array with that
/// term's operations applied in order. A term of its own is applied in place; a density-matrix channel has
/// one term per Kraus operator K (K on the row bits, conj(K) on the column bits). No term is assumed to be
/// unitary and the terms need not add up to a trace-preserving map.
using operation_sum = std::vector<std::vector<operation>>;

/// Applies `sums` in order to the 2^n_bits amplitudes at `data` in one pass: the array is cut into pieces
/// that hold every bit the sums touch (at most 8), and each piece runs through every sum in cache, the
/// terms of a sum on copies of the piece, added up.
void run_sums(cplx* data, int n_bits, std::span<const operation_sum> sums, const parallel_for& pf);

}  // namespace native
