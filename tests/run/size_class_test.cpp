// Files of every size class around the block and cluster edges, packed with the
// packer's default compression and with the dense layouts it offers, read back
// byte for byte through the FUSE mount and through --extract.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_tree_fixture.h"
#include "support/subprocess.h"

namespace ryx::test {
namespace {

class SizeClassTest : public ImageTreeFixture {
protected:
    std::string filesDir() const { return std::string("layers/") + kAppId + "/" + kAppModule + "/files"; }

    /// `size` bytes that compress well, that do not compress at all, or runs of
    /// both in turn (clusters stored compressed next to ones stored as they are).
    static std::string content(const std::string& kind, std::size_t size, unsigned seed) {
        std::mt19937 random(seed);
        std::string bytes;
        bytes.reserve(size + 64);
        std::size_t line = 0;
        while (bytes.size() < size) {
            const bool noise = kind == "random" || (kind == "mixed" && (bytes.size() / 40000) % 2 == 1);
            if (noise) {
                bytes += static_cast<char>(random());
            } else {
                bytes += "line " + std::to_string(line++) + " of a file that compresses\n";
            }
        }
        bytes.resize(size);
        return bytes;
    }

    /// "SHA-256  ./path" of every file below `dir`, sorted by path.
    static std::string digests(const std::string& dir) {
        const ProcessResult listed =
            runShell("cd '" + dir + "' && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum");
        EXPECT_EQ(listed.status, 0) << listed.err;
        return listed.out;
    }
};

TEST_F(SizeClassTest, EverySizeReadsBackThroughTheMountAndExtraction) {
    const std::size_t kSizes[] = {0,          1,          4095,        4096,       4097,
                                  65535,      65536,      65537,       131071,     131072,
                                  131073,     262145,     1048575,     1048577,    3 * 1048576 + 4097};
    unsigned seed = 1;
    for (const char* kind : {"text", "random", "mixed"}) {
        for (std::size_t size : kSizes) {
            writeImageFile(filesDir() + "/" + kind + "-" + std::to_string(size),
                           content(kind, size, seed++));
        }
    }
    // Small files side by side in one directory, as a program's modules lie.
    for (int i = 0; i < 40; ++i) {
        writeImageFile(filesDir() + "/small/module" + std::to_string(i) + ".py",
                       content(i % 3 == 0 ? "random" : "text", static_cast<std::size_t>(37 * i * i + 11), seed++));
    }
    writeLoaderScript(
        "cd \"$TARNWICK_RYX_APPROOT\" && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum");
    const std::string expected = digests(image(filesDir()));

    // The ends of compressed files kept with their inodes lie inside metadata
    // blocks, at no block edge; the zstd reader keeps decoded extents.
    const std::vector<std::vector<std::string>> kLayouts = {
        {},
        {"--tail-packing"},
        {"--compress=lzma", "--cluster-size=131072", "--tail-packing"},
        {"--compress=zstd,level=9", "--cluster-size=131072", "--tail-packing"},
    };
    for (const std::vector<std::string>& layout : kLayouts) {
        std::string name = "ryx-pack";
        for (const std::string& word : layout) name += " " + word;
        SCOPED_TRACE(name);
        const std::string bundle = pack(std::nullopt, layout);

        const ProcessResult run = runLauncher(bundle, {});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected);

        const std::string extracted = temp("extracted");
        const ProcessResult extract = runLauncher(bundle, {"--extract=" + extracted});
        EXPECT_EQ(extract.status, 0) << extract.err;
        EXPECT_EQ(digests(extracted + "/" + filesDir()), expected);
        removeTree(extracted);
    }
    expectNothingLeft();
}

}  // namespace
}  // namespace ryx::test
