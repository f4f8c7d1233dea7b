// The Merkle tree checks on arbitrary images, block sizes, tree section sizes and
// damage: the tree and the file digest come from libfsverity (an independent
// implementation), then bytes of the image or the tree are changed and the block
// verifier reads ranges of the image. A read may fail, but one that succeeds must
// return the original image bytes: a changed byte is never handed out.
//
// Input: [block size][tree size change][damage count][damage: 4-byte position,
// 1-byte mask]...[read ranges: 4-byte offset, 2-byte length] x 4, then the image.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <libfsverity.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memory_file.h"
#include "system/byte_range.h"
#include "verity/block_verifier.h"
#include "verity/merkle_tree.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;

    std::uint64_t take(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value |= std::uint64_t{*data} << (8 * i);
        return value;
    }
};

struct Oracle {
    std::vector<std::uint8_t> tree;
    std::vector<std::uint8_t> descriptor;
    const std::uint8_t* image = nullptr;
    std::size_t imageSize = 0;
    std::size_t readPosition = 0;
};

int readImage(void* context, void* buffer, size_t count) {
    auto& oracle = *static_cast<Oracle*>(context);
    if (count > oracle.imageSize - oracle.readPosition) return -EIO;
    std::memcpy(buffer, oracle.image + oracle.readPosition, count);
    oracle.readPosition += count;
    return 0;
}

int treeSize(void* context, uint64_t size) {
    static_cast<Oracle*>(context)->tree.assign(size, 0);
    return 0;
}

int treeBlock(void* context, const void* block, size_t size, uint64_t offset) {
    auto& tree = static_cast<Oracle*>(context)->tree;
    if (!ryx::rangeFits(offset, size, tree.size())) std::abort();
    std::memcpy(tree.data() + offset, block, size);
    return 0;
}

int descriptorOf(void* context, const void* descriptor, size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(descriptor);
    static_cast<Oracle*>(context)->descriptor.assign(bytes, bytes + size);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ryx::fuzz::MemoryFile file;
    Input input{data, size};

    const std::int64_t blockSize = std::int64_t{1} << (9 + input.take(1) % 8);  // 512 .. 64 KiB
    const std::uint64_t treeSizeChange = input.take(1) % 4;                  // 0: right size
    const std::size_t damageCount = input.take(1) % 6;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> damage;
    for (std::size_t i = 0; i < damageCount; ++i) {
        const std::uint64_t position = input.take(4);
        const auto mask = static_cast<std::uint8_t>(input.take(1) | 1);
        damage.emplace_back(position, mask);
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> ranges;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t offset = input.take(4);
        ranges.emplace_back(offset, static_cast<std::size_t>(input.take(2)));
    }
    const std::uint8_t* image = input.data;
    const std::size_t imageSize = input.size;
    if (!ryx::isSupportedVerityBlockSize(blockSize)) return 0;

    Oracle oracle;
    oracle.image = image;
    oracle.imageSize = imageSize;
    libfsverity_metadata_callbacks callbacks{};
    callbacks.ctx = &oracle;
    callbacks.merkle_tree_size = treeSize;
    callbacks.merkle_tree_block = treeBlock;
    callbacks.descriptor = descriptorOf;
    libfsverity_merkle_tree_params params{};
    params.version = 1;
    params.hash_algorithm = FS_VERITY_HASH_ALG_SHA256;
    params.file_size = imageSize;
    params.block_size = static_cast<std::uint32_t>(blockSize);
    params.metadata_callbacks = &callbacks;
    libfsverity_digest* digest = nullptr;
    if (libfsverity_compute_digest(&oracle, readImage, &params, &digest) != 0) std::abort();

    // Our geometry and file digest agree with libfsverity.
    const ryx::MerkleGeometry geometry = ryx::merkleGeometry(imageSize, static_cast<std::uint32_t>(blockSize));
    if (geometry.treeSize() != oracle.tree.size() || oracle.descriptor.size() != 256) std::abort();
    ryx::Sha256Digest root;
    std::memcpy(root.data(), oracle.descriptor.data() + 16, root.size());
    const ryx::Sha256Digest fileDigest = ryx::verityFileDigest(geometry, root);
    if (std::memcmp(fileDigest.data(), digest->digest, fileDigest.size()) != 0) std::abort();
    std::free(digest);

    // The launcher refuses a tree section of any other size before reading.
    if (treeSizeChange != 0) return 0;

    std::vector<std::uint8_t> bytes(image, image + imageSize);
    bytes.insert(bytes.end(), oracle.tree.begin(), oracle.tree.end());
    for (const auto& [position, mask] : damage) {
        if (!bytes.empty()) bytes[position % bytes.size()] ^= mask;
    }
    file.assign(bytes.data(), bytes.size());

    ryx::BlockVerifierSetup setup;
    setup.descriptor = file.descriptor();
    setup.imageOffset = 0;
    setup.treeOffset = imageSize;
    setup.geometry = geometry;
    setup.root = root;
    setup.reportDescriptor = -1;
    setup.bundleName = "fuzz";
    ryx::BlockVerifier verifier(setup);
    for (const auto& [rawOffset, length] : ranges) {
        const std::uint64_t offset = rawOffset % (imageSize + 2 * static_cast<std::uint64_t>(blockSize));
        std::vector<std::uint8_t> buffer(length, 0xa5);
        if (verifier.read(buffer.data(), offset, length) != 0) {
            for (std::uint8_t byte : buffer) {
                if (byte != 0) std::abort();  // a failed read hands out nothing
            }
            continue;
        }
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint64_t at = offset + i;
            const std::uint8_t want = at < imageSize ? image[at] : 0;
            if (buffer[i] != want) std::abort();
        }
    }
    return 0;
}
