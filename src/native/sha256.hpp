// native/sha256.hpp: SHA-256 (FIPS 180-4) over byte buffers.
#pragma once

#include "native/export.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace native NATIVE_EXPORT {

/// Incremental SHA-256: feed bytes with update(), then take the 32-byte digest once with finish().
class sha256 {
public:
    sha256();
    void update(const void* data, size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    std::array<uint8_t, 32> finish();

private:
    void compress(const uint8_t* block);

    std::array<uint32_t, 8> h_;
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t length_ = 0;  // bytes fed so far
};

/// The first `n_hex` lower-case hexadecimal digits (at most 64) of the digest of `digest` into `out`.
void hex_prefix(const std::array<uint8_t, 32>& digest, size_t n_hex, char* out);

}  // namespace native
