// native/circuit_runner.cpp: block scheduling and the block-by-block pass over an amplitude array.
#include "native/circuit_runner.hpp"
#include "native/buffer.hpp"
#include "native/interrupt.hpp"
#include "native/simd.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <stdexcept>

namespace native {

namespace {

/// Rough cost of a body per amplitude, in units of the cheapest; decides which runs are worth multiplying.
int cost(body b) {
    switch (b) {
        case body::phase1:
            return 1;
        case body::swap1:
        case body::diag1:
        case body::antidiag1:
        case body::real1:
        case body::cross1:
            return 2;
        case body::dense1:
            return 4;
        case body::swap2:
            return 1;
        case body::dense2:
            return 10;
    }
    return 10;
}

/// The 2x2 product a * b.
std::array<cplx, 4> product(const std::array<cplx, 16>& a, const std::array<cplx, 16>& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],  //
            a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

}  // namespace

fused_operations fuse(std::span<const operation> ops, bool equal_cost) {
    fused_operations f;
    f.ops.reserve(ops.size());
    // latest[b]: the output operation that last touched bit b, if it is a lone one-bit operation on b.
    std::array<ptrdiff_t, 64> latest;
    latest.fill(-1);
    for (const operation& op : ops) {
        const bool single = op.n_targets == 1 && op.controls == 0;
        if (single && latest[size_t(op.bits[0])] >= 0) {
            operation& prev = f.ops[size_t(latest[size_t(op.bits[0])])];
            const std::array<cplx, 4> m = product(op.m, prev.m);
            const operation merged = make_operation(std::span<const int>(op.bits.data(), 1), m);
            const int merged_cost = cost(merged.kind), parts = cost(prev.kind) + cost(op.kind);
            if (merged_cost < parts || (equal_cost && merged_cost == parts)) {
                prev = merged;
                continue;
            }
        }
        for (uint64_t t = op.touched(); t; t &= t - 1) latest[size_t(std::countr_zero(t))] = -1;
        if (single) latest[size_t(op.bits[0])] = ptrdiff_t(f.ops.size());
        f.ops.push_back(op);
    }
    for (operation& op : f.ops) {
        if (op.kind != body::diag1 || op.controls != 0 || op.m[0] == 0.0) continue;
        f.phase *= op.m[0];
        op.m[3] /= op.m[0];
        op.m[0] = 1.0;
        op.kind = body::phase1;
    }
    return f;
}

op_schedule make_schedule(std::span<const operation> ops, int n_bits, int max_bits) {
    // An operation is ready when every earlier operation on its bits is scheduled. A block grows by the ready
    // operation that adds the fewest new bits (the earliest among equals) while it stays within max_bits.
    std::vector<std::vector<uint32_t>> on_bit(static_cast<size_t>(n_bits));
    for (uint32_t i = 0; i < ops.size(); ++i)
        for (uint64_t t = ops[i].touched(); t; t &= t - 1) on_bit[size_t(std::countr_zero(t))].push_back(i);
    // on_bit[b][head[b]]: the next operation on bit b.
    std::vector<size_t> head(static_cast<size_t>(n_bits), 0);
    auto next_on = [&](int b) -> ptrdiff_t {
        return head[size_t(b)] < on_bit[size_t(b)].size() ? ptrdiff_t(on_bit[size_t(b)][head[size_t(b)]]) : -1;
    };
    auto ready = [&](uint32_t i) {
        for (uint64_t t = ops[i].touched(); t; t &= t - 1)
            if (next_on(std::countr_zero(t)) != ptrdiff_t(i)) return false;
        return true;
    };

    auto take = [&](uint32_t i, uint64_t& bits, op_schedule& s) {
        bits |= ops[i].touched();
        s.ops.push_back(ops[i]);
        for (uint64_t t = ops[i].touched(); t; t &= t - 1) ++head[size_t(std::countr_zero(t))];
    };

    op_schedule s;
    s.ops.reserve(ops.size());
    while (s.ops.size() < ops.size()) {
        const size_t first = s.ops.size();
        uint64_t bits = 0;
        for (;;) {
            ptrdiff_t best = -1;
            int best_added = 0;
            for (int b = 0; b < n_bits; ++b) {
                const ptrdiff_t i = next_on(b);
                // Each ready operation once: from its lowest bit.
                if (i < 0 || std::countr_zero(ops[size_t(i)].touched()) != b || !ready(uint32_t(i))) continue;
                const int grown = std::popcount(bits | ops[size_t(i)].touched());
                const int added = grown - std::popcount(bits);
                if (grown <= max_bits && (best < 0 || added < best_added || (added == best_added && i < best)))
                    best = i, best_added = added;
            }
            if (best < 0) break;
            take(uint32_t(best), bits, s);
        }
        if (s.ops.size() == first) {
            // Every ready operation is wider than max_bits: the earliest one, which is always ready, alone.
            ptrdiff_t earliest = -1;
            for (int b = 0; b < n_bits; ++b)
                if (const ptrdiff_t i = next_on(b); i >= 0 && (earliest < 0 || i < earliest)) earliest = i;
            take(uint32_t(earliest), bits, s);
        }
        s.blocks.push_back({bits, first, s.ops.size()});
    }
    return s;
}

namespace {

/// How a piece of the array maps to the scratch arrays. The piece holds the block's bits and the P lowest bits
/// outside it (pads); scratch bits 0 .. P-1 are the pads, in an order chosen for the copy, and P .. L-1 the
/// block's bits, ascending, so every operation of the block targets scratch bits of stride 2^P or more.
///
/// The lowest c bits of the array all belong to the piece: the piece is read in runs of 2^c contiguous
/// amplitudes, run h at base + run_at[h] going to scratch offset run_to[h]. Inside a run every four scratch
/// values in a row (scratch bits 0 and 1, both pads) are filled from vector loads at in_at[j] + {0, m1, m2,
/// m1 + m2} going to in_to[j]:
/// - runs: array bits 0 .. q-1 are pads in place (q >= 2); R = 2^q amplitudes are copied in a row;
/// - pairs: bit 0 is a pad in place and the pad at array offset m1 takes scratch bit 1; two loads of two
///   amplitudes give the four by even/odd shuffles;
/// - quads: bit 0 is a block bit (scratch offset lane1); the pads at m1 and m2 take scratch bits 0 and 1; four
///   loads of two amplitudes, transposed, give four values of each of the two halves of bit 0;
/// - scalar: fewer than two pads; `within[j]` is the scratch offset of amplitude j of a run.
struct piece_map {
    enum class copy : uint8_t { runs, pairs, quads, scalar } kind = copy::scalar;
    uint64_t R = 1, m1 = 0, m2 = 0, lane1 = 0;
    uint64_t run_len = 1;  ///< 2^c, the amplitudes of a run
    std::vector<uint64_t> run_at, run_to, in_at, in_to, within;
};

using v4 = vec4;

/// The 4x4 transpose of rows a, b, c, d.
[[gnu::always_inline]] inline void transpose4(v4& a, v4& b, v4& c, v4& d) {
    const v4 ab0 = __builtin_shufflevector(a, b, 0, 4, 2, 6), ab1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const v4 cd0 = __builtin_shufflevector(c, d, 0, 4, 2, 6), cd1 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5), c = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    b = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5), d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

/// Copies a piece between the array (interleaved, from `a`) and the scratch halves, in the direction `in`
/// says. No lambdas: a lambda's body is a function of its own, which the clones of gather and scatter would
/// call instead of compiling it for their instruction set.
template <bool in>
[[gnu::always_inline]] inline void copy_piece(double* data, const piece_map& pm, double* re, double* im, double scale) {
    const v4 k = {scale, scale, scale, scale};
    using copy = piece_map::copy;
    const size_t runs = pm.run_at.size(), inner = pm.in_at.size();
    const uint64_t R = pm.R, m1 = 2 * pm.m1, m2 = 2 * pm.m2, lane1 = pm.lane1, run_len = pm.run_len;
    // Runs are requested some way ahead: the gather's 2 KiB on, and at least the run after next; the scatter's
    // 1 KiB on where runs are short (a piece's short runs lie a power of two apart, in a few cache sets, which
    // no longer hold them when the piece is copied back).
    const uint64_t run_bytes = 16 * run_len;
    const size_t ahead = in ? std::max<uint64_t>(2, 2048 / run_bytes) : run_bytes <= 256 ? 1024 / run_bytes : 0;
    for (size_t h = 0; h < runs; ++h) {
        double* a = data + 2 * pm.run_at[h];
        double* x = re + pm.run_to[h];
        double* y = im + pm.run_to[h];
        // A piece's runs lie apart in the array, too far apart for the hardware's stream prefetch.
        if (ahead && h + ahead < runs) {
            const double* next = data + 2 * pm.run_at[h + ahead];
            for (uint64_t d = 0; d < 2 * run_len; d += 8) __builtin_prefetch(next + d, in ? 0 : 1, 2);
        }
        switch (pm.kind) {
            case copy::runs:
                for (size_t j = 0; j < inner; ++j) {
                    double* s = a + 2 * pm.in_at[j];
                    double* r = x + pm.in_to[j];
                    double* i = y + pm.in_to[j];
                    // Four amplitudes a step, from two vector loads (R is a multiple of four): no loop set-up
                    // for short runs.
                    if constexpr (in) {
                        for (uint64_t j = 0; j < R; j += 4) {
                            const v4 p = load4(s + 2 * j), q = load4(s + 2 * j + 4);
                            store4(r + j, __builtin_shufflevector(p, q, 0, 2, 4, 6));
                            store4(i + j, __builtin_shufflevector(p, q, 1, 3, 5, 7));
                        }
                    } else {
                        for (uint64_t j = 0; j < R; j += 4) {
                            const v4 u = k * load4(r + j), v = k * load4(i + j);
                            store4(s + 2 * j, __builtin_shufflevector(u, v, 0, 4, 1, 5));
                            store4(s + 2 * j + 4, __builtin_shufflevector(u, v, 2, 6, 3, 7));
                        }
                    }
                }
                break;
            case copy::pairs:
                for (size_t j = 0; j < inner; ++j) {
                    double* s = a + 2 * pm.in_at[j];
                    const uint64_t t = pm.in_to[j];
                    if constexpr (in) {
                        const v4 p = load4(s), q = load4(s + m1);
                        store4(x + t, __builtin_shufflevector(p, q, 0, 2, 4, 6));
                        store4(y + t, __builtin_shufflevector(p, q, 1, 3, 5, 7));
                    } else {
                        const v4 r = k * load4(x + t), i = k * load4(y + t);
                        store4(s, __builtin_shufflevector(r, i, 0, 4, 1, 5));
                        store4(s + m1, __builtin_shufflevector(r, i, 2, 6, 3, 7));
                    }
                }
                break;
            case copy::quads:
                for (size_t j = 0; j < inner; ++j) {
                    double* s = a + 2 * pm.in_at[j];
                    const uint64_t t = pm.in_to[j];
                    if constexpr (in) {
                        v4 p = load4(s), q = load4(s + m1), r = load4(s + m2), u = load4(s + m1 + m2);
                        transpose4(p, q, r, u);
                        store4(x + t, p), store4(y + t, q), store4(x + t + lane1, r), store4(y + t + lane1, u);
                    } else {
                        v4 p = k * load4(x + t), q = k * load4(y + t), r = k * load4(x + t + lane1),
                           u = k * load4(y + t + lane1);
                        transpose4(p, q, r, u);
                        store4(s, p), store4(s + m1, q), store4(s + m2, r), store4(s + m1 + m2, u);
                    }
                }
                break;
            case copy::scalar:
                for (size_t j = 0; j < pm.within.size(); ++j) {
                    if constexpr (in)
                        x[pm.within[j]] = a[2 * j], y[pm.within[j]] = a[2 * j + 1];
                    else
                        a[2 * j] = scale * x[pm.within[j]], a[2 * j + 1] = scale * y[pm.within[j]];
                }
                break;
        }
    }
}

NATIVE_SIMD_CLONES void gather(const cplx* data, uint64_t base, const piece_map& pm, double* re, double* im) {
    copy_piece<true>(const_cast<double*>(reinterpret_cast<const double*>(data + base)), pm, re, im, 1.0);
}

/// Copies the piece back, multiplied by `scale`.
NATIVE_SIMD_CLONES void scatter(cplx* data, uint64_t base, const piece_map& pm, double* re, double* im, double scale) {
    copy_piece<false>(reinterpret_cast<double*>(data + base), pm, re, im, scale);
}

/// For every combination j of the given array bits (the first least significant): the offset those bits
/// spell in the array (at[j]) and in the scratch arrays (to[j]), `scratch` giving each bit's scratch bit.
struct offsets {
    std::vector<uint64_t> at, to;
};

offsets combinations(const std::vector<int>& bits, const std::array<int, 64>& scratch) {
    const size_t n = size_t(1) << bits.size();
    offsets o{std::vector<uint64_t>(n, 0), std::vector<uint64_t>(n, 0)};
    for (size_t j = 1; j < o.at.size(); ++j) {
        const int b = bits[size_t(std::countr_zero(j))];
        o.at[j] = o.at[j & (j - 1)] | (uint64_t(1) << b);
        o.to[j] = o.to[j & (j - 1)] | (uint64_t(1) << scratch[size_t(b)]);
    }
    return o;
}

/// The layout of a piece for a block on `block_bits` with `pad` pad bits: the scratch bit of each array bit
/// (`local`), the piece's bits and its copy plan. `extra` more pads, the next lowest bits outside the block,
/// take the scratch bits above the block's: the piece is then 2^extra pieces of the smaller layout side by
/// side, copied together in runs up to 2^extra times as long.
struct piece_layout {
    std::array<int, 64> local{};
    uint64_t bits = 0;
    piece_map map;
};

/// The run length of a piece for a block on `block_bits` with `pad` pad bits and no extra ones: 2^(the
/// piece's lowest contiguous bits).
uint64_t piece_run_len(uint64_t block_bits, int pad) {
    uint64_t bits = block_bits;
    for (int k = 0; k < pad; ++k) bits |= ~bits & (bits + 1);  // the lowest bit outside
    return uint64_t(1) << std::countr_one(bits);
}

piece_layout make_layout(uint64_t block_bits, int pad, int n_bits, int extra = 0) {
    using copy = piece_map::copy;
    piece_layout pl;
    pl.bits = block_bits;
    std::vector<int> pads, outer;  // ascending
    for (int bit = 0; int(pads.size() + outer.size()) < pad + extra; ++bit)
        if (!(block_bits >> bit & 1))
            (int(pads.size()) < pad ? pads : outer).push_back(bit), pl.bits |= uint64_t(1) << bit;
    const int c = std::countr_one(pl.bits);
    pl.map.run_len = uint64_t(1) << c;
    int q = 0;
    while (q < int(pads.size()) && pads[size_t(q)] == q) ++q;

    piece_map& pm = pl.map;
    // The pads that take scratch bits 0 and 1 (in that order), or none.
    std::vector<int> first;
    if (q >= 2) {
        pm.kind = copy::runs;
        for (int bit = 0; bit < q; ++bit) first.push_back(bit);
        pm.R = uint64_t(1) << q;
    } else if (pads.size() >= 2) {
        pm.kind = q == 1 ? copy::pairs : copy::quads;
        first = {pads[0], pads[1]};
        pm.m1 = uint64_t(1) << (q == 1 ? pads[1] : pads[0]);
        pm.m2 = uint64_t(1) << pads[1];
    }
    int next = 0;
    for (int bit : first) pl.local[size_t(bit)] = next++;
    for (int bit : pads)
        if (std::find(first.begin(), first.end(), bit) == first.end()) pl.local[size_t(bit)] = next++;
    for (uint64_t m = block_bits; m; m &= m - 1) pl.local[size_t(std::countr_zero(m))] = next++;
    for (int bit : outer) pl.local[size_t(bit)] = next++;

    // Bits of a run that the vector step covers, and the others.
    uint64_t step = 0;
    for (int bit : first) step |= uint64_t(1) << bit;
    if (pm.kind == copy::quads) step |= 1, pm.lane1 = uint64_t(1) << pl.local[0];
    std::vector<int> low, high, rest;
    for (int bit = 0; bit < n_bits; ++bit) {
        if (!(pl.bits >> bit & 1)) continue;
        if (bit >= c)
            high.push_back(bit);
        else if (!(step >> bit & 1))
            rest.push_back(bit);
        if (bit < c) low.push_back(bit);
    }
    offsets runs = combinations(high, pl.local);
    pm.run_at = std::move(runs.at), pm.run_to = std::move(runs.to);
    if (pm.kind == copy::scalar) {
        pm.within = combinations(low, pl.local).to;
    } else {
        offsets inner = combinations(rest, pl.local);
        pm.in_at = std::move(inner.at), pm.in_to = std::move(inner.to);
    }
    return pl;
}

/// The block's operations on scratch bits, in an order that groups them into register tiles (with `tiles`;
/// each two operations or more on bits above the vector lanes) and single operations: wide tiles of three bits
/// with `wide`, otherwise of at most two.
tiled_block plan_tiles(std::span<const operation> ops, int local_bits, bool tiles, bool wide) {
    tiled_block tb;
    // 2^11 values in two halves: 32 KiB, within the first-level cache.
    constexpr int first_level_bits = 11;
    if (local_bits > first_level_bits) tb.chunk_bits = first_level_bits;
    auto single = [&](const operation& op) {
        const bool chunked = 63 - std::countl_zero(op.touched()) < tb.chunk_bits;
        tb.order.push_back({false, chunked, uint32_t(tb.ops.size())});
        tb.ops.emplace_back(op, chunked ? tb.chunk_bits : local_bits);
    };
    if (!tiles) {
        for (const operation& op : ops) single(op);
        return tb;
    }
    // The part's operations into `tile`; those it does not take one by one between its tiles.
    auto fill = [&](auto&& tile, std::span<const operation> part) {
        for (const operation& op : part) {
            if (tile.add(op)) continue;
            tile.close();
            single(op);
        }
        tile.close();
    };
    const op_schedule s = make_schedule(ops, local_bits, wide ? 3 : 2);
    for (const op_block& b : s.blocks) {
        std::span<const operation> part(s.ops.data() + b.first, b.last - b.first);
        if (part.size() < 2) {
            single(part[0]);
            continue;
        }
        if (wide) {
            // The part's bits, completed by the lowest others above the lanes.
            std::array<int, 3> bits{};
            int n = 0;
            for (uint64_t m = b.bits; m && n < 3; m &= m - 1) bits[size_t(n++)] = std::countr_zero(m);
            for (int bit = 3; bit < local_bits && n < 3; ++bit)
                if (!(b.bits >> bit & 1)) bits[size_t(n++)] = bit;
            std::sort(bits.begin(), bits.begin() + n);
            if (n == 3 && (b.bits & 7) == 0 && std::popcount(b.bits) <= 3) {
                fill(wide_tile_builder(tb, bits), part);
                continue;
            }
        } else {
            // The tile's bits: the part's, or its one bit and the lowest other above the lanes, if the piece has
            // one.
            int lo = std::countr_zero(b.bits), hi = 63 - std::countl_zero(b.bits);
            if (lo == hi) {
                const int other = lo == 2 ? 3 : 2;
                lo = std::min(lo, other), hi = std::max(hi, other);
            }
            if (std::popcount(b.bits) <= 2 && (b.bits & 3) == 0 && hi < local_bits) {
                fill(tile_builder(tb, lo, hi), part);
                continue;
            }
        }
        for (const operation& op : part) single(op);
    }
    return tb;
}

int ceil_log2(uint64_t v) { return v <= 1 ? 0 : 64 - std::countl_zero(v - 1); }

class block_pass {
public:
    block_pass(cplx* data, int n_bits, int local_bits, bool tiles, const parallel_for& pf)
        : data_(data),
          n_bits_(n_bits),
          local_bits_(local_bits),
          tiles_(tiles),
          pf_(pf),
          half_(std::max(size_t(1) << local_bits, size_t(8))) {}

