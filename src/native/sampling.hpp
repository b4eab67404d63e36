// native/sampling.hpp: drawing basis states from a probability distribution.
//
// The draw is NumPy's `choice(len(p), size, p=p)`: the cumulative sums of p divided by their last entry,
// then for each uniform double u in [0, 1) the first index whose cumulative value exceeds u
// (`searchsorted(u, side="right")`). Fed the uniform doubles of a NumPy-compatible MT19937 stream, it gives
// the indices NumPy gives for the same seed.
#pragma once

#include "native/export.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace native NATIVE_EXPORT {

/// Running sums of `probabilities`, each divided by the last. Throws std::invalid_argument when the total is
/// not positive and finite.
std::vector<double> cumulative(std::span<const double> probabilities);

/// The index a uniform double u selects from a cumulative distribution.
inline uint64_t select(std::span<const double> cdf, double u) {
    const uint64_t i = uint64_t(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    return std::min<uint64_t>(i, cdf.size() - 1);  // u below 1 never selects past the end; guard anyway
}

/// Fills `out` with indices drawn by `uniform()`, a callable returning doubles in [0, 1), called once per
/// draw in order.
template <class Uniform>
void sample(std::span<const double> cdf, std::span<uint64_t> out, Uniform&& uniform) {
    for (uint64_t& o : out) o = select(cdf, uniform());
}

/// counts[i] is how often index i occurs in `samples`.
std::vector<uint64_t> histogram(std::span<const uint64_t> samples, uint64_t n_outcomes);

}  // namespace native
