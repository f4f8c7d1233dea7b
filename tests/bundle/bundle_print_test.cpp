// The print option on packed bundles, a changed image after packing, and bundles
// assembled with GNU objcopy instead of the packer.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_editor.h"
#include "support/bundle_fixture.h"
#include "support/elf_writer.h"
#include "support/fsverity_tool.h"
#include "support/fuse_support.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_paths.h"
#include "support/text_edit.h"

namespace ryx::test {
namespace {

/// The bundle section's bytes of a packed bundle.
std::string imageOf(const std::string& bundleBytes) {
    BundleEditor editor(bundleBytes);
    const Elf64_Shdr& image = editor.section("tarnwick.bundle");
    return bundleBytes.substr(image.sh_offset, image.sh_size);
}

class BundlePrintTest : public BundleEditFixture {
protected:
    void SetUp() override {
        BundleEditFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        writeFile(temp("image"), std::string(2 * 4096 + 77, 'i'));
    }

    /// Without a Merkle tree unless asked for: these cases are about the metadata
    /// and the whole-image digest.
    std::string pack(const std::string& meta, bool align = true, bool verity = false) {
        BundleSpec recipe;
        recipe.imagePath = temp("image");
        recipe.metaJson = meta;
        recipe.align = align;
        if (!verity) recipe.extraArguments.push_back("--no-verity");
        recipe.outputPath = temp(align ? "aligned.ryx" : "unaligned.ryx");
        return packBundle(recipe);
    }
};

TEST_F(BundlePrintTest, MinimalDocumentPrintsExactly) {
    // Without a Merkle tree (aligned) and with one (unaligned): the tree's
    // section and record are printed too.
    const std::string head = "{\n"
                             "    \"digest\": \"" + digestOf(std::string(2 * 4096 + 77, 'i')) + "\",\n"
                             "    \"layers\": [],\n"
                             "    \"sections\": {\n"
                             "        \"bundle\": \"tarnwick.bundle\"";
    const std::string tail = "    \"version\": \"1\"\n"
                             "}\n";
    struct Case {
        bool verity;
        std::string expected;
    };
    const Case cases[] = {
        {false, head + "\n"
                       "    },\n"
                       "    \"uuid\": \"u-1\",\n" + tail},
        {true, head + ",\n"
                      "        \"verity\": \"tarnwick.verity\"\n"
                      "    },\n"
                      "    \"uuid\": \"u-1\",\n"
                      "    \"verity\": {\n"
                      "        \"blockSize\": 4096,\n"
                      "        \"digest\": \"" + fsverityDigestOf(temp("image")) + "\"\n"
                      "    },\n" + tail},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.verity ? "with a tree" : "without a tree");
        const std::string bundle =
            pack(R"({"version": "1", "uuid": "u-1", "layers": []})", !test.verity, test.verity);
        const ProcessResult result = runLauncher(bundle, {"--print-meta"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, test.expected);
    }
    EXPECT_TRUE(directoryEntries(runtimeDirectory()).empty());
}

TEST_F(BundlePrintTest, FailedWritesOfTheOutputAreNotSuccess) {
    // The help text and the metadata are the whole result of these modes, so a
    // full disk under standard output must not end with status 0.
    const std::string bundle = pack(R"({"version": "1", "uuid": "u-1", "layers": []})");
    for (const char* option : {"--print-meta", "--help"}) {
        SCOPED_TRACE(option);
        ProcessResult result = runShell("XDG_RUNTIME_DIR='" + runtimeDirectory() + "' '" + bundle + "' " +
                                        option + " >/dev/full");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "failed to write standard output: No space left on device\n");
    }
    EXPECT_TRUE(directoryEntries(runtimeDirectory()).empty());
}

TEST_F(BundlePrintTest, RichDocumentPrintsNormalised) {
    // The metadata reader's own rich case: keys out of order, unlisted keys and
    // null optionals at every level, a floating size, an unsigned size above the
    // signed range, odd record values. The packer puts in the image's digest.
    const std::string meta = readFile(testDataDir() + "/rich-metadata.json");
    const std::string printed = readFile(testDataDir() + "/rich-metadata-printed.json");
    const std::string written = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    ASSERT_NE(printed.find(written), std::string::npos);
    const std::string bundle = pack(meta);
    ProcessResult first = runLauncher(bundle, {"--print-meta"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, replaceAll(printed, written, digestOf(std::string(2 * 4096 + 77, 'i'))));
    EXPECT_EQ(runLauncher(bundle, {"--print-meta"}).out, first.out);
}

TEST_F(BundlePrintTest, ChangedImageStillPrintsButDoesNotRun) {
    // Aligned and unaligned images take the launcher's two ways of hashing.
    for (bool align : {true, false}) {
        SCOPED_TRACE(align ? "aligned" : "unaligned");
        const std::string bundle = pack(minimalMeta(), align);
        const std::string before = runLauncher(bundle, {"--print-meta"}).out;
        std::string bytes = readFile(bundle);
        const std::string expectedDigest = digestOf(imageOf(bytes));
        BundleEditor editor(bytes);
        bytes[editor.section("tarnwick.bundle").sh_offset + 4096] ^= 1;
        const std::string changedDigest = digestOf(imageOf(bytes));
        writeFile(bundle, bytes);

        ProcessResult print = runLauncher(bundle, {"--print-meta"});
        EXPECT_EQ(print.status, 0);
        EXPECT_EQ(print.err, "");
        EXPECT_EQ(print.out, before);

        ProcessResult run = runLauncher(bundle, {});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "bundle digest mismatched, expected: " + expectedDigest + " calculated: " + changedDigest +
                               "\n");
        EXPECT_TRUE(mountsUnder(tempRoot()).empty());

        // Extraction checks the whole image before it writes anything.
        const std::string destination = temp(align ? "out-aligned" : "out-unaligned");
        ProcessResult extract = runLauncher(bundle, {"--extract=" + destination});
        EXPECT_EQ(extract.status, 255);
        EXPECT_EQ(extract.err, run.err);
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
}

/// The bundle assembled by hand from the launcher, an image, its Merkle tree when
/// the meta text names one, and a finished meta text with GNU objcopy, as a
/// packager without ryx-pack would.
std::string objcopyBundle(const std::string& directory, const std::string& image,
                          const std::string& meta,
                          const std::optional<std::string>& tree = std::nullopt) {
    const auto file = [&directory](const std::string& name) { return directory + "/" + name; };
    writeFile(file("objcopy-image"), image);
    writeFile(file("objcopy-meta"), meta);
    std::vector<std::string> adding = {"objcopy", "--add-section",
                                       "tarnwick.bundle=" + file("objcopy-image"),
                                       "--set-section-flags", "tarnwick.bundle=readonly"};
    if (tree) {
        writeFile(file("objcopy-tree"), *tree);
        adding.insert(adding.end(), {"--add-section", "tarnwick.verity=" + file("objcopy-tree"),
                                     "--set-section-flags", "tarnwick.verity=readonly"});
    }
    adding.insert(adding.end(), {"--add-section", "tarnwick.meta=" + file("objcopy-meta"),
                                 "--set-section-flags", "tarnwick.meta=readonly", launcherPath(),
                                 file("objcopy-step")});
    writeFile(file("objcopy-note"), signatureNote(digestOf(meta)));
    const std::string bundle = file("objcopy.ryx");
    ProcessResult added = runCommand(adding);
    if (added.status != 0) throw std::runtime_error("objcopy --add-section: " + added.err);
    ProcessResult signed_ =
        runCommand({"objcopy", "--update-section", ".note.ryx.sig=" + file("objcopy-note"),
                    file("objcopy-step"), bundle});
    if (signed_.status != 0) throw std::runtime_error("objcopy --update-section: " + signed_.err);
    chmod(bundle.c_str(), 0755);
    return bundle;
}

TEST_F(BundlePrintTest, ObjcopyBundlePrintsLikeAPackedOne) {
    const std::string packed = pack(minimalMeta());
    const std::string bytes = readFile(packed);
    const std::string bundle = objcopyBundle(tempRoot(), imageOf(bytes), BundleEditor(bytes).meta);
    ProcessResult fromPacker = runLauncher(packed, {"--print-meta"});
    ProcessResult fromObjcopy = runLauncher(bundle, {"--print-meta"});
    EXPECT_EQ(fromObjcopy.status, 0);
    EXPECT_EQ(fromObjcopy.err, "");
    EXPECT_EQ(fromObjcopy.out, fromPacker.out);
    EXPECT_FALSE(fromObjcopy.out.empty());
}

/// Bundles of a real image with a loader, run through FUSE.
class BundleRunThroughFuseTest : public BundlePrintTest {
protected:
    bool mounts() const override { return true; }
};

TEST_F(BundleRunThroughFuseTest, PackedAndObjcopyBundlesRunTheLoader) {
    BundleSpec recipe;
    recipe.tree = {
        {"loader", TreeEntry::executable("#!/bin/sh\necho \"loader $*\"\ncat \"$TARNWICK_RYX_APPROOT/greeting\"\n")},
        {"layers/org.example.app/binary/files/greeting", TreeEntry::file("hello from the image\n")},
    };
    recipe.metaJson = minimalMeta();
    recipe.outputPath = temp("packed.ryx");
    const std::string packed = packBundle(recipe);
    const std::string bytes = readFile(packed);
    BundleEditor editor(bytes);
    const Elf64_Shdr& tree = editor.section("tarnwick.verity");
    const std::string assembled =
        objcopyBundle(tempRoot(), imageOf(bytes), editor.meta, bytes.substr(tree.sh_offset, tree.sh_size));

    for (const std::string& bundle : {packed, assembled}) {
        SCOPED_TRACE(bundle);
        ProcessResult result = runLauncher(bundle, {"--", "a", "b"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "loader a b\nhello from the image\n");
        EXPECT_TRUE(mountsUnder(tempRoot()).empty());
    }
}

}  // namespace
}  // namespace ryx::test
