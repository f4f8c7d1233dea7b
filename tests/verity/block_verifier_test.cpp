// The Merkle tree geometry and file digest against fsverity-utils, and the block
// verifier on real files: every range reads back right, a changed data block is
// caught on every read, a changed tree block fails the reads below it, and
// threads reading at once all get the right bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/elf_writer.h"
#include "support/fsverity_tool.h"
#include "support/temp_dir.h"
#include "verity/block_verifier.h"
#include "verity/merkle_tree.h"

namespace ryx::test {
namespace {

std::string imageBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 generator(static_cast<unsigned>(size));
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

TEST(MerkleTreeTest, ShapeAndFileDigestAreThoseOfFsverity) {
    struct Case {
        std::size_t size;
        std::uint32_t blockSize;
        std::size_t levels;
    };
    const Case kCases[] = {
        {0, 4096, 0},           {1, 4096, 0},         {4096, 4096, 0},           {4097, 4096, 1},
        {128 * 4096, 4096, 1},  {128 * 4096 + 1, 4096, 2}, {33 * 1024 + 1, 1024, 2}, {32 * 32 * 1024 + 5, 1024, 3},
        {70000, 65536, 1},
    };
    TempDir dir("ryx-verity");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.blockSize));
        const std::string bytes = imageBytes(c.size);
        writeFile(dir.file("image"), bytes);
        const std::string digest = fsverityDigestOf(dir.file("image"), dir.file("tree"), c.blockSize);
        const std::string tree = readFile(dir.file("tree"));

        const MerkleGeometry geometry = merkleGeometry(c.size, c.blockSize);
        EXPECT_EQ(geometry.levels(), c.levels);
        EXPECT_EQ(geometry.treeSize(), tree.size());
        Sha256Digest root{};
        if (!tree.empty()) {
            root = hashPaddedBlock(tree.data(), c.blockSize, c.blockSize);
        } else if (c.size > 0) {
            root = hashPaddedBlock(bytes.data(), bytes.size(), c.blockSize);
        }
        EXPECT_EQ(toHexDigest(verityFileDigest(geometry, root)), digest);
    }
}

/// A file of 100 bytes of padding, the image, then its tree (made by fsverity),
/// and a verifier over it that reports into an anonymous file.
class BlockVerifierTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kBlock = 1024;
    static constexpr std::uint64_t kImageOffset = 100;
    // Three levels: 2000 data blocks, 63 level-0 blocks, 2 level-1 blocks, 1 top.
    static constexpr std::size_t kImageSize = 2000 * kBlock - 300;

    void SetUp() override {
        image = imageBytes(kImageSize);
        writeFile(dir.file("image"), image);
        fsverityDigestOf(dir.file("image"), dir.file("tree"), kBlock);
        const std::string tree = readFile(dir.file("tree"));
        writeFile(dir.file("bundle"), std::string(kImageOffset, 'p') + image + tree);
        descriptor = open(dir.file("bundle").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        reports = memfd_create("reports", MFD_CLOEXEC);
        ASSERT_GE(reports, 0);

        BlockVerifierSetup setup;
        setup.descriptor = descriptor;
        setup.imageOffset = kImageOffset;
        setup.treeOffset = kImageOffset + kImageSize;
        setup.geometry = merkleGeometry(kImageSize, kBlock);
        ASSERT_EQ(setup.geometry.levels(), 3u);
        ASSERT_EQ(setup.geometry.treeSize(), tree.size());
        setup.root = hashPaddedBlock(tree.data(), kBlock, kBlock);
        setup.reportDescriptor = reports;
        setup.bundleName = "/some/app \"1\".ryx";
        geometry = setup.geometry;
        verifier = std::make_unique<BlockVerifier>(setup);
    }

    void TearDown() override {
        close(descriptor);
        close(reports);
    }

    /// What the verifier gives for a range: the bytes, or "EIO".
    std::string read(std::uint64_t offset, std::size_t length) {
        std::string buffer(length, '\x55');
        const int result = verifier->read(buffer.data(), offset, length);
        if (result == -EIO) {
            EXPECT_EQ(buffer, std::string(length, '\0')) << "a failed read must hand out nothing";
            return "EIO";
        }
        EXPECT_EQ(result, 0);
        return buffer;
    }

    /// The image's bytes for a range, zeros past its end.
    std::string expected(std::uint64_t offset, std::size_t length) const {
        std::string bytes(length, '\0');
        if (offset < image.size()) {
            const std::string part = image.substr(offset, length);
            bytes.replace(0, part.size(), part);
        }
        return bytes;
    }

    void flip(std::uint64_t filePosition) {
        char byte;
        ASSERT_EQ(pread(descriptor, &byte, 1, static_cast<off_t>(filePosition)), 1);
        byte = static_cast<char>(byte ^ 0x10);
        ASSERT_EQ(pwrite(descriptor, &byte, 1, static_cast<off_t>(filePosition)), 1);
    }

    std::string reported() const {
        std::string text(4096, '\0');
        const ssize_t count = pread(reports, text.data(), text.size(), 0);
        text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        return text;
    }

    TempDir dir{"ryx-verifier"};
    std::string image;
    int descriptor = -1;
    int reports = -1;
    MerkleGeometry geometry;
    std::unique_ptr<BlockVerifier> verifier;
};

