// native/mt19937.cpp: seeding, state loading and the distributions of NumPy's legacy RandomState.
//
// Each formula keeps NumPy's operation order and types (integer products stay integer where NumPy's
// are), and this file is compiled without floating-point contraction, so results agree to the bit.
#include "native/mt19937.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>

namespace native {

namespace {

// In regenerate(), word i is combined with the word 397 places ahead of it, counted modulo 624.
constexpr int shift_size = 397;
constexpr std::uint32_t matrix_a = 0x9908b0dfu;
// This mask and lower_mask share no bit and together cover the whole word, so a twist takes each
// bit from exactly one of two neighbouring words.
constexpr std::uint32_t upper_mask = 0x80000000u;
constexpr std::uint32_t lower_mask = 0x7fffffffu;

}  // namespace

// ---------------------------------------------------------------- seeding

void mt19937::seed(std::uint32_t seed) {
    // Each word is computed from the one before it, relying on unsigned arithmetic wrapping modulo
    // 2^32. The value computed in the last pass is not stored.
    for (int i = 0; i < key_size; ++i) {
        key_[i] = seed;
        seed = 1812433253u * (seed ^ (seed >> 30)) + static_cast<std::uint32_t>(i + 1);
    }
    // Marks the block as used up, so the next draw regenerates before it reads a word. The cached
    // normal belongs to the previous stream and would otherwise be returned by standard_normal().
    pos_ = key_size;
    has_gauss_ = false;
    gauss_ = 0.0;
}

void mt19937::seed(std::span<const std::uint32_t> init_key) {
    if (init_key.empty()) throw std::invalid_argument("Seed must be non-empty");
    // Besides filling key_ with a fixed pattern to mix into, this call resets pos_ and the cached
    // normal, so the rest only has to touch key_.
    seed(19650218u);
    const std::size_t length = init_key.size();
    std::size_t i = 1, j = 0;
    // Taking the larger of the two lengths lets every word of init_key enter the mix: j wraps when
    // init_key is short, i when it is long.
    for (std::size_t k = std::max<std::size_t>(key_size, length); k > 0; --k) {
        key_[i] =
            (key_[i] ^ ((key_[i - 1] ^ (key_[i - 1] >> 30)) * 1664525u)) + init_key[j] + static_cast<std::uint32_t>(j);
        // Each step reads key_[i - 1], so the last word is copied to position 0 before i restarts
        // at 1.
        if (++i >= key_size) {
            key_[0] = key_[key_size - 1];
            i = 1;
        }
        if (++j >= length) j = 0;
    }
    // Continues from wherever i stopped. 623 steps over the positions 1 to 623 update each of them
    // once more.
    for (std::size_t k = key_size - 1; k > 0; --k) {
        key_[i] = (key_[i] ^ ((key_[i - 1] ^ (key_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
        if (++i >= key_size) {
            key_[0] = key_[key_size - 1];
            i = 1;
        }
    }
    key_[0] = 0x80000000u;  // most significant bit set: the key is never all zero
}

// ------------------------------------------------------------------ state

void mt19937::set_state(std::span<const std::uint32_t, key_size> key, int pos, bool has_gauss, double gauss) {
    // Position 624 is valid and means that no word of the block is left. The check comes before
    // any write, so a throw leaves the stream unchanged.
    if (pos < 0 || pos > key_size) {
        throw std::invalid_argument("MT19937 position " + std::to_string(pos) + " is outside 0 to 624");
    }
    std::copy(key.begin(), key.end(), key_.begin());
    pos_ = pos;
    has_gauss_ = has_gauss;
    gauss_ = gauss;
}

void mt19937::regenerate() {
    // Joins the top bit of word i with the low 31 bits of the next word, shifts the result right,
    // and applies matrix_a only if the bit shifted out was 1.
    auto twist = [this](int i, int next, int shifted) {
        std::uint32_t y = (key_[i] & upper_mask) | (key_[next] & lower_mask);
        key_[i] = key_[shifted] ^ (y >> 1) ^ ((y & 1u) ? matrix_a : 0u);
    };
    int i = 0;
    // The update is in place and must run upwards: words 0 to 226 read shifted words of the old
    // block, while later ones read words already replaced, such as word 227 reading the new word
    // 0.
    for (; i < key_size - shift_size; ++i) twist(i, i + 1, i + shift_size);
    for (; i < key_size - 1; ++i) twist(i, i + 1, i + shift_size - key_size);
    twist(key_size - 1, 0, shift_size - 1);
    pos_ = 0;
}

// --------------------------------------------------------- distributions

void mt19937::throw_empty_range(std::int64_t low) {
    // NumPy names the bound the caller most likely got wrong: the only one given when low is 0.
    throw std::invalid_argument(low == 0 ? "high <= 0" : "low >= high");
}

double mt19937::uniform(double low, double high) {
    const double range = high - low;
    // Catches infinite or NaN bounds and also finite ones whose difference overflows, such as
    // -1e308 and 1e308. No word has been drawn yet when it throws.
    if (!std::isfinite(range)) throw std::overflow_error("Range exceeds valid bounds");
    return low + range * next_double();
}

double mt19937::standard_normal() {
    if (has_gauss_) {
        has_gauss_ = false;
        const double cached = gauss_;
        gauss_ = 0.0;
        return cached;
    }
    double x1, x2, r2;
    // Draws points in the square from -1 to 1 until one falls inside the unit circle. Zero is
    // refused because the logarithm and the division below need r2 > 0.
    do {
        x1 = 2.0 * next_double() - 1.0;
        x2 = 2.0 * next_double() - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    // The x1 value is kept and the x2 value returned; swapping them would change the order of the
    // output.
    gauss_ = f * x1;
    has_gauss_ = true;
    return f * x2;
}

double mt19937::normal(double loc, double scale) {
    // -0.0 is rejected too: NumPy tests the sign bit.
    if (!std::isnan(scale) && std::signbit(scale)) throw std::invalid_argument("scale < 0");
    return loc + scale * standard_normal();
}

std::int64_t mt19937::binomial(std::int64_t n, double p) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected as
    // well.
    if (!(p >= 0.0 && p <= 1.0)) throw std::invalid_argument("p < 0, p > 1 or p is NaN");
    if (n < 0) throw std::invalid_argument("n < 0");
    if (p <= 0.5) return p * n <= 30.0 ? binomial_inversion(n, p) : binomial_btpe(n, p);
    // Counts failures instead, since both samplers are used with p <= 0.5. For n = 100 and p =
    // 0.9, q * n is about 10, so inversion draws the failures and the result is 100 minus them.
    const double q = 1.0 - p;
    return n - (q * n <= 30.0 ? binomial_inversion(n, q) : binomial_btpe(n, q));
}

std::int64_t mt19937::binomial_inversion(std::int64_t n, double p) {
    const double q = 1.0 - p;
    // The probability of zero successes, q^n, computed through the logarithm.
    const double qn = std::exp(n * std::log(q));
    const double np = n * p;
    const double limit = np + 10.0 * std::sqrt(np * q + 1);
    // The search stops at n or ten widened standard deviations above the mean, whichever is less.
    // For n = 100 and p = 0.1 the limit is about 41.6, so bound is 41.
    const auto bound = static_cast<std::int64_t>(n < limit ? static_cast<double>(n) : limit);
    std::int64_t x = 0;
    double px = qn;
    double u = next_double();
    // Subtracts the probabilities of 0, 1, 2, ... from u until the remainder fits in the current
    // one. Passing bound starts over with a new uniform.
    while (u > px) {
        ++x;
        if (x > bound) {
            x = 0;
            px = qn;
            u = next_double();
        } else {
            u -= px;
            // Steps from the probability of x - 1 to that of x by their ratio, avoiding
            // factorials.
            px = ((n - x + 1) * p * px) / (x * q);
        }
    }
    return x;
}

// Kachitvichyanukul and Schmeiser's BTPE (triangle, parallelogram, exponential tails), for p <= 0.5,
// with NumPy's sign correction of the last two Stirling terms.
std::int64_t mt19937::binomial_btpe(std::int64_t n, double p) {
    const double r = p, q = 1.0 - p;
    const double fm = n * r + r;
    // The mode of the distribution, around which the regions are laid out. For n = 100 and p =
    // 0.5, m is 50, p1 is 8.5, and the central part runs from xl = 42 to xr = 59.
    const auto m = static_cast<std::int64_t>(std::floor(fm));
    const double p1 = std::floor(2.195 * std::sqrt(n * r * q) - 4.6 * q) + 0.5;
    const double xm = m + 0.5;
    const double xl = xm - p1;
    const double xr = xm + p1;
    const double c = 0.134 + 20.5 / (15.3 + m);
    double a = (fm - xl) / (fm - xl * r);
    const double laml = a * (1.0 + a / 2.0);
    a = (xr - fm) / (xr * q);
    const double lamr = a * (1.0 + a / 2.0);
    // p1 to p4 are running totals of the region areas, so a uniform u below p4 picks a region in
    // proportion to its area.
    const double p2 = p1 * (1.0 + 2.0 * c);
    const double p3 = p2 + c / laml;
    const double p4 = p3 + c / lamr;
    const double nrq = n * r * q;

    for (;;) {
        const double u = next_double() * p4;
        double v = next_double();
        std::int64_t y;
        if (u <= p1) {  // triangle: accepted at once
            return static_cast<std::int64_t>(std::floor(xm - p1 * v + u));
        }
        if (u <= p2) {  // parallelogram
            const double x = xl + (u - p1) / c;
            // Rescales v to a height relative to the peak, which the acceptance tests below
            // compare with f(y) / f(m).
            v = v * c + 1.0 - std::fabs(m - x + 0.5) / p1;
            if (v > 1.0) continue;
            y = static_cast<std::int64_t>(std::floor(x));
        } else if (u <= p3) {  // left exponential tail; v == 0 would make the cast undefined
            y = static_cast<std::int64_t>(std::floor(xl + std::log(v) / laml));
            if (y < 0 || v == 0.0) continue;
            v = v * (u - p2) * laml;
        } else {  // right exponential tail
            y = static_cast<std::int64_t>(std::floor(xr - std::log(v) / lamr));
            if (y > n || v == 0.0) continue;
            v = v * (u - p3) * lamr;
        }

        const std::int64_t k = std::llabs(y - m);
        // The product takes k steps, so it is used near the mode, and also far out, where the
        // squeeze is not applied.
        if (!(k > 20 && k < nrq / 2.0 - 1)) {
            // Explicit evaluation of f(y) / f(m).
            const double s = r / q;
            // f(i) / f(i - 1) equals a_s / i - s, so f is multiplied going up from m and divided
            // going down from it.
            const double a_s = s * (n + 1);
            double f = 1.0;
            if (m < y) {
                for (std::int64_t i = m + 1; i <= y; ++i) f *= (a_s / i - s);
            } else if (m > y) {
                for (std::int64_t i = y + 1; i <= m; ++i) f /= (a_s / i - s);
            }
            if (v > f) continue;
            return y;
        }

        // Squeeze on log(f(y) / f(m)), then the Stirling-bound test.
        const double rho = (k / nrq) * ((k * (k / 3.0 + 0.625) + 0.16666666666666666) / nrq + 0.5);
        // The exponent of the normal approximation; rho is the margin around it. Only a log_v
        // within that margin reaches the costlier test below.
        const double t = -k * k / (2 * nrq);
        const double log_v = std::log(v);
        if (log_v < t - rho) return y;
        if (log_v > t + rho) continue;

        const double x1 = static_cast<double>(y) + 1;
        const double f1 = static_cast<double>(m) + 1;
        const double z = static_cast<double>(n) + 1 - static_cast<double>(m);
        const double w = static_cast<double>(n) - static_cast<double>(y) + 1;
        const double x2 = x1 * x1, f2 = f1 * f1, z2 = z * z, w2 = w * w;
        const double bound = xm * std::log(f1 / x1) + (n - m + 0.5) * std::log(z / w) +
                             (y - m) * std::log(w * r / (x1 * q)) +
                             (13860. - (462. - (132. - (99. - 140. / f2) / f2) / f2) / f2) / f1 / 166320. +
                             (13860. - (462. - (132. - (99. - 140. / z2) / z2) / z2) / z2) / z / 166320. -
                             (13860. - (462. - (132. - (99. - 140. / x2) / x2) / x2) / x2) / x1 / 166320. -
                             (13860. - (462. - (132. - (99. - 140. / w2) / w2) / w2) / w2) / w / 166320.;
        if (log_v > bound) continue;
        return y;
    }
}

std::vector<std::int64_t> mt19937::permutation(std::size_t n) {
    std::vector<std::int64_t> out(n);
    std::iota(out.begin(), out.end(), std::int64_t{0});
    shuffle(std::span<std::int64_t>(out));
    return out;
}

// -------------------------------------------------------- weighted choice

weighted_choice::weighted_choice(std::span<const double> p, double tolerance) {
    if (p.empty()) throw std::invalid_argument("a must be greater than 0 unless no samples are taken");
    // Kahan summation in NumPy's order decides whether the probabilities sum to 1.
    double sum = p[0], compensation = 0.0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const double y = p[i] - compensation;
        const double t = sum + y;
        compensation = (t - sum) - y;
        sum = t;
    }
    // Must precede the other two checks, because comparisons with NaN are false and would let it
    // through.
    if (std::isnan(sum)) throw std::invalid_argument("probabilities contain NaN");
    if (std::any_of(p.begin(), p.end(), [](double x) { return x < 0; })) {
        throw std::invalid_argument("probabilities are not non-negative");
    }
    if (std::fabs(sum - 1.0) > tolerance) throw std::invalid_argument("probabilities do not sum to 1");

    // cumsum (a plain running sum), then every entry divided by the last one.
    cdf_.resize(p.size());
    std::partial_sum(p.begin(), p.end(), cdf_.begin());
    // A nonzero last entry divided by itself is exactly 1, so a draw below 1 finds an index within
    // range.
    const double last = cdf_.back();
    for (double& x : cdf_) x /= last;
}

std::size_t weighted_choice::operator()(mt19937& stream) const {
    const double u = stream.next_double();
    // Finds the first entry strictly above u, so outcomes of probability 0 are skipped: for p =
    // {0.5, 0, 0.5}, u = 0.5 gives index 2.
    return static_cast<std::size_t>(std::upper_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
}

}  // namespace native
