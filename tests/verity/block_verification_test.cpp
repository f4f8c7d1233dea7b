// Bundles with a Merkle tree, changed after packing, read through the real
// driver: a changed data block fails only the reads that need it, with EIO for
// the application and one line naming the block on the launcher's standard
// error; a changed tree block fails the reads below it. As root and as nobody.
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "integrity/elf_section_reader.h"
#include "support/bundle_run_fixture.h"
#include "support/elf_writer.h"

namespace ryx::test {
namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kHashesPerBlock = kBlock / 32;
/// a.bin: 640 blocks (five groups of 128 under their own level-0 tree blocks),
/// each starting with its own tag; b.bin: two blocks.
constexpr std::size_t kBlocksOfA = 640;

std::string blockContent(char name, std::size_t index) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%cblock%06zu", name, index);
    std::string block(kBlock, name);
    block.replace(0, std::string(tag).size(), tag);
    return block;
}

std::string fileContent(char name, std::size_t blocks) {
    std::string content;
    for (std::size_t i = 0; i < blocks; ++i) content += blockContent(name, i);
    return content;
}

/// Prints, for each file named, "NAME ok" when it reads whole and right, or
/// the error of cat.
constexpr char kReadingLoader[] =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\" || exit 9\n"
    "for f in \"$@\"; do\n"
    "  if err=$(cat \"$f\" 2>&1 >/dev/null); then echo \"$f ok\"; else echo \"$err\"; fi\n"
    "done\n";

struct Placement {
    std::uint64_t imageOffset = 0;
    std::uint64_t imageSize = 0;
    std::uint64_t treeOffset = 0;
    std::uint64_t treeSize = 0;
};

Placement placementOf(const std::string& bundle) {
    ElfSectionReader reader(bundle);
    const Elf64_Shdr image = *reader.findSection("tarnwick.bundle");
    const Elf64_Shdr tree = *reader.findSection("tarnwick.verity");
    return {image.sh_offset, image.sh_size, tree.sh_offset, tree.sh_size};
}

void flipByte(const std::string& path, std::uint64_t position) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(position));
    const char flipped = static_cast<char>(file.get() ^ 0x01);
    file.seekp(static_cast<std::streamoff>(position));
    file.put(flipped);
}

class BlockVerificationTest : public BundleRunFixtureForUsers {
protected:
    std::string packWithFiles() {
        PackOptions options;
        options.tree = {
            {"loader", TreeEntry::executable(kReadingLoader)},
            {"a.bin", TreeEntry::file(fileContent('a', kBlocksOfA))},
            {"b.bin", TreeEntry::file(fileContent('b', 2))},
        };
        options.packerArguments = {"--compress=none"};
        const std::string bundle = pack(options);
        bytes_ = readFile(bundle);
        place_ = placementOf(bundle);
        return bundle;
    }

    /// The image block that holds block `index` of file `name`.
    std::uint64_t imageBlockOf(char name, std::size_t index) const {
        const std::string image = bytes_.substr(place_.imageOffset, place_.imageSize);
        const std::size_t found = image.find(blockContent(name, index));
        EXPECT_NE(found, std::string::npos);
        EXPECT_EQ(found % kBlock, 0u);
        return found / kBlock;
    }

    /// The number of tree blocks above level 0 (levels are stored top first).
    std::uint64_t upperTreeBlocks() const {
        const std::uint64_t dataBlocks = (place_.imageSize + kBlock - 1) / kBlock;
        const std::uint64_t levelZero = (dataBlocks + kHashesPerBlock - 1) / kHashesPerBlock;
        return place_.treeSize / kBlock - levelZero;
    }

    std::string failureLine(const std::string& bundle, const std::string& what) const {
        return "bundle \"" + std::filesystem::canonical(bundle).string() + "\": " + what + "\n";
    }

    std::string bytes_;
    Placement place_;
};

