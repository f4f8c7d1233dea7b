/*
 * Serves byte ranges of the image after hashing the data blocks they touch and comparing them with
 * the Merkle tree. A read is first trimmed to the image, then goes down a one-block path or a span
 * path; each tries its cache, and on a miss reads, checks and stores whole blocks. The expected
 * hashes come from expectedHash and treeBlock, which call each other upwards until they meet a
 * cached tree block or the root. One mutex guards the caches, the tree scratch block and the set
 * of reported failures, while image data is read and hashed outside it.
 */
#include "verity/block_verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/full_io.h"
#include "system/quoted_path.h"

namespace ryx {
namespace {

/// Reusable per-thread room for reads that do not line up with whole blocks.
std::uint8_t* scratchFor(std::size_t size) {
    // Grows to the largest size asked for on this thread. A read takes it at most once, so the
    // pointer stays good until that read ends.
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

}  // namespace

// The sizes come from setup_, since the parameter has been moved from; this needs setup_ to be
// declared before the buffers. Slot memory starts uninitialised, and the zero tags keep it from
// being used.
BlockVerifier::BlockVerifier(BlockVerifierSetup setup)
    : setup_(std::move(setup)),
      slots_(new std::uint8_t[kCacheSlots * setup_.geometry.blockSize]),
      slotTags_(kCacheSlots, 0),
      scratch_(new std::uint8_t[setup_.geometry.blockSize]) {}

BlockVerifier::~BlockVerifier() = default;

// Needs the lock held, as it changes reported_. The key leaves out the detail, so a block that
// first cannot be read and later fails its hash gets one line. The descriptor is tested first: a
// failure met while reports are off is not recorded and can still be written later.
void BlockVerifier::reportOnce(const char* what, std::uint64_t block, const std::string& detail) {
    if (setup_.reportDescriptor < 0 || !reported_.emplace(what, block).second) return;
    const std::string line = "bundle " + quotedPath(setup_.bundleName) + ": " + what + " " +
                             std::to_string(block) + detail + "\n";
    // One write per line, so lines of several threads do not mix.
    [[maybe_unused]] ssize_t written = ::write(setup_.reportDescriptor, line.data(), line.size());
}

// Takes the lock itself on failure, so it must be called without it; treeBlock, which runs under
// the lock, does its own reading for that reason. For a span, `block` is the first block, which
// the message names wherever the read stopped.
bool BlockVerifier::readAt(void* buffer, std::size_t length, std::uint64_t fileOffset,
                           const char* what, std::uint64_t block) {
    const ssize_t got = readFullAt(setup_.descriptor, buffer, length, fileOffset);
    if (got < 0 || static_cast<std::size_t>(got) < length) {
        const std::string reason = got < 0 ? std::strerror(errno) : "unexpected end of file";
        std::lock_guard<std::mutex> guard(lock_);
        reportOnce(what, block, " cannot be read: " + reason);
        return false;
    }
    return true;
}

const std::uint8_t* BlockVerifier::treeBlock(std::size_t level, std::uint64_t index) {
    const MerkleGeometry& geometry = setup_.geometry;
    const std::uint64_t number = geometry.levelStart[level] + index;
    // Each tree block has one possible slot: numbers 5 and 69 both map to slot 5 and displace each
    // other. The returned pointer therefore holds only until the next treeBlock call.
    std::uint8_t* slot = slots_.get() + (number % kCacheSlots) * geometry.blockSize;
    std::uint64_t& tag = slotTags_[number % kCacheSlots];
    if (tag == number + 1) return slot;

    // The parent first: checking it may reuse this slot and the scratch block.
    Sha256Digest expected;
    // Block `index` of this level is hashed by entry `index` of the level above, so the same
    // number is passed on.
    if (!expectedHash(level + 1, index, expected)) return nullptr;
    const std::uint64_t fileOffset = setup_.treeOffset + number * geometry.blockSize;
    if (!triedTreeDescriptor_) {
        // Set before the attempt, so a failed open is not repeated for each tree block.
        triedTreeDescriptor_ = true;
        const std::string own = "/proc/self/fd/" + std::to_string(setup_.descriptor);
        treeDescriptor_.reset(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
    }
    const int treeFile = treeDescriptor_.valid() ? treeDescriptor_.get() : setup_.descriptor;
    // Read into scratch and not into the slot, so that a failed read or hash leaves the slot's
    // bytes and tag in agreement.
    const ssize_t got = readFullAt(treeFile, scratch_.get(), geometry.blockSize, fileOffset);
    if (got < 0 || static_cast<std::size_t>(got) < geometry.blockSize) {
        const std::string reason = got < 0 ? std::strerror(errno) : "unexpected end of file";
        reportOnce("verity tree block", number, " cannot be read: " + reason);
        return nullptr;
    }
    if (hashPaddedBlock(scratch_.get(), geometry.blockSize, geometry.blockSize) != expected) {
        reportOnce("verity tree block", number, " failed verification");
        return nullptr;
    }
    std::memcpy(slot, scratch_.get(), geometry.blockSize);
    tag = number + 1;
    return slot;
}

bool BlockVerifier::expectedHash(std::size_t level, std::uint64_t entry, Sha256Digest& out) {
    const MerkleGeometry& geometry = setup_.geometry;
    // Ends the climb one level above the top, where the root is the single entry. An image without
    // a tree arrives here at once, its one data block being compared with the root.
    if (level == geometry.levels()) {
        out = setup_.root;
        return entry == 0;
    }
    // With 4096-byte blocks there are 128 hashes per block, so data block 200 finds its hash in
    // level 0 block 1, entry 72, at byte 2304.
    const std::uint8_t* block = treeBlock(level, entry / geometry.hashesPerBlock);
    if (block == nullptr) return false;
    // Copied out because a later tree lookup may overwrite the slot.
    std::memcpy(out.data(), block + (entry % geometry.hashesPerBlock) * out.size(), out.size());
    return true;
}

bool BlockVerifier::checkDataBlocks(const std::uint8_t* data, std::uint64_t firstBlock,
                                    std::uint64_t count) {
    const MerkleGeometry& geometry = setup_.geometry;
    // Hashed without the lock, then compared under it in one go.
    thread_local std::vector<Sha256Digest> actual;
    actual.resize(static_cast<std::size_t>(count));
    const std::uint64_t spanStart = firstBlock * geometry.blockSize;
    // The last block may be short: in an image of 1000000 bytes, block 244 starts at 999424 and
    // has 576 bytes. The first block must lie inside the image, or the subtraction would wrap.
    const std::uint64_t spanLength = std::min<std::uint64_t>(count * geometry.blockSize, geometry.dataSize - spanStart);
    hashBlocks(data, static_cast<std::size_t>(spanLength), geometry.blockSize, actual.data());
    std::lock_guard<std::mutex> guard(lock_);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t block = firstBlock + i;
        Sha256Digest expected;
        // treeBlock has already reported a tree failure, so no line about the data block is added.
        if (!expectedHash(0, block, expected)) return false;
        if (actual[i] != expected) {
            const std::uint64_t start = block * geometry.blockSize;
            const std::uint64_t end = std::min<std::uint64_t>(start + geometry.blockSize, geometry.dataSize);
            reportOnce("image block", block,
                       " (image bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                           ") failed verification");
            return false;
        }
    }
    return true;
}

int BlockVerifier::readWithinBlock(std::uint8_t* out, std::uint64_t offset, std::size_t length,
                                   std::uint64_t block) {
    const MerkleGeometry& geometry = setup_.geometry;
    const std::size_t slotIndex = static_cast<std::size_t>(block % kBlockCacheSlots);
    const std::size_t inBlock = static_cast<std::size_t>(offset - block * geometry.blockSize);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (blockSlots_ && blockTags_[slotIndex] == block + 1) {
            std::memcpy(out, blockSlots_.get() + slotIndex * geometry.blockSize + inBlock, length);
            return 0;
        }
    }
    const std::uint64_t start = block * geometry.blockSize;
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(geometry.blockSize, geometry.dataSize - start));
    // The whole block is needed even for a few bytes, because its hash covers all of it.
    std::uint8_t* bytes = scratchFor(geometry.blockSize);
    if (!readAt(bytes, size, setup_.imageOffset + start, "image block", block) ||
        !checkDataBlocks(bytes, block, 1)) {
        return -EIO;
    }
    std::memcpy(out, bytes + inBlock, length);
    std::lock_guard<std::mutex> guard(lock_);
    if (!blockSlots_) {
        blockSlots_.reset(new std::uint8_t[kBlockCacheSlots * geometry.blockSize]);
        blockTags_.assign(kBlockCacheSlots, 0);
    }
    // The lock was released during the read, so another thread may have filled this slot
    // meanwhile; bytes and tag are replaced together. After a short last block, older bytes may
    // remain behind it, but read() never asks for any past the image's end.
    std::memcpy(blockSlots_.get() + slotIndex * geometry.blockSize, bytes, size);
    blockTags_[slotIndex] = block + 1;
    return 0;
}