    void run(const op_block& b, std::span<const operation> ops) {
        const int pad = local_bits_ - std::popcount(b.bits);
        // Pieces whose runs are short are copied several at a time (the next bits outside the piece as outer
        // pads), so that the copies read and write runs of 1 KiB or more where the array has enough pieces
        // for every worker. The operations run on each of them as on a piece of its own.
        int extra = 0;
        const uint64_t run_len = piece_run_len(b.bits, pad);
        while (extra < max_extra && (run_len << extra) < 64 &&
               (n_bits_ - local_bits_ - extra - 1) >= ceil_log2(uint64_t(pf_.threads()) * 4))
            ++extra;
        const piece_layout layout = make_layout(b.bits, pad, n_bits_, extra);
        if (scratch_.size() < size_t(pf_.threads()) * 2 * (half_ << extra))
            scratch_ = aligned_array<double>(size_t(pf_.threads()) * 2 * (half_ << extra));
        const piece_map& pm = layout.map;
        const std::array<int, 64>& local = layout.local;
        const uint64_t piece_bits = layout.bits;

        local_ops_.clear();
        for (operation op : ops) {
            for (int t = 0; t < op.n_targets; ++t) op.bits[size_t(t)] = local[size_t(op.bits[size_t(t)])];
            uint64_t controls = 0;
            for (uint64_t m = op.controls; m; m &= m - 1) controls |= uint64_t(1) << local[size_t(std::countr_zero(m))];
            op.controls = controls;
            local_ops_.push_back(op);
        }
        const tiled_block tb =
            plan_tiles(local_ops_, local_bits_, tiles_ && pad >= 2, pad >= 3 && wide_register_tiles());

        // Pieces are numbered by the bits outside piece_bits; piece p starts at the index those bits spell.
        const group_index pieces(n_bits_, piece_bits, 0);
        const uint64_t n_pieces = pieces.runs * pieces.run;
        const int L = local_bits_;
        const size_t half = half_ << extra;
        pf_.run(n_pieces, n_pieces << (L + extra), [&](chunk ch) {
            double* re = scratch_.data() + size_t(ch.worker) * 2 * half;
            double* im = re + half;
            assert(reinterpret_cast<uintptr_t>(re) % 64 == 0 && reinterpret_cast<uintptr_t>(im) % 64 == 0);
            for (uint64_t p = ch.begin; p < ch.end; ++p) {
                const uint64_t base = pieces.base(p);
                gather(data_, base, pm, re, im);
                for (size_t part = 0; part < half; part += half_) apply_tiled(re + part, im + part, L, tb);
                scatter(data_, base, pm, re, im, tb.scale);
            }
        });
    }

private:
    cplx* data_;
    int n_bits_, local_bits_;
    bool tiles_;
    const parallel_for& pf_;
    static constexpr int max_extra = 3;
    size_t half_;                    // doubles per scratch half of one piece: 2^local_bits, at least a cache line
    aligned_array<double> scratch_;  // one row of two halves per worker, each half 64-byte aligned; grown to
                                     // the largest piece a pass copies
    std::vector<operation> local_ops_;
};

/// Multiplies the collected phase into the operation without controls whose body it makes least dearer (the
/// last among equals); with none, applies it as an operation of its own on the bit of the last operation.
void fold_phase(fused_operations& f) {
    ptrdiff_t best = -1;
    int best_added = 0;
    operation best_op;
    for (size_t i = 0; i < f.ops.size(); ++i) {
        const operation& op = f.ops[i];
        if (op.controls != 0) continue;
        std::array<cplx, 16> m = op.m;
        for (size_t e = 0; e < (op.n_targets == 1 ? 4u : 16u); ++e) m[e] *= f.phase;
        const operation scaled = make_operation(std::span<const int>(op.bits.data(), size_t(op.n_targets)),
                                                std::span<const cplx>(m.data(), op.n_targets == 1 ? 4 : 16));
        const int added = cost(scaled.kind) - cost(op.kind);
        if (best < 0 || added <= best_added) best = ptrdiff_t(i), best_added = added, best_op = scaled;
    }
    if (best >= 0) {
        f.ops[size_t(best)] = best_op;
    } else {
        const cplx p[4] = {f.phase, 0.0, 0.0, f.phase};
        f.ops.push_back(make_operation(std::span<const int>(f.ops.back().bits.data(), 1), p));
    }
    f.phase = 1.0;
}

struct piece_size {
    int local_bits, pad;
};

piece_size piece_size_of(int n_bits, const parallel_for& pf, const run_options& options) {
    const int wanted = options.local_bits ? options.local_bits : 14;
    const int pad = options.pad_bits ? options.pad_bits : 3;
    // Enough pieces to keep every worker busy, each still holding the largest block.
    return {std::min(wanted, n_bits - ceil_log2(uint64_t(pf.threads()) * 4)), pad};
}

}  // namespace

