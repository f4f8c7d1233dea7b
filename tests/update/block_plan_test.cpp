/*
 * Checks planBlocks against a table of block digest lists. Each case gives the new image, the old
 * image, the blocks already present and the run limits, and states the expected copies and fetch
 * runs. The plan's structures are flattened into pairs first, so that gtest can compare and print
 * them.
 */
#include "update/block_plan.h"

#include <gtest/gtest.h>

namespace ryx {
namespace {

// Equal values give equal digests, and values from 0 to 255 give distinct ones, as only the first
// byte varies.
Sha256Digest leaf(int value) {
    Sha256Digest digest{};
    digest[0] = static_cast<std::uint8_t>(value);
    digest[31] = 0x5a;
    return digest;
}

std::vector<Sha256Digest> leaves(std::initializer_list<int> values) {
    std::vector<Sha256Digest> list;
    for (int value : values) list.push_back(leaf(value));
    return list;
}

TEST(BlockPlanTest, CopiesWhatTheOldImageHoldsAnywhereAndFetchesTheRestInJoinedRuns) {
    struct Case {
        const char* name;
        std::vector<Sha256Digest> next;
        std::vector<Sha256Digest> old;
        // May be shorter than `next`: an empty list means that no block is present, and {true,
        // true} leaves the third block of its case to be fetched.
        std::vector<bool> present;
        RunLimits limits;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> copies;  // new, old
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;    // first, count
        std::uint64_t presentBlocks;
    };
    // In the joining case blocks 0, 3 and 7 are missing. Blocks 1 and 2 are fetched along with
    // their neighbours, giving run {0, 4}, and are still listed as copies; the gap 4 to 6 is too
    // long, so 7 gets its own run.
    const Case cases[] = {
        {"identical", leaves({1, 2, 3}), leaves({1, 2, 3}), {}, {}, {{0, 0}, {1, 1}, {2, 2}}, {}, 0},
        {"moved blocks are found at their old places", leaves({3, 1, 2}), leaves({1, 2, 3}), {}, {},
         {{0, 2}, {1, 0}, {2, 1}}, {}, 0},
        {"nothing in common", leaves({7, 8, 9}), leaves({1, 2}), {}, {}, {}, {{0, 3}}, 0},
        {"a gap of two joins, of three does not", leaves({9, 1, 2, 8, 1, 2, 3, 7}), leaves({1, 2, 3}), {}, {},
         {{1, 0}, {2, 1}, {4, 0}, {5, 1}, {6, 2}}, {{0, 4}, {7, 1}}, 0},
        {"a run is cut at its limit", leaves({7, 8, 9, 10, 11}), {}, {}, {0, 2}, {}, {{0, 2}, {2, 2}, {4, 1}}, 0},
        {"present blocks are neither copied nor fetched", leaves({1, 8, 9}), leaves({1}), {true, true}, {0, 16},
         {}, {{2, 1}}, 2},
        {"an empty old image", leaves({1, 2}), {}, {}, {}, {}, {{0, 2}}, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const BlockPlan plan = planBlocks(test.next, test.old, test.present, test.limits);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> copies;
        for (const BlockCopy& copy : plan.copies) copies.emplace_back(copy.newBlock, copy.oldBlock);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
        std::uint64_t fetched = 0;
        for (const BlockRun& run : plan.fetches) {
            runs.emplace_back(run.first, run.count);
            fetched += run.count;
        }
        EXPECT_EQ(copies, test.copies);
        EXPECT_EQ(runs, test.runs);
        EXPECT_EQ(plan.presentBlocks, test.presentBlocks);
        // The total counts blocks fetched only to bridge a gap: 4 + 1 = 5 in the joining case,
        // though three are missing.
        EXPECT_EQ(plan.fetchBlocks, fetched);
    }
}

}  // namespace
}  // namespace ryx
