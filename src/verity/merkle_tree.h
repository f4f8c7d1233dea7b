#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "integrity/sha256.h"

namespace ryx {

/// The shape of the fs-verity Merkle tree (SHA-256, no salt) over `dataSize`
/// bytes in blocks of `blockSize` bytes. Level 0 holds the hashes of the data
/// blocks, each next level the hashes of the blocks below, up to a level of one
/// block, whose hash is the root hash. Data of at most one block has no tree.
/// The tree stores its levels from the top down, each level's blocks in order.
struct MerkleGeometry {
    std::uint64_t dataSize = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t hashesPerBlock = 0;
    std::uint64_t dataBlocks = 0;
    std::vector<std::uint64_t> levelBlocks;  ///< blocks of each level, level 0 first
    std::vector<std::uint64_t> levelStart;   ///< first block of each level in the tree
    std::uint64_t treeBlocks = 0;

    std::uint64_t treeSize() const { return treeBlocks * blockSize; }
    std::size_t levels() const { return levelBlocks.size(); }
};

/// Block sizes the tree may use: powers of two from 1 KiB to 64 KiB.
bool isSupportedVerityBlockSize(std::int64_t blockSize);

/// The geometry, for a supported block size.
MerkleGeometry merkleGeometry(std::uint64_t dataSize, std::uint32_t blockSize);

/// SHA-256 of one block of `blockSize` bytes of which the first `size` are
/// given and the rest are zero.
Sha256Digest hashPaddedBlock(const void* data, std::size_t size, std::uint32_t blockSize);

/// hashPaddedBlock of each block of `data` (`size` bytes; only the last block
/// may be short) into out[0], out[1], ...: whole blocks are hashed two at a
/// time, which costs little more than one.
void hashBlocks(const void* data, std::size_t size, std::uint32_t blockSize, Sha256Digest* out);

/// The 256-byte fs-verity descriptor (version 1, SHA-256, no salt).
std::vector<std::uint8_t> verityDescriptor(const MerkleGeometry& geometry, const Sha256Digest& root);

/// The fs-verity file digest: SHA-256 of the descriptor.
Sha256Digest verityFileDigest(const MerkleGeometry& geometry, const Sha256Digest& root);

}  // namespace ryx
