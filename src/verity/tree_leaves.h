#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/sha256.h"
#include "verity/merkle_tree.h"

namespace ryx {

/// Checks every block of a whole Merkle tree (levels top first, as a bundle
/// stores it) against its parent, the top block against the root, and the root
/// against `fileDigestText` through the fs-verity descriptor of `geometry`. Data of
/// at most one block has no tree: `tree` must then be empty and the file digest
/// cannot be checked without the data, so the caller checks that block alone.
bool wholeTreeMatches(const MerkleGeometry& geometry, std::string_view tree, const std::string& fileDigestText);

/// The first block below the top of a whole tree (`tree`, treeSize() bytes,
/// levels top first) whose hash is not its entry one level up, numbered as the
/// tree stores its blocks; levels are checked from the top down, each in block
/// order. Nothing when every one matches.
std::optional<std::uint64_t> firstUnmatchedTreeBlock(const MerkleGeometry& geometry, std::string_view tree);

/// The hash of every data block: the tree's lowest level, in block order. For
/// data of at most one block (no tree) the list is empty.
std::vector<Sha256Digest> leafHashes(const MerkleGeometry& geometry, std::string_view tree);

}  // namespace ryx
