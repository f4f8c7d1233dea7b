#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ryx {

/// Bytes read at a time when an image of `imageSize` bytes is hashed through
/// reads: 64 x `base` up to 10 MiB, 128 x `base` up to 100 MiB, 256 x `base` above.
std::size_t hashChunkSize(std::uint64_t imageSize, std::size_t base);

/// Digest text of the `size` bytes at `offset` of the open `descriptor`. The range
/// is mapped and hashed in one pass when the system allows it, else read in chunks
/// with positioned reads. Returns "" after a failed read, which it has reported.
std::string imageDigestText(int descriptor, std::uint64_t offset, std::uint64_t size);

}  // namespace ryx
