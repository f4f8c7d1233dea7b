#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ryx::pack {

/// The image as copied into the bundle.
struct ImageCopy {
    std::uint64_t size = 0;
    std::string digestText;               ///< SHA-256 of the image's bytes
    std::vector<unsigned char> tree;      ///< the fs-verity Merkle tree (when asked for)
    std::string verityDigestText;         ///< the fs-verity file digest (when asked for)
};

/// Copies the whole image to `offset` of the output in one pass, hashing it and,
/// with `verityBlockSize`, building its fs-verity Merkle tree (SHA-256, no salt)
/// with libfsverity. Throws std::runtime_error naming `imageName`.
ImageCopy copyImage(int imageFd, const std::string& imageName, int outputFd, std::uint64_t offset,
                    std::optional<std::uint32_t> verityBlockSize);

}  // namespace ryx::pack
