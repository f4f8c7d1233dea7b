/*
 * Checks a stored Merkle tree from the root down and reads the data blocks' hashes out of its
 * lowest level. wholeTreeMatches ties the top block to the file digest and leaves the levels below
 * to firstUnmatchedTreeBlock. leafHashes compares nothing, so its result is only as good as the
 * tree it is given. No state is kept between calls: the geometry turns levels into byte offsets.
 */
#include "verity/tree_leaves.h"

#include <cstring>

namespace ryx {

bool wholeTreeMatches(const MerkleGeometry& geometry, std::string_view tree, const std::string& fileDigestText) {
    // Must come first: firstUnmatchedTreeBlock reads at offsets taken from the geometry and does
    // not check the size itself.
    if (tree.size() != geometry.treeSize()) return false;
    if (geometry.levels() == 0) return false;
    const std::uint32_t blockSize = geometry.blockSize;
    // The root is the hash of the top block; each block's hash is an entry of
    // the level above it.
    const Sha256Digest root =
        hashPaddedBlock(tree.data() + geometry.levelStart[geometry.levels() - 1] * blockSize, blockSize, blockSize);
    if (toHexDigest(verityFileDigest(geometry, root)) != fileDigestText) return false;
    return !firstUnmatchedTreeBlock(geometry, tree);
}

std::optional<std::uint64_t> firstUnmatchedTreeBlock(const MerkleGeometry& geometry, std::string_view tree) {
    if (geometry.levels() == 0) return std::nullopt;
    const std::uint32_t blockSize = geometry.blockSize;
    std::vector<Sha256Digest> hashes;
    // Starts one level below the top, since level + 1 must exist; a tree of one level gets no
    // pass.
    for (std::size_t level = geometry.levels() - 1; level-- > 0;) {
        const std::uint64_t parentStart = geometry.levelStart[level + 1] * blockSize;
        hashes.resize(static_cast<std::size_t>(geometry.levelBlocks[level]));
        hashBlocks(tree.data() + geometry.levelStart[level] * blockSize,
                   static_cast<std::size_t>(geometry.levelBlocks[level] * blockSize), blockSize, hashes.data());
        for (std::uint64_t index = 0; index < geometry.levelBlocks[level]; ++index) {
            const Sha256Digest& hash = hashes[static_cast<std::size_t>(index)];
            // Entries run on across parent blocks without a gap: with 4096-byte blocks, index 130
            // is at byte 4160, entry 2 of the second parent block.
            if (std::memcmp(tree.data() + parentStart + index * hash.size(), hash.data(), hash.size()) != 0) {
                return geometry.levelStart[level] + index;
            }
        }
    }
    return std::nullopt;
}

std::vector<Sha256Digest> leafHashes(const MerkleGeometry& geometry, std::string_view tree) {
    std::vector<Sha256Digest> leaves;
    if (geometry.levels() == 0 || tree.size() < geometry.treeSize()) return leaves;
    leaves.resize(geometry.dataBlocks);
    const char* first = tree.data() + geometry.levelStart[0] * geometry.blockSize;
    for (std::uint64_t block = 0; block < geometry.dataBlocks; ++block) {
        std::memcpy(leaves[block].data(), first + block * sizeof(Sha256Digest), sizeof(Sha256Digest));
    }
    return leaves;
}

}  // namespace ryx