void copy_pieces(cplx* data, int n_bits, uint64_t block_bits, const parallel_for& pf, const run_options& options) {
    const piece_size size = piece_size_of(n_bits, pf, options);
    if (std::popcount(block_bits) > size.local_bits - size.pad || (n_bits < 64 && block_bits >> n_bits))
        throw std::invalid_argument("the block does not fit a piece");
    block_pass pass(data, n_bits, size.local_bits, options.register_tiles, pf);
    pass.run({block_bits, 0, 0}, {});
}

void run_operations(cplx* data, int n_bits, std::span<const operation> ops, const parallel_for& pf,
                    const run_options& options) {
    const auto [local_bits, pad] = piece_size_of(n_bits, pf, options);
    const int max_bits = local_bits - pad;
    const bool direct = n_bits <= options.direct_bits || max_bits < 2 || ops.size() < 2;
    // In register tiles the parts of a product are cheaper than its dense form (H and RX: a sum and
    // difference and four multiply-adds, against sixteen).
    fused_operations f = fuse(ops, direct || !options.register_tiles || pad < 2);
    if (f.phase != 1.0 && !f.ops.empty()) fold_phase(f);
    interrupt_poller interrupts;
    if (direct || f.ops.size() < 2) {
        for (const operation& op : f.ops) {
            interrupts.poll();
            apply(data, n_bits, op, pf);
        }
        return;
    }
    const op_schedule s = make_schedule(f.ops, n_bits, max_bits);
    block_pass pass(data, n_bits, local_bits, options.register_tiles, pf);
    // A long block runs in slices of operations, each one pass over the array, so that an interrupt is seen
    // between them; a slice costs its gather and scatter again, small beside its operations.
    constexpr size_t slice = 128;
    for (const op_block& b : s.blocks) {
        std::span<const operation> block_ops(s.ops.data() + b.first, b.last - b.first);
        if (block_ops.size() == 1 || std::popcount(b.bits) > max_bits) {
            interrupts.poll();
            apply(data, n_bits, block_ops[0], pf);
        } else {
            for (size_t i = 0; i < block_ops.size(); i += slice) {
                interrupts.poll();
                pass.run(b, block_ops.subspan(i, std::min(slice, block_ops.size() - i)));
            }
        }
    }
}

}  // namespace native

