// native/sha256.cpp: SHA-256 (FIPS 180-4).
#include "native/sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only where GCC-style target attributes and x86-64 intrinsics exist; other builds have just
// the portable rounds.
#define KORVANE_SHA_NI 1
#endif

namespace native {

namespace {

constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `n` must be 1 to 31, since a shift by 32 is undefined.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef KORVANE_SHA_NI
// The compression function on the SHA extensions. The state is kept as the vectors ABEF and CDGH that
// sha256rnds2 works on; each call of it makes two rounds. w[4g .. 4g+3] is held in msg[g % 4]: the first
// four groups come from the block, the later ones from sha256msg1/sha256msg2 over the previous four.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(uint32_t* h, const uint8_t* block) {
    // Reverses the bytes within each 32-bit lane, because message words are big-endian and the
    // load is little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);      // CDAB
    const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // EFGH
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    // Kept for the final addition, as the rounds overwrite both vectors.
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i msg[4];
    for (int g = 0; g < 16; ++g) {
        if (g < 4)
            msg[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), byte_swap);
        __m128i wk = _mm_add_epi32(msg[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * g)));
        // The instruction returns the new ABEF, and the old ABEF serves as the new CDGH. The two
        // variables therefore swap roles here and swap back at the second call, so their names are
        // right again after four rounds.
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
        if (g >= 3 && g <= 14) {  // w of group g + 1 = msg2(msg1(w[g-3], w[g-2]) + (w[g-1]:w[g]) >> 32, w[g])
            __m128i& next = msg[(g + 1) % 4];
            // `next` already holds the msg1 result from two groups earlier. At g = 3 the alignr
            // picks w[9..12], the w[i-7] terms, and msg2 completes w[16..19] in msg[0].
            next =
                _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(msg[g % 4], msg[(g + 3) % 4], 4)), msg[g % 4]);
        }
        // Moves the upper two sums down, since sha256rnds2 reads only the low two lanes.
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        // Starts the group three ahead, overwriting w[g-1] in place. It must follow the msg2 step,
        // whose alignr still needs that group unmodified.
        if (g >= 1 && g <= 12) msg[(g + 3) % 4] = _mm_sha256msg1_epu32(msg[(g + 3) % 4], msg[g % 4]);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));   // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));  // HGFE
}

// Tested at run time because the accelerated function is compiled in whatever the build's
// baseline, and its instructions would fault on a processor lacking them.
const bool has_sha_ni = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
#endif

}  // namespace

sha256::sha256() : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Folds one 64-byte block into `h_`; both paths leave the same state, and `block` needs no
// alignment.
void sha256::compress(const uint8_t* block) {
#ifdef KORVANE_SHA_NI
    if (has_sha_ni) return compress_sha_ni(h_.data(), block);
#endif
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)  // big-endian words
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Assigned from the last variable back, so each one takes its neighbour's value before
        // that is overwritten; `e` must read `d` before `d` becomes `c`.
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

// Between calls `buffered_` stays below 64, as a full block is compressed at once. After 100
// bytes, 36 are buffered; 30 more fill the block with 28 and leave 2.
void sha256::update(const void* data, size_t size) {
    if (size == 0) return;  // `data` may then be null
    auto* p = static_cast<const uint8_t*>(data);
    length_ += size;
    if (buffered_) {
        const size_t take = std::min(size, 64 - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take, p += take, size -= take;
        // The block is still partial and the input used up; going on would reset `buffered_` and
        // lose those bytes.
        if (buffered_ < 64) return;
        compress(buffer_.data());
        buffered_ = 0;
    }
    // Whole blocks are read straight from the caller's memory, without passing through the buffer.
    for (; size >= 64; p += 64, size -= 64) compress(p);
    std::memcpy(buffer_.data(), p, size);
    buffered_ = size;
}

// Pads within the object's own buffer and state, so the object cannot be fed or finished again
// afterwards.
std::array<uint8_t, 32> sha256::finish() {
    // Padding: one 1 bit, zeros up to 56 bytes into the last block, then the bit length, big-endian.
    const uint64_t bits = length_ * 8;
    // There is always room for this byte, because `update` leaves at most 63 buffered.
    buffer_[buffered_++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte tail reaches exactly 56 and fits, while a
    // 56-byte tail reaches 57 and takes an extra block.
    if (buffered_ > 56) {
        std::memset(buffer_.data() + buffered_, 0, 64 - buffered_);
        compress(buffer_.data());
        buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = uint8_t(bits >> (56 - 8 * i));
    compress(buffer_.data());
    std::array<uint8_t, 32> out;
    // Shifts emit each word's high byte first, so the digest doesn't depend on the host's byte
    // order.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h_[i] >> (24 - 8 * j));
    return out;
}

// Even positions take a byte's high nibble and odd ones its low, so 0xba gives "ba". No
// terminating null is written, and `out` needs room for min(n_hex, 64) characters.
void hex_prefix(const std::array<uint8_t, 32>& digest, size_t n_hex, char* out) {
    constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n_hex && i < 64; ++i) out[i] = digits[(digest[i / 2] >> (i % 2 ? 0 : 4)) & 0xf];
}

}  // namespace native