TEST_F(BlockVerifierTest, EveryRangeReadsBackTheImage) {
    struct Range {
        std::uint64_t offset;
        std::size_t length;
    };
    const Range kRanges[] = {
        {0, kImageSize},                        // everything, block-aligned start
        {0, 1},         {1023, 2},              // inside and across a block edge
        {5 * kBlock, 3 * kBlock},               // whole blocks
        {777, 300000},                          // many blocks, both ends unaligned
        {kImageSize - 10, 10},                  // the partial last block
        {kImageSize - 10, 5000},                // past the end: zeros
        {kImageSize, 100},    {kImageSize + 12345, 7},  // wholly past the end
        {0, 0},
    };
    for (const Range& r : kRanges) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        EXPECT_TRUE(read(r.offset, r.length) == expected(r.offset, r.length));
    }
    EXPECT_EQ(reported(), "");
}

TEST_F(BlockVerifierTest, ChangedDataBlockFailsEveryReadThatReachesTheFile) {
    const std::uint64_t block = 700;
    EXPECT_TRUE(read(block * kBlock, kBlock) == expected(block * kBlock, kBlock));
    flip(kImageOffset + block * kBlock + 17);
    // A read within the block is served from the copy checked before; reads
    // that take it from the file again fail.
    EXPECT_TRUE(read(block * kBlock + 100, 50) == expected(block * kBlock + 100, 50));
    EXPECT_EQ(read(block * kBlock - 5, 10), "EIO");
    EXPECT_EQ(read(0, kImageSize), "EIO");
    EXPECT_TRUE(read((block + 1) * kBlock, 4 * kBlock) == expected((block + 1) * kBlock, 4 * kBlock));
    // Another block in its cache slot: the next one-block read goes to the file,
    // and a block that failed is not kept.
    const std::uint64_t sameSlot = block + BlockVerifier::kBlockCacheSlots;
    EXPECT_TRUE(read(sameSlot * kBlock, 8) == expected(sameSlot * kBlock, 8));
    EXPECT_EQ(read(block * kBlock, kBlock), "EIO");
    EXPECT_EQ(read(block * kBlock + 100, 50), "EIO");
    flip(kImageOffset + block * kBlock + 17);
    EXPECT_TRUE(read(block * kBlock, kBlock) == expected(block * kBlock, kBlock));
    // One line for the block, however often it failed.
    EXPECT_EQ(reported(), "bundle \"/some/app \\\"1\\\".ryx\": image block 700 (image bytes 716800-717823) "
                          "failed verification\n");
}