bool BlockVerifier::readKeptSpan(std::uint8_t* out, std::uint64_t firstBlock, std::uint64_t blockCount,
                                 std::size_t inSpan, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const KeptSpan& kept : spans_) {
        // Both numbers must match: kept blocks 8 to 11 do not serve a read of 8 to 9. Callers ask
        // for two blocks or more, so an empty entry with count 0 cannot match.
        if (kept.blockCount == blockCount && kept.firstBlock == firstBlock) {
            std::memcpy(out, kept.bytes.get() + inSpan, length);
            return true;
        }
    }
    return false;
}

void BlockVerifier::keepSpan(const std::uint8_t* span, std::uint64_t firstBlock,
                             std::uint64_t blockCount, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    KeptSpan& kept = spans_[nextSpan_];
    // Slots are filled in turn, so the ninth span replaces the first, however recently that one
    // was used.
    nextSpan_ = (nextSpan_ + 1) % kSpanCacheSlots;
    if (!kept.bytes) kept.bytes.reset(new std::uint8_t[kLargestKeptSpan]);
    std::memcpy(kept.bytes.get(), span, length);
    kept.firstBlock = firstBlock;
    kept.blockCount = blockCount;
}

int BlockVerifier::read(void* buffer, std::uint64_t offset, std::size_t length) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    const MerkleGeometry& geometry = setup_.geometry;
    if (length == 0) return 0;
    if (offset >= geometry.dataSize) {
        std::memset(out, 0, length);
        return 0;
    }
    // Capping the length at the image size first keeps a huge length from overflowing the sum. For
    // 4096 bytes at 999000 of a 1000000-byte image, dataLength is 1000 and the other 3096 bytes
    // become zeros.
    const std::uint64_t dataEnd = std::min<std::uint64_t>(geometry.dataSize, offset + std::min<std::uint64_t>(
                                                                                   length, geometry.dataSize));
    const std::size_t dataLength = static_cast<std::size_t>(dataEnd - offset);
    std::memset(out + dataLength, 0, length - dataLength);

    const std::uint64_t firstBlock = offset / geometry.blockSize;
    const std::uint64_t blockCount = (dataEnd - 1) / geometry.blockSize - firstBlock + 1;
    if (blockCount == 1) {
        const int result = readWithinBlock(out, offset, dataLength, firstBlock);
        if (result != 0) std::memset(out, 0, length);
        return result;
    }
    const std::uint64_t spanStart = firstBlock * geometry.blockSize;
    // In that example the read touches blocks 243 and 244, so the span starts at 995328, is 4672
    // bytes long and has the wanted bytes from 3672 on.
    const std::size_t spanLength = static_cast<std::size_t>(
        std::min<std::uint64_t>(spanStart + blockCount * geometry.blockSize, geometry.dataSize) - spanStart);
    const bool keepable = spanLength <= kLargestKeptSpan;
    const std::size_t inSpan = static_cast<std::size_t>(offset - spanStart);
    if (keepable && readKeptSpan(out, firstBlock, blockCount, inSpan, dataLength)) return 0;
    // Whole blocks are read and checked in place; anything else through scratch room.
    const bool inPlace = spanStart == offset && spanLength == dataLength;
    std::uint8_t* span = inPlace ? out : scratchFor(static_cast<std::size_t>(blockCount * geometry.blockSize));
    if (!readAt(span, spanLength, setup_.imageOffset + spanStart, "image block", firstBlock) ||
        !checkDataBlocks(span, firstBlock, blockCount)) {
        // An in-place read has already put the unverified bytes in the caller's buffer, so they
        // are wiped here.
        std::memset(out, 0, length);
        return -EIO;
    }
    if (keepable) keepSpan(span, firstBlock, blockCount, spanLength);
    if (!inPlace) std::memcpy(out, span + inSpan, dataLength);
    return 0;
}

}  // namespace ryx
