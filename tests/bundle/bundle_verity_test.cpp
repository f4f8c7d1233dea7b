// Bundles whose verity record or Merkle tree is wrong: refused at launch with a
// message and 255, before anything is mounted. Print still works: the record is
// checked only where the image is used.
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include <gtest/gtest.h>

#include "bundle_editor.h"
#include "support/bundle_fixture.h"
#include "support/elf_writer.h"
#include "support/fsverity_tool.h"
#include "support/fuse_support.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

// One wrong verity record or tree: `damage` edits a freshly decoded bundle, `message` is turned
// into a pattern by the test.
struct Case {
    const char* name;
    std::function<void(BundleEditor&)> damage;
    /// The whole of stderr; "{digest}" stands for the record's digest and
    /// "{hex}" for any other digest text.
    const char* message;
};

// 64 lower-case hex digits, so it is well formed and fails only when compared with the calculated
// digest.
constexpr char kOtherDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Image of 3 blocks and a bit: a tree of one block.
constexpr std::size_t kImageSize = 3 * 4096 + 5;

// Cases that change the meta text sign it again, so the launcher gets past the note and reaches
// the verity checks. The expected sizes follow from the 12293-byte image: blocks of 4096 give 4
// hashes, blocks of 8192 give 2 and blocks of 1024 give 13, or 416 bytes. Each fits one tree
// block, so the tree should have exactly one block of the recorded size. In the last case 12294
// bytes still make 4 blocks, so the tree size remains right and the digest comparison has to catch
// the change.
const Case kBadRecords[] = {
    {"another digest", [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["verity"]["digest"] = kOtherDigest; }); },
     "verity digest mismatched, expected: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef "
     "calculated: {digest}"},
    {"digest in upper case",
     [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["verity"]["digest"] = "ABCDEF" + std::string(58, '0'); }); },
     "tarnwick.meta contains an invalid verity digest"},
    {"block size 8192 (the tree has another size)",
     [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["verity"]["blockSize"] = 8192; }); },
     "verity section has 4096 bytes, expected 8192 for an image of 12293 bytes"},
    {"block size 1024 (the tree has another size)",
     [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["verity"]["blockSize"] = 1024; }); },
     "verity section has 4096 bytes, expected 1024 for an image of 12293 bytes"},
    {"block size not a power of two",
     [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["verity"]["blockSize"] = 3000; }); },
     "unsupported verity block size 3000: a power of two from 1024 to 65536 is needed"},
    {"block size 512", [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["verity"]["blockSize"] = 512; }); },
     "unsupported verity block size 512: a power of two from 1024 to 65536 is needed"},
    {"record without its section name",
     [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["sections"].erase("verity"); }); },
     "tarnwick.meta has an incomplete verity record: \"verity\" and \"sections.verity\" go together"},
    {"section name without its record", [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d.erase("verity"); }); },
     "tarnwick.meta has an incomplete verity record: \"verity\" and \"sections.verity\" go together"},
    {"tree section missing", [](BundleEditor& e) { e.renameSection("tarnwick.verity", "tarnwick.veritx"); },
     "couldn't get verity section 'tarnwick.verity'"},
    {"tree section without file data", [](BundleEditor& e) { e.section("tarnwick.verity").sh_type = SHT_NOBITS; },
     "verity section has no file data"},
    {"tree section one byte short", [](BundleEditor& e) { e.section("tarnwick.verity").sh_size -= 1; },
     "verity section has 4095 bytes, expected 4096 for an image of 12293 bytes"},
    {"tree section past the end of the file",
     [](BundleEditor& e) { e.section("tarnwick.verity").sh_offset = std::uint64_t{1} << 40; },
     "unexpected end of verity section"},
    {"top tree block changed",
     [](BundleEditor& e) { e.prefix[e.section("tarnwick.verity").sh_offset + 7] ^= 1; },
     "verity digest mismatched, expected: {digest} calculated: {hex}"},
    {"image section a byte longer (the descriptor holds the size)",
     [](BundleEditor& e) { e.section("tarnwick.bundle").sh_size += 1; },
     "verity digest mismatched, expected: {digest} calculated: {hex}"},
};

using BundleVerityTest = BundleEditFixture;

