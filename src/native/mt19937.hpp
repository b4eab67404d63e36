// native/mt19937.hpp: the MT19937 stream of NumPy's legacy `RandomState`, reproduced bit for bit.
//
// The state is what `RandomState.get_state()` returns: 624 key words, the position of the next word
// (624 means the block is used up and is regenerated on the next draw) and the cached second normal
// of the polar method (`has_gauss`, `gauss`). Every draw consumes the stream exactly as the
// `RandomState` method of the same name, so a stream loaded from NumPy, advanced here and written back
// leaves NumPy where it would have been after making the same calls itself.
#pragma once

#include "native/export.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace native NATIVE_EXPORT {

class mt19937 {
public:
    static constexpr int key_size = 624;
    using key_type = std::array<std::uint32_t, key_size>;

    /// Seeded as `RandomState(seed)`.
    explicit mt19937(std::uint32_t seed = 0) { this->seed(seed); }

    /// `RandomState.seed(seed)` with an integer in [0, 2**32).
    void seed(std::uint32_t seed);
    /// `RandomState.seed(init_key)` with a sequence of integers in [0, 2**32); throws
    /// std::invalid_argument when `init_key` is empty.
    void seed(std::span<const std::uint32_t> init_key);

    // ------------------------------------------------------------------ state

    const key_type& key() const { return key_; }
    int pos() const { return pos_; }
    bool has_gauss() const { return has_gauss_; }
    double gauss() const { return gauss_; }

    /// Loads a `get_state()` state; throws std::invalid_argument unless 0 <= pos <= 624.
    void set_state(std::span<const std::uint32_t, key_size> key, int pos, bool has_gauss = false, double gauss = 0.0);

    bool operator==(const mt19937&) const = default;

    // ------------------------------------------------------------ raw output

    std::uint32_t next_uint32() {
        if (pos_ == key_size) regenerate();
        std::uint32_t y = key_[pos_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    /// Two words, the first one high.
    std::uint64_t next_uint64() {
        std::uint64_t high = next_uint32();
        return high << 32 | next_uint32();
    }

    /// `random_sample()`: 53 random bits from two words, uniform on [0, 1).
    double next_double() {
        std::int32_t a = static_cast<std::int32_t>(next_uint32() >> 5);
        std::int32_t b = static_cast<std::int32_t>(next_uint32() >> 6);
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

    // --------------------------------------------------------- distributions

    /// A uniform integer in [0, max] by masked rejection, as `RandomState.randint` draws: one word per
    /// try while `max` fits in 32 bits, two words per try beyond.
    std::uint64_t bounded(std::uint64_t max) {
        if (max == 0) return 0;
        std::uint64_t mask = max;
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask |= mask >> 16;
        mask |= mask >> 32;
        if (max <= 0xffffffffu) {
            std::uint64_t value;
            while ((value = next_uint32() & mask) > max) {
            }
            return value;
        }
        if (max == std::numeric_limits<std::uint64_t>::max()) return next_uint64();
        std::uint64_t value;
        while ((value = next_uint64() & mask) > max) {
        }
        return value;
    }

    /// `randint(low, high)` with the default integer dtype: uniform on [low, high). Throws
    /// std::invalid_argument("high <= 0") or ("low >= high") when the range is empty, as NumPy does.
    std::int64_t randint(std::int64_t low, std::int64_t high) {
        if (low >= high) throw_empty_range(low);
        std::uint64_t max = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) - 1;
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + bounded(max));
    }

    /// `uniform(low, high)`: low + (high - low) * random_sample(). Throws std::overflow_error
    /// ("Range exceeds valid bounds") when high - low is not finite.
    double uniform(double low, double high);

    /// `standard_normal()` (and `randn()`): the polar method, which makes two normals per accepted pair
    /// of uniforms and keeps the second one for the next call.
    double standard_normal();
    /// `normal(loc, scale)`: loc + scale * standard_normal(). Throws std::invalid_argument("scale < 0").
    double normal(double loc, double scale);

    /// `binomial(n, p)`: inversion while min(p, 1 - p) * n <= 30, BTPE beyond. Like NumPy it consumes the
    /// stream even when n == 0 or p == 0. Throws std::invalid_argument("n < 0") or
    /// ("p < 0, p > 1 or p is NaN").
    std::int64_t binomial(std::int64_t n, double p);

    /// Fisher-Yates from the last position down, as `RandomState.shuffle` permutes a 1-d array.
    template <typename T>
    void shuffle(std::span<T> items) {
        for (std::size_t i = items.size(); i-- > 1;) {
            std::size_t j = static_cast<std::size_t>(bounded(i));
            std::swap(items[i], items[j]);
        }
    }

    /// `permutation(n)`: a shuffled 0, 1, ..., n - 1.
    std::vector<std::int64_t> permutation(std::size_t n);

private:
    void regenerate();
    [[noreturn]] static void throw_empty_range(std::int64_t low);
    std::int64_t binomial_inversion(std::int64_t n, double p);
    std::int64_t binomial_btpe(std::int64_t n, double p);

    key_type key_{};
    int pos_ = key_size;
    bool has_gauss_ = false;
    double gauss_ = 0.0;
};

/// Outcome sampler of `RandomState.choice(len(p), p=p)`: the cumulative sums of p, divided by their last
/// entry, searched to the right of one `random_sample()` per draw.
class weighted_choice {
public:
    /// The tolerance NumPy allows on the sum of float64 probabilities.
    static double default_tolerance() { return std::sqrt(std::numeric_limits<double>::epsilon()); }

    /// Checks p as `choice` does, with NumPy's messages (std::invalid_argument): "probabilities contain
    /// NaN", "probabilities are not non-negative", "probabilities do not sum to 1" (compensated sum more
    /// than `tolerance` from 1), and "a must be greater than 0 unless no samples are taken" for an
    /// empty p.
    explicit weighted_choice(std::span<const double> p, double tolerance = default_tolerance());

    std::size_t operator()(mt19937& stream) const;
    std::size_t size() const { return cdf_.size(); }
    std::span<const double> cdf() const { return cdf_; }

private:
    std::vector<double> cdf_;
};

}  // namespace native
