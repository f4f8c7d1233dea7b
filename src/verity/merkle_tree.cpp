/*
 * Works out the shape of an image's Merkle tree and computes the hashes that belong to it. The
 * geometry fixes how many blocks each level has and where it starts; block hashes are taken over
 * zero-padded blocks, and the file digest is the hash of a descriptor built from geometry and
 * root.
 */
#include "verity/merkle_tree.h"

#include <algorithm>
#include <cstring>

namespace ryx {
namespace {

constexpr std::uint8_t kHashAlgorithmSha256 = 1;
constexpr std::size_t kDescriptorSize = 256;

std::uint8_t log2Of(std::uint32_t value) {
    std::uint8_t bits = 0;
    while ((std::uint32_t{1} << bits) < value) ++bits;
    return bits;
}

}  // namespace

bool isSupportedVerityBlockSize(std::int64_t blockSize) {
    // The lower bound also rules out 0, which the bit test would accept. 4096 & 4095 is 0, while
    // 6144 & 6143 leaves 4096 and is refused.
    return blockSize >= 1024 && blockSize <= 65536 && (blockSize & (blockSize - 1)) == 0;
}

MerkleGeometry merkleGeometry(std::uint64_t dataSize, std::uint32_t blockSize) {
    MerkleGeometry geometry;
    geometry.dataSize = dataSize;
    geometry.blockSize = blockSize;
    geometry.hashesPerBlock = blockSize / sizeof(Sha256Digest);
    geometry.dataBlocks = dataSize / blockSize + (dataSize % blockSize != 0 ? 1 : 0);
    // With 128 hashes per block, 245 data blocks give levels of 2 and 1 blocks. One data block or
    // none gives no level.
    for (std::uint64_t below = geometry.dataBlocks; below > 1;) {
        const std::uint64_t blocks = (below + geometry.hashesPerBlock - 1) / geometry.hashesPerBlock;
        geometry.levelBlocks.push_back(blocks);
        below = blocks;
    }
    geometry.levelStart.resize(geometry.levels());
    std::uint64_t start = 0;
    // Walks from the top level down, since the top is stored first: here level 1 starts at block
    // 0, level 0 at block 1, and the total is 3.
    for (std::size_t level = geometry.levels(); level-- > 0;) {
        geometry.levelStart[level] = start;
        start += geometry.levelBlocks[level];
    }
    geometry.treeBlocks = start;
    return geometry;
}

Sha256Digest hashPaddedBlock(const void* data, std::size_t size, std::uint32_t blockSize) {
    static const std::uint8_t zeros[4096] = {};
    Sha256 context;
    context.update(data, size);
    // `size` must not exceed blockSize, or this difference would wrap.
    for (std::size_t padding = blockSize - size; padding > 0;) {
        const std::size_t part = padding < sizeof zeros ? padding : sizeof zeros;
        context.update(zeros, part);
        padding -= part;
    }
    Sha256Digest digest;
    context.finish(digest);
    return digest;
}

void hashBlocks(const void* data, std::size_t size, std::uint32_t blockSize, Sha256Digest* out) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t at = 0;
    // Full blocks go in pairs; what remains is under two blocks. From 4672 bytes in 4096-byte
    // blocks, the second loop hashes one full block and a padded tail of 576.
    for (; size - at >= 2 * static_cast<std::size_t>(blockSize); at += 2 * blockSize, out += 2) {
        sha256Pair(bytes + at, bytes + at + blockSize, blockSize, out[0], out[1]);
    }
    for (; at < size; at += blockSize, ++out) {
        *out = hashPaddedBlock(bytes + at, std::min<std::size_t>(blockSize, size - at), blockSize);
    }
}

std::vector<std::uint8_t> verityDescriptor(const MerkleGeometry& geometry, const Sha256Digest& root) {
    std::vector<std::uint8_t> descriptor(kDescriptorSize, 0);
    descriptor[0] = 1;  // version
    descriptor[1] = kHashAlgorithmSha256;
    descriptor[2] = log2Of(geometry.blockSize);
    descriptor[3] = 0;  // no salt
    for (int byte = 0; byte < 8; ++byte) {
        // Written lowest byte first by shifting, so the digest does not depend on the host's byte
        // order.
        descriptor[8 + byte] = static_cast<std::uint8_t>(geometry.dataSize >> (8 * byte));
    }
    std::memcpy(descriptor.data() + 16, root.data(), root.size());
    return descriptor;
}

Sha256Digest verityFileDigest(const MerkleGeometry& geometry, const Sha256Digest& root) {
    const std::vector<std::uint8_t> descriptor = verityDescriptor(geometry, root);
    Sha256 context;
    context.update(descriptor.data(), descriptor.size());
    Sha256Digest digest;
    context.finish(digest);
    return digest;
}

}  // namespace ryx
