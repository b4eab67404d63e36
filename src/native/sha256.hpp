// native/sha256.hpp: SHA-256 (FIPS 180-4) of a byte string, for cache keys made from key texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace native {

using sha256_digest = std::array<std::uint8_t, 32>;

sha256_digest sha256(const void* data, std::size_t size);
inline sha256_digest sha256(std::string_view text) { return sha256(text.data(), text.size()); }

/// The first `n` characters (at most 64) of the digest's lower-case hexadecimal form, written to `out`.
void hex_prefix(const sha256_digest& digest, std::size_t n, char* out);

}  // namespace native