TEST_P(BlockVerificationTest, IntactBundleReadsEveryFile) {
    const std::string bundle = packWithFiles();
    ASSERT_GE(upperTreeBlocks(), 1u) << "the image should need a tree of two levels";
    ProcessResult result = runLauncher(bundle, {"--", "a.bin", "b.bin"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "a.bin ok\nb.bin ok\n");
    EXPECT_EQ(result.err, "");
}

TEST_P(BlockVerificationTest, ChangedBlocksFailOnlyTheReadsThatNeedThem) {
    struct Case {
        const char* name;
        bool treeBlock;  ///< else: a data block of a.bin
    };
    for (const Case c : {Case{"data block of a.bin", false}, Case{"level-0 tree block over a.bin", true}}) {
        SCOPED_TRACE(c.name);
        const std::string bundle = packWithFiles();
        // A block of a.bin whose whole group of 128 blocks lies inside a.bin, so
        // that its level-0 tree block covers nothing else.
        const std::uint64_t first = imageBlockOf('a', 0);
        const std::uint64_t group = (first + kHashesPerBlock - 1) / kHashesPerBlock + 1;
        const std::uint64_t block = group * kHashesPerBlock + 5;
        ASSERT_LT(block + kHashesPerBlock, first + kBlocksOfA);
        ASSERT_EQ(imageBlockOf('a', block - first), block);
        ASSERT_NE(imageBlockOf('b', 0) / kHashesPerBlock, group);
        ASSERT_NE(imageBlockOf('b', 1) / kHashesPerBlock, group);

        std::string expectedLine;
        if (c.treeBlock) {
            const std::uint64_t treeBlock = upperTreeBlocks() + group;
            flipByte(bundle, place_.treeOffset + treeBlock * kBlock + 40);
            expectedLine = "verity tree block " + std::to_string(treeBlock) + " failed verification";
        } else {
            flipByte(bundle, place_.imageOffset + block * kBlock + 100);
            expectedLine = "image block " + std::to_string(block) + " (image bytes " +
                           std::to_string(block * kBlock) + "-" + std::to_string(block * kBlock + kBlock - 1) +
                           ") failed verification";
        }

        ProcessResult result = runLauncher(bundle, {"--", "b.bin", "a.bin", "b.bin"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "b.bin ok\ncat: a.bin: Input/output error\nb.bin ok\n");
        EXPECT_EQ(result.err, failureLine(bundle, expectedLine));
        EXPECT_FALSE(isMountPoint(defaultMountPoint()));
    }
}

TEST_P(BlockVerificationTest, ExtractionEndsAtAChangedBlockAndKeepsWhatWasCopied) {
    const std::string bundle = packWithFiles();
    const std::uint64_t first = imageBlockOf('a', 0);
    const std::uint64_t block = imageBlockOf('a', 200);
    flipByte(bundle, place_.imageOffset + block * kBlock + 100);
    const std::string destination = makeUserDirectory("out") + "/tree";

    ProcessResult result = runLauncher(bundle, {"--extract=" + destination});
    EXPECT_EQ(result.status, EIO);
    const std::string line = failureLine(bundle, "image block " + std::to_string(block) + " (image bytes " +
                                                     std::to_string(block * kBlock) + "-" +
                                                     std::to_string(block * kBlock + kBlock - 1) +
                                                     ") failed verification");
    EXPECT_EQ(result.err.substr(0, line.size()), line) << result.err;
    const std::string ending = " to " + destination + ": Input/output error\n";
    EXPECT_NE(result.err.find("\nfailed to extract bundle from "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - std::min(ending.size(), result.err.size())), ending);
    // Entries are copied in name order, a.bin first: its blocks before the
    // changed one are there and right, nothing of it from the changed one on.
    const std::string copied = readFile(destination + "/a.bin");
    EXPECT_GT(copied.size(), 0u);
    EXPECT_LE(copied.size(), (block - first) * kBlock);
    EXPECT_TRUE(copied == fileContent('a', kBlocksOfA).substr(0, copied.size()));
    EXPECT_FALSE(isMountPoint(defaultMountPoint()));
}

INSTANTIATE_TEST_SUITE_P(Users, BlockVerificationTest, ::testing::Values(User::Root, User::Nobody), userName);

}  // namespace
}  // namespace ryx::test
