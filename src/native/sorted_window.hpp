// native/sorted_window.hpp: a sorted copy of a bounded window of doubles, kept in step with the window one
// value at a time (binary search and one memmove per change), and NumPy's linear-method percentile over it.
//
// `percentile` repeats `numpy.percentile(window, q)` step for step: quantile q / 100, virtual index
// (n - 1) * quantile, neighbours floor and floor + 1 (both the last element when the index reaches n - 1,
// where the weight becomes index + 1), and NumPy's two-sided interpolation. A held NaN makes every
// percentile NaN, as NumPy's sort puts it last. Compile users without floating-point contraction.
#pragma once

#include "native/export.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace native NATIVE_EXPORT {

class sorted_window {
public:
    /// Adds one value.
    void insert(double v) {
        if (std::isnan(v)) {
            ++nans_;
            return;
        }
        values_.insert(std::upper_bound(values_.begin(), values_.end(), v), v);
    }

    /// Removes one value equal to `v`; false when no such value is held.
    bool erase(double v) {
        if (std::isnan(v)) {
            if (nans_ == 0) return false;
            --nans_;
            return true;
        }
        auto at = std::lower_bound(values_.begin(), values_.end(), v);
        if (at == values_.end() || *at != v) return false;
        values_.erase(at);
        return true;
    }

    /// Replaces the contents by `n` values in any order.
    void assign(const double* v, size_t n) {
        values_.clear();
        nans_ = 0;
        values_.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (std::isnan(v[i]))
                ++nans_;
            else
                values_.push_back(v[i]);
        std::sort(values_.begin(), values_.end());
    }

    void clear() {
        values_.clear();
        nans_ = 0;
    }

    /// Number of values held, NaNs included.
    size_t size() const { return values_.size() + nans_; }

    /// numpy.percentile of the held values at `q` (0 to 100, linear method). Requires size() > 0.
    double percentile(double q) const {
        if (nans_) return std::numeric_limits<double>::quiet_NaN();
        const size_t n = values_.size();
        const double quantile = q / 100.0;
        const double virtual_index = double(n - 1) * quantile;
        double previous = std::floor(virtual_index);
        size_t lo = size_t(previous), hi = lo + 1;
        if (virtual_index >= double(n - 1)) {
            lo = hi = n - 1;
            previous = -1.0;  // NumPy's index -1: the weight is measured from it
        }
        const double gamma = virtual_index - previous;
        const double a = values_[lo], b = values_[hi];
        const double diff = b - a;
        return gamma >= 0.5 ? b - diff * (1 - gamma) : a + diff * gamma;
    }

private:
    std::vector<double> values_;  // ascending, no NaN
    size_t nans_ = 0;
};

}  // namespace native
