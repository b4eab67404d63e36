// native/pairwise.hpp: sums, means and population variances in NumPy's summation order.
//
// NumPy adds contiguous float64 data pairwise: fewer than 8 values left to right; up to 128 values in eight
// interleaved accumulators combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)) plus the remainder left to
// right; longer runs split in two at a multiple of 8. Reproducing that order makes strict threshold tests
// on means (ten values of 0.1 average to exactly 0.1) come out as they do in NumPy.
#pragma once

#include "native/export.hpp"

#include <cstddef>
#include <span>

namespace native NATIVE_EXPORT {

/// numpy.sum of the values (0.0 for none).
double pairwise_sum(std::span<const double> values);
/// numpy.mean of the values (NaN for none, as 0/0).
double pairwise_mean(std::span<const double> values);
/// numpy.var of the values (population: divisor n; NaN for none).
double pairwise_variance(std::span<const double> values);

}  // namespace native
