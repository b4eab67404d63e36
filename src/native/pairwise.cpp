/*
 * Adds runs of doubles with one recursive helper and builds the mean and variance on it. The
 * variance makes two passes, first for the mean and then over a temporary array of squared
 * deviations, so both sums use the same order.
 */
#include "native/pairwise.hpp"

#include <vector>

namespace native {

namespace {

constexpr size_t block_size = 128;

double sum_of(const double* a, size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= block_size) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        // Stops at the last whole group of eight: for n = 20 it adds elements 8 to 15, leaving 16
        // to 19 to the loop below.
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    // Rounds the half down to a multiple of 8, so 200 values split into 96 and 104.
    n2 -= n2 % 8;
    return sum_of(a, n2) + sum_of(a + n2, n - n2);
}

}  // namespace

// NumPy's reduction starts from the identity 0.0 and adds the pairwise sum of the whole run.
double pairwise_sum(std::span<const double> values) { return 0.0 + sum_of(values.data(), values.size()); }

double pairwise_mean(std::span<const double> values) {
    return pairwise_sum(values) / static_cast<double>(values.size());
}

double pairwise_variance(std::span<const double> values) {
    double mean = pairwise_mean(values);
    std::vector<double> squares(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        double d = values[i] - mean;
        squares[i] = d * d;
    }
    return pairwise_sum(squares) / static_cast<double>(values.size());
}

}  // namespace native
