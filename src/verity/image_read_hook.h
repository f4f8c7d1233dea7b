#pragma once

#include <cstdint>

#include "verity/block_verifier.h"

namespace ryx {

/// Makes `verifier` serve every read of the image by the erofs library in this
/// process and in the children forked after this call. The verifier must live
/// until the process ends. False when the library is not linked in.
bool installImageReadHook(BlockVerifier& verifier);

/// For an image without a Merkle tree, checked whole: every read of it by the
/// erofs library (in this process and in children forked later) goes to the
/// `size` bytes at `offset` of `descriptor`, and a read that reaches past them
/// fails with EIO, so the bytes after the section (unsigned headers, other
/// sections) are never served as the image. False when the library is not
/// linked in.
bool installSectionReadHook(int descriptor, std::uint64_t offset, std::uint64_t size);

}  // namespace ryx