TEST_F(BlockVerifierTest, SpansOfSeveralBlocksAreServedAgainAsChecked) {
    const std::uint64_t block = 300;
    const std::uint64_t offset = block * kBlock + 100;  // blocks 300-303
    const std::size_t length = 3 * kBlock;
    EXPECT_TRUE(read(offset, length) == expected(offset, length));
    flip(kImageOffset + (block + 1) * kBlock + 7);
    // The same blocks again, for all or part of them: the copy checked before.
    EXPECT_TRUE(read(offset, length) == expected(offset, length));
    EXPECT_TRUE(read(block * kBlock, 4 * kBlock) == expected(block * kBlock, 4 * kBlock));
    // Other blocks over the changed one reach the file and fail.
    EXPECT_EQ(read(block * kBlock, 2 * kBlock), "EIO");
    // Once other spans took every slot, the span is read from the file again.
    for (std::uint64_t i = 0; i < BlockVerifier::kSpanCacheSlots; ++i) {
        EXPECT_TRUE(read((1000 + 4 * i) * kBlock, 2 * kBlock) == expected((1000 + 4 * i) * kBlock, 2 * kBlock));
    }
    EXPECT_EQ(read(offset, length), "EIO");
    flip(kImageOffset + (block + 1) * kBlock + 7);

    // Longer reads are checked anew every time.
    const std::size_t longer = BlockVerifier::kLargestKeptSpan + kBlock;
    EXPECT_TRUE(read(0, longer) == expected(0, longer));
    flip(kImageOffset + 5 * kBlock);
    EXPECT_EQ(read(0, longer), "EIO");
}

TEST_F(BlockVerifierTest, ChangedTreeBlockFailsTheReadsBelowIt) {
    struct Case {
        const char* name;
        std::size_t level;
        std::uint64_t index;
        std::uint64_t firstDataBlock;  ///< of those below it
        std::uint64_t dataBlocks;
    };
    const Case kCases[] = {
        {"level-0 block", 0, 10, 10 * 32, 32},
        {"level-1 block", 1, 1, 32 * 32, 2000 - 32 * 32},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (&c != &kCases[0]) {  // a fresh file and verifier: no tree block cached
            TearDown();
            SetUp();
        }
        const std::uint64_t treeBlock = geometry.levelStart[c.level] + c.index;
        flip(kImageOffset + kImageSize + treeBlock * kBlock + 3);
        const std::uint64_t first = c.firstDataBlock * kBlock;
        EXPECT_EQ(read(first, kBlock), "EIO");
        EXPECT_EQ(read(first + (c.dataBlocks - 1) * kBlock, 1), "EIO");
        // Neighbours outside it still read.
        EXPECT_TRUE(read(first - kBlock, kBlock) == expected(first - kBlock, kBlock));
        if (c.firstDataBlock + c.dataBlocks < geometry.dataBlocks) {
            const std::uint64_t after = (c.firstDataBlock + c.dataBlocks) * kBlock;
            EXPECT_TRUE(read(after, kBlock) == expected(after, kBlock));
        }
        EXPECT_EQ(reported(), "bundle \"/some/app \\\"1\\\".ryx\": verity tree block " + std::to_string(treeBlock) +
                                  " failed verification\n");
    }
}

TEST_F(BlockVerifierTest, ThreadsReadingAtOnceGetTheRightBytes) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 generator(static_cast<unsigned>(t));
            for (int i = 0; i < 400; ++i) {
                const std::uint64_t offset = generator() % kImageSize;
                const std::size_t length = 1 + generator() % (64 * kBlock);
                std::string buffer(length, '\0');
                if (verifier->read(buffer.data(), offset, length) != 0 || buffer != expected(offset, length)) {
                    ++wrong[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_EQ(reported(), "");
}

}  // namespace
}  // namespace ryx::test
