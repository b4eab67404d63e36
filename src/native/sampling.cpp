// native/sampling.cpp: cumulative distributions and histograms for drawing basis states.
#include "native/sampling.hpp"

#include <cmath>
#include <stdexcept>

namespace native {

// Keeps a running sum, then divides by the total, so weights {1, 3} give 0.25, 1 and the last
// entry is exactly 1.
std::vector<double> cumulative(std::span<const double> probabilities) {
    std::vector<double> cdf(probabilities.size());
    double sum = 0.0;
    for (size_t i = 0; i < cdf.size(); ++i) cdf[i] = sum += probabilities[i];
    // The negated comparison also catches a NaN sum, which `sum <= 0.0` would let through.
    if (cdf.empty() || !(sum > 0.0) || !std::isfinite(sum))
        throw std::invalid_argument("probabilities must have a positive, finite sum");
    for (double& c : cdf) c /= sum;
    return cdf;
}

std::vector<uint64_t> histogram(std::span<const uint64_t> samples, uint64_t n_outcomes) {
    std::vector<uint64_t> counts(n_outcomes, 0);
    for (uint64_t s : samples) {
        // Checked before the increment, which would otherwise write past `counts`.
        if (s >= n_outcomes) throw std::out_of_range("sample outside the outcomes");
        ++counts[s];
    }
    return counts;
}

}  // namespace native