namespace native {

namespace {

NATIVE_SIMD_CLONES void copy_doubles(double* to, const double* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

NATIVE_SIMD_CLONES void add_doubles(double* to, const double* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] += from[i];
}

using local_sum = std::vector<std::vector<indexed_operation>>;

/// Runs `sums` on one piece held at `piece` (re in the first `half` doubles, im in the next); `work` and
/// `total` are two more pieces of the same size. Returns the piece holding the result (one of the three).
double* run_sums_on_piece(double* piece, double* work, double* total, size_t half, std::span<const local_sum> sums) {
    const size_t n = 2 * half;
    for (const local_sum& s : sums) {
        if (s.size() == 1) {
            apply_split(piece, piece + half, s[0]);
            continue;
        }
        // total = term 0 on a copy; terms 1 .. k-2 on copies added in; the last term on the piece itself.
        copy_doubles(total, piece, n);
        apply_split(total, total + half, s[0]);
        for (size_t t = 1; t + 1 < s.size(); ++t) {
            copy_doubles(work, piece, n);
            apply_split(work, work + half, s[t]);
            add_doubles(total, work, n);
        }
        apply_split(piece, piece + half, s.back());
        add_doubles(total, piece, n);
        std::swap(piece, total);
    }
    return piece;
}

/// `sums` with every operation's bits mapped through `local` and grouped for pieces of 2^bits amplitudes.
std::vector<local_sum> localise(std::span<const operation_sum> sums, const std::array<int, 64>* local, int bits) {
    std::vector<local_sum> out;
    out.reserve(sums.size());
    for (const operation_sum& s : sums) {
        local_sum& ls = out.emplace_back();
        for (const std::vector<operation>& term : s) {
            std::vector<indexed_operation>& lt = ls.emplace_back();
            for (operation op : term) {
                if (local) {
                    for (int t = 0; t < op.n_targets; ++t) op.bits[size_t(t)] = (*local)[size_t(op.bits[size_t(t)])];
                    uint64_t controls = 0;
                    for (uint64_t m = op.controls; m; m &= m - 1)
                        controls |= uint64_t(1) << (*local)[size_t(std::countr_zero(m))];
                    op.controls = controls;
                }
                lt.emplace_back(op, bits);
            }
        }
    }
    return out;
}

}  // namespace

void run_sums(cplx* data, int n_bits, std::span<const operation_sum> sums, const parallel_for& pf) {
    uint64_t touched = 0;
    for (const operation_sum& s : sums) {
        if (s.empty()) throw std::invalid_argument("an operation sum needs at least one term");
        for (const std::vector<operation>& term : s)
            for (const operation& op : term) touched |= op.touched();
    }
    constexpr int piece_bits = 12;  // three pieces of 64 KiB each per worker
    if (std::popcount(touched) > 8) throw std::invalid_argument("operation sums touch more than 8 bits");
    if (n_bits < 64 && (touched >> n_bits) != 0) throw std::invalid_argument("operation bit out of range");

    if (n_bits <= piece_bits) {
        // The whole array is one piece.
        const size_t size = size_t(1) << n_bits, half = std::max(size, size_t(8));
        aligned_array<double> scratch(6 * half);
        double* piece = scratch.data();
        for (size_t i = 0; i < size; ++i) piece[i] = data[i].real(), piece[half + i] = data[i].imag();
        const std::vector<local_sum> local = localise(sums, nullptr, n_bits);
        const double* out = run_sums_on_piece(piece, piece + 2 * half, piece + 4 * half, half, local);
        for (size_t i = 0; i < size; ++i) data[i] = cplx(out[i], out[half + i]);
        return;
    }

    const piece_layout layout = make_layout(touched, piece_bits - std::popcount(touched), n_bits);
    const std::vector<local_sum> local = localise(sums, &layout.local, piece_bits);
    const group_index pieces(n_bits, layout.bits, 0);
    const uint64_t n_pieces = pieces.runs * pieces.run;
    const size_t half = size_t(1) << piece_bits;
    aligned_array<double> scratch(size_t(pf.threads()) * 6 * half);
    pf.run(n_pieces, n_pieces << piece_bits, [&](chunk ch) {
        double* mine = scratch.data() + size_t(ch.worker) * 6 * half;
        for (uint64_t p = ch.begin; p < ch.end; ++p) {
            const uint64_t base = pieces.base(p);
            gather(data, base, layout.map, mine, mine + half);
            double* out = run_sums_on_piece(mine, mine + 2 * half, mine + 4 * half, half, local);
            scatter(data, base, layout.map, out, out + half, 1.0);
        }
    });
}

}  // namespace native