TEST_F(BundleVerityTest, BadRecordOrTreeIsRefusedBeforeMounting) {
    std::string image(kImageSize, '\0');
    // i * 7 alone repeats every 256 bytes and would make all whole blocks equal. Adding the block
    // number sets them apart: byte 0 is 0 and byte 4096 is 1.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4096);
    writeFile(temp("image"), image);
    BundleSpec recipe;
    recipe.imagePath = temp("image");
    recipe.metaJson = minimalMeta();
    recipe.outputPath = temp("packed.ryx");
    const std::string packed = readFile(packBundle(recipe));
    // Taken from the image file rather than from the bundle's own record, so the expected text
    // does not depend on what the packer wrote.
    const std::string digest = fsverityDigestOf(temp("image"));

    for (const Case& c : kBadRecords) {
        SCOPED_TRACE(c.name);
        BundleEditor editor(packed);
        c.damage(editor);
        const std::string bundle = temp("damaged.ryx");
        writeFile(bundle, editor.build(), 0755);

        // Every case leaves a meta text that matches its note, so printing has to succeed although
        // the same bundle is refused below.
        ProcessResult print = runLauncher(bundle, {"--print-meta"});
        EXPECT_EQ(print.status, 0);

        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        // Escapes the characters of the messages that a regular expression would interpret, so
        // "tarnwick.meta" becomes "tarnwick\.meta". Braces are not in the set, because the next
        // two replacements look for the placeholders by them.
        std::string pattern = std::regex_replace(std::string(c.message) + "\n", std::regex("[.()'\"]"), "\\$&");
        pattern = std::regex_replace(pattern, std::regex("\\{digest\\}"), digest);
        pattern = std::regex_replace(pattern, std::regex("\\{hex\\}"), "[0-9a-f]{64}");
        // regex_match needs the whole of stderr to fit, so an extra line would fail the case too.
        EXPECT_TRUE(std::regex_match(result.err, std::regex(pattern))) << result.err;
        EXPECT_TRUE(mountsUnder(tempRoot()).empty());
    }
}

TEST_F(BundleVerityTest, BundleWithoutTreeKeepsTheWholeImageCheck) {
    writeFile(temp("image"), std::string(kImageSize, 'i'));
    BundleSpec recipe;
    recipe.imagePath = temp("image");
    recipe.metaJson = minimalMeta();
    recipe.outputPath = temp("packed.ryx");
    recipe.extraArguments = {"--no-verity"};
    std::string bytes = readFile(packBundle(recipe));
    BundleEditor editor(bytes);
    // Confirms that --no-verity left out the tree section; otherwise the failure below could come
    // from the tree instead of the image digest.
    EXPECT_THROW(editor.index("tarnwick.verity"), std::exception);
    // Flips a bit in the first byte of the second 4096-byte block. The meta text stays as packed,
    // so its note still matches and the image digest is what fails.
    editor.prefix[editor.section("tarnwick.bundle").sh_offset + 4096] ^= 1;
    const std::string bundle = temp("changed.ryx");
    writeFile(bundle, editor.build(), 0755);

    // The same change made to a plain copy of the image gives the exact digest the launcher should
    // report as calculated.
    std::string changed(kImageSize, 'i');
    changed[4096] ^= 1;
    ProcessResult result = runLauncher(bundle, {});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "bundle digest mismatched, expected: " + digestOf(std::string(kImageSize, 'i')) +
                              " calculated: " + digestOf(changed) + "\n");
}

// A third party shortens the image section of a bundle without a tree by its
// last block and puts the digest of the rest into the metadata: the image still
// claims that block, and a read of it must fail rather than serve whatever the
// bundle holds after the section.
TEST_F(BundleVerityTest, ReadsOfABundleWithoutTreeNeverLeaveTheImageSection) {
    std::string noise(256 * 1024, '\0');
    // Bytes that vary with their position let the comparison at the end notice data from a wrong
    // place, which a constant fill would hide.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    BundleSpec recipe;
    recipe.tree["data.bin"] = TreeEntry::file(noise);
    recipe.metaJson = minimalMeta();
    recipe.outputPath = temp("packed.ryx");
    recipe.extraArguments = {"--no-verity", "--compress=none"};
    BundleEditor editor(readFile(packBundle(recipe)));
    Elf64_Shdr& image = editor.section("tarnwick.bundle");
    // Shortens only the table entry; the cut bytes stay in `prefix` and so in the rebuilt file,
    // directly behind the section's new end. The reference into the table stays valid, as nothing
    // below inserts an entry.
    image.sh_size -= 4096;
    const std::string kept = editor.prefix.substr(image.sh_offset, image.sh_size);
    // With the digest of the shortened section signed into the metadata, the whole-image check
    // passes and the extraction gets as far as reading the lost block.
    resignedMeta(editor, [&kept](auto& d) { d["digest"] = digestOf(kept); });
    const std::string bundle = temp("shortened.ryx");
    writeFile(bundle, editor.build(), 0755);

    const std::string destination = temp("out");
    ProcessResult result = runLauncher(bundle, {"--extract=" + destination});
    // The failed read itself must show as the exit status, not the 255 that a refused bundle
    // gives.
    EXPECT_EQ(result.status, EIO) << result.err;
    EXPECT_EQ(result.err, "failed to extract bundle from \"" + bundle + "\" to " + destination +
                              ": Input/output error\n");
    // What was written is the image's own bytes, never those after the section.
    const std::string copied = readFileOrEmpty(destination + "/data.bin");
    // Extraction may stop at any point, so the copy is compared with as much of the original as
    // was written; an absent file counts as empty.
    EXPECT_EQ(copied, noise.substr(0, copied.size()));
}

}  // namespace
}  // namespace ryx::test
