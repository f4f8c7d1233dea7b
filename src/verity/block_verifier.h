#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <array>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "integrity/sha256.h"
#include "system/unique_fd.h"
#include "verity/merkle_tree.h"

namespace ryx {

/// Where the image and its tree lie, and what the tree's top must hash to.
struct BlockVerifierSetup {
    int descriptor = -1;            ///< the bundle file; borrowed, must stay open as long
    std::uint64_t imageOffset = 0;  ///< file offset of the image
    std::uint64_t treeOffset = 0;   ///< file offset of the tree
    MerkleGeometry geometry;
    Sha256Digest root{};            ///< the root hash that the file digest names
    int reportDescriptor = 2;       ///< where failures are written; -1: nowhere
    std::string bundleName;         ///< names the bundle in those lines
};

/// Serves reads of the image, each data block checked against the tree before
/// its bytes are handed out. A read takes the blocks it covers with one pread
/// and checks them in one pass. Tree blocks are checked against their parents
/// (the top one against the root hash) when they are read and kept in a small
/// cache of fixed size. Reads that fall within one block (the library's reads of
/// inodes, directories and extent indexes, which come again and again) keep
/// that block, as checked, in a second cache of fixed size and are served from
/// it while it holds the block. Reads of several blocks up to 128 KiB (a
/// compressed cluster, which the next FUSE request often needs again) keep the
/// last few of them, as checked, and serve the same span again from there;
/// longer reads (runs of file data) are read and checked anew each time. Safe
/// to use from several threads at once.
class BlockVerifier {
public:
    explicit BlockVerifier(BlockVerifierSetup setup);
    ~BlockVerifier();
    BlockVerifier(const BlockVerifier&) = delete;
    BlockVerifier& operator=(const BlockVerifier&) = delete;

    /// Fills `length` bytes of `buffer` with the image's bytes at `offset` (zeros
    /// past its end). 0 on success; -EIO when a block fails its check or cannot be
    /// read, with one line on the report descriptor per failing block, and the
    /// buffer then holds zeros only.
    int read(void* buffer, std::uint64_t offset, std::size_t length);

    /// Sends later failure lines to `descriptor`. Call before other threads use
    /// the verifier.
    void setReportDescriptor(int descriptor) { setup_.reportDescriptor = descriptor; }

    /// The cache's number of slots for tree blocks.
    static constexpr std::size_t kCacheSlots = 64;
    /// The number of slots for checked image blocks of one-block reads.
    static constexpr std::size_t kBlockCacheSlots = 256;
    /// The number of checked spans of several blocks kept, and the longest one.
    static constexpr std::size_t kSpanCacheSlots = 8;
    static constexpr std::size_t kLargestKeptSpan = 128 * 1024;

private:
    /// The hash entry `entry` of tree level `level` (the root for the level above
    /// the top) copied to `out`. Called with the lock held.
    bool expectedHash(std::size_t level, std::uint64_t entry, Sha256Digest& out);
    /// A checked tree block, in its cache slot. Called with the lock held.
    const std::uint8_t* treeBlock(std::size_t level, std::uint64_t index);
    bool checkDataBlocks(const std::uint8_t* data, std::uint64_t firstBlock, std::uint64_t count);
    /// A one-block read: from the block cache, else read, checked and kept there.
    int readWithinBlock(std::uint8_t* out, std::uint64_t offset, std::size_t length, std::uint64_t block);
    bool readAt(void* buffer, std::size_t length, std::uint64_t fileOffset, const char* what,
                std::uint64_t block);
    void reportOnce(const char* what, std::uint64_t block, const std::string& detail);
    /// A span of several blocks, as checked: its bytes copied to `out` from
    /// `inSpan` on when it is kept.
    bool readKeptSpan(std::uint8_t* out, std::uint64_t firstBlock, std::uint64_t blockCount,
                      std::size_t inSpan, std::size_t length);
    void keepSpan(const std::uint8_t* span, std::uint64_t firstBlock, std::uint64_t blockCount,
                  std::size_t length);

    /// A kept span: blockCount blocks from firstBlock (none while blockCount is 0).
    struct KeptSpan {
        std::uint64_t firstBlock = 0;
        std::uint64_t blockCount = 0;
        std::unique_ptr<std::uint8_t[]> bytes;  ///< kLargestKeptSpan, allocated on first use
    };

    BlockVerifierSetup setup_;
    std::mutex lock_;
    std::unique_ptr<std::uint8_t[]> slots_;
    std::vector<std::uint64_t> slotTags_;     ///< tree block + 1; 0 for an empty slot
    std::unique_ptr<std::uint8_t[]> scratch_;  ///< one tree block being checked
    std::set<std::pair<std::string, std::uint64_t>> reported_;
    std::unique_ptr<std::uint8_t[]> blockSlots_;  ///< allocated on first use
    std::vector<std::uint64_t> blockTags_;        ///< image block + 1; 0 for an empty slot
    std::array<KeptSpan, kSpanCacheSlots> spans_;
    std::size_t nextSpan_ = 0;  ///< the slot the next span goes to
    /// The bundle opened again for tree blocks, so that their reads, far from the
    /// data, do not spoil the kernel's read-ahead of the data stream; opened on
    /// first use (in the process that reads), the shared descriptor if that fails.
    UniqueFd treeDescriptor_;
    bool triedTreeDescriptor_ = false;
};

}  // namespace ryx
