/*
 * Sorts the new image's blocks into kept, copied and fetched. A hash map from digest to old block
 * finds the copies; the blocks left over are then joined into runs.
 */
#include "update/block_plan.h"

#include <cstring>
#include <unordered_map>

namespace ryx {
namespace {

// SHA-256 output is evenly spread, so its leading bytes serve as the hash value as they are.
struct DigestHash {
    std::size_t operator()(const Sha256Digest& digest) const {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

}  // namespace

BlockPlan planBlocks(const std::vector<Sha256Digest>& newLeaves, const std::vector<Sha256Digest>& oldLeaves,
                     const std::vector<bool>& present, RunLimits limits) {
    std::unordered_map<Sha256Digest, std::uint64_t, DigestHash> oldBlockOf;
    oldBlockOf.reserve(oldLeaves.size());
    // emplace leaves an existing key alone, so the lowest old block wins among duplicates.
    for (std::uint64_t block = 0; block < oldLeaves.size(); ++block) oldBlockOf.emplace(oldLeaves[block], block);

    BlockPlan plan;
    std::vector<std::uint64_t> missing;
    for (std::uint64_t block = 0; block < newLeaves.size(); ++block) {
        if (block < present.size() && present[block]) {
            ++plan.presentBlocks;
            continue;
        }
        auto old = oldBlockOf.find(newLeaves[block]);
        if (old != oldBlockOf.end()) {
            plan.copies.push_back({block, old->second});
        } else {
            missing.push_back(block);
        }
    }
    for (std::uint64_t block : missing) {
        if (!plan.fetches.empty()) {
            BlockRun& run = plan.fetches.back();
            const std::uint64_t end = run.first + run.count;
            // Blocks come in ascending order, so block - end cannot wrap. With a gap limit of 2,
            // block 8 joins a run holding only 5, whose count becomes 4; block 9 instead would
            // start a new run.
            if (block - end <= limits.maxGapBlocks && block + 1 - run.first <= limits.maxRunBlocks) {
                run.count = block + 1 - run.first;
                continue;
            }
        }
        plan.fetches.push_back({block, 1});
    }
    for (const BlockRun& run : plan.fetches) plan.fetchBlocks += run.count;
    return plan;
}

}  // namespace ryx
