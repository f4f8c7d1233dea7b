#pragma once

#include <string>

namespace ryx::test {

/// The fs-verity file digest (hex, SHA-256, blocks of `blockSize` bytes) of a
/// file as the `fsverity digest` program of fsverity-utils prints it; with
/// `treePath` the program also writes the Merkle tree there. Throws when the
/// program fails.
std::string fsverityDigestOf(const std::string& path, const std::string& treePath = "",
                             unsigned blockSize = 4096);

}  // namespace ryx::test
