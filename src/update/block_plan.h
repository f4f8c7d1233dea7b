#pragma once

#include <cstdint>
#include <vector>

#include "integrity/sha256.h"

namespace ryx {

/// A block of the new image that the old image holds: copied, hashed again.
struct BlockCopy {
    std::uint64_t newBlock = 0;
    std::uint64_t oldBlock = 0;
};

/// Consecutive blocks of the new image fetched in one range request.
struct BlockRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

/// How the new image is put together.
struct BlockPlan {
    std::vector<BlockCopy> copies;
    std::vector<BlockRun> fetches;
    std::uint64_t presentBlocks = 0;  ///< already in the file being built
    std::uint64_t fetchBlocks = 0;    ///< blocks the fetches bring, gap blocks included
};

/// Limits of the fetched runs.
struct RunLimits {
    /// Blocks the new image needs no fetch for, fetched anyway to join two runs
    /// into one request when at most this many lie between them.
    std::uint64_t maxGapBlocks = 2;
    /// A run is cut at this many blocks, so that a retry repeats little.
    std::uint64_t maxRunBlocks = 4096;
};

/// Plans the new image: a block already `present` (checked) is kept; one whose
/// hash is among the old image's leaf hashes is copied from the first old block
/// with that hash; every other block is fetched, in coalesced runs.
BlockPlan planBlocks(const std::vector<Sha256Digest>& newLeaves, const std::vector<Sha256Digest>& oldLeaves,
                     const std::vector<bool>& present, RunLimits limits = {});

}  // namespace ryx
