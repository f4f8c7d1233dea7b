#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ryx {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// Incremental SHA-256 (FIPS 180-4). A plain value that allocates nothing; whole
/// blocks are compressed straight from the caller's memory.
struct Sha256 {
    std::uint64_t buffered = 0;
    std::uint64_t bitCount = 0;
    std::uint32_t state[8];
    std::uint8_t block[64] = {};

    Sha256();
    void update(const void* data, std::size_t length);
    /// Writes the digest; the context is spent afterwards.
    void finish(Sha256Digest& out);
};

/// The digests of two messages of the same length. Where the SHA extensions
/// serve, the two are compressed together, which takes little more time than
/// one of them alone.
void sha256Pair(const void* first, const void* second, std::size_t length, Sha256Digest& firstOut,
                Sha256Digest& secondOut);

/// 64 lower-case hexadecimal characters, high nibble first.
std::string toHexDigest(const Sha256Digest& digest);

/// The digest text of `bytes`: toHexDigest of their SHA-256.
std::string digestTextOf(std::string_view bytes);

/// Exactly 64 characters from 0-9 and a-f.
bool isValidDigestText(std::string_view text);

}  // namespace ryx
