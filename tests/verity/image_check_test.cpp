// The whole-image check before mounting of bundles without a Merkle tree: a
// changed image byte on the mapped and on the read path, and a bundle section
// that runs past the end of the file.
#include <elf.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "integrity/elf_section_reader.h"
#include "integrity/sha256.h"
#include "support/bundle_run_fixture.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

/// Where the bundle section's header and bytes lie in a bundle file.
struct BundleSection {
    // The position is counted from the start of the file, so a test can patch one field of this
    // header in place by adding that field's offsetof.
    std::uint64_t headerPosition = 0;
    Elf64_Shdr header{};
};

// Pairs the section found by name with the place of its header in the file. The reader hands back
// only a copy of the header, so the section header table is walked a second time, and the entry
// with the same file offset and size is taken as the match. Throws when either lookup finds
// nothing, so a test cannot go on with a zero position.
BundleSection findBundleSection(const std::string& bundle) {
    std::optional<Elf64_Shdr> wanted = ElfSectionReader(bundle).findSection("tarnwick.bundle");
    if (!wanted) throw std::runtime_error("no bundle section in " + bundle);
    std::ifstream file(bundle, std::ios::binary);
    Elf64_Ehdr elf{};
    file.read(reinterpret_cast<char*>(&elf), sizeof elf);
    for (unsigned index = 0; index < elf.e_shnum; ++index) {
        BundleSection section;
        // Entries lie e_shentsize bytes apart from e_shoff on: with a table at 10000 and entries
        // of 64 bytes, index 3 is at 10192.
        section.headerPosition = elf.e_shoff + std::uint64_t(index) * elf.e_shentsize;
        file.seekg(static_cast<std::streamoff>(section.headerPosition));
        file.read(reinterpret_cast<char*>(&section.header), sizeof section.header);
        if (section.header.sh_offset == wanted->sh_offset &&
            section.header.sh_size == wanted->sh_size) {
            return section;
        }
    }
    throw std::runtime_error("bundle section header not found in " + bundle);
}

// Changes bytes inside an existing file without altering the rest. The stream is closed on return,
// so a launcher started afterwards sees the change.
void overwrite(const std::string& path, std::uint64_t position, const void* bytes,
               std::size_t length) {
    // Both in and out are needed: a stream opened with out alone would truncate the bundle to
    // nothing before the write.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(position));
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

// SHA-256 of a byte range as hex text, worked out by the test itself from the file, so the
// launcher's calculated value is compared with one it did not produce.
std::string digestOfRange(const std::string& path, std::uint64_t offset, std::uint64_t size) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    Sha256 context;
    context.update(bytes.data(), bytes.size());
    Sha256Digest digest;
    context.finish(digest);
    return toHexDigest(digest);
}

class ImageCheckTest : public BundleRunFixture {
protected:
    // The digest stored in the bundle's metadata, as the launcher prints it. The tests call this
    // before they damage the bundle, so the expected value comes from an intact file. A missing
    // key makes at() throw and fails the test.
    std::string recordedDigest(const std::string& bundle) const {
        ProcessResult printed = runLauncher(bundle, {"--print-meta"});
        return nlohmann::json::parse(printed.out).at("digest").get<std::string>();
    }
};

// Packs without a tree, flips one bit of the image and expects the launcher to stop with both
// digests in its message. It runs once for each section alignment, since that decides which path
// reads the image.
TEST_F(ImageCheckTest, ChangedImageByteIsRefusedOnBothPaths) {
    for (bool align : {true, false}) {
        SCOPED_TRACE(align ? "mapped (page-aligned section)" : "read (unaligned section)");
        const std::string bundle = pack(PackOptions::withoutTree(align));
        const BundleSection section = findBundleSection(bundle);
        // Guards the premise of the loop: if the packer ignored the flag, both rounds would take
        // the same path and one would go untested.
        EXPECT_EQ(section.header.sh_offset % 4096 == 0, align);
        const std::string expected = recordedDigest(bundle);

        // The last byte: the read path sees it only in its last chunk.
        const std::uint64_t last = section.header.sh_offset + section.header.sh_size - 1;
        std::ifstream original(bundle, std::ios::binary);
        original.seekg(static_cast<std::streamoff>(last));
        // Flipping the lowest bit always gives a different value, for example 0x41 becomes 0x40,
        // whereas writing a fixed byte could happen to match the old one.
        const char flipped = static_cast<char>(original.get() ^ 0x01);
        original.close();
        overwrite(bundle, last, &flipped, 1);
        const std::string computed =
            digestOfRange(bundle, section.header.sh_offset, section.header.sh_size);
        // Stops here if the flipped byte lies outside what the recorded digest covers, as the
        // launch below would then prove nothing.
        ASSERT_NE(computed, expected);

        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, "bundle digest mismatched, expected: " + expected +
                                  " calculated: " + computed + "\n");
        EXPECT_EQ(result.out, "");
        // The image is checked when the bundle is opened, before any mount
        // point is chosen or made.
        EXPECT_FALSE(exists(defaultMountPoint()));
    }
}

// Enlarges the size in the section header so that the range ends one byte beyond the file. The
// refusal must come from the failed read, with no digest calculated.
TEST_F(ImageCheckTest, SectionPastTheEndOfTheFileIsAFailedRead) {
    for (bool align : {true, false}) {
        SCOPED_TRACE(align ? "mapped (page-aligned section)" : "read (unaligned section)");
        const std::string bundle = pack(PackOptions::withoutTree(align));
        // The header position and the recorded digest are both collected while the bundle is still
        // intact.
        const BundleSection section = findBundleSection(bundle);
        const std::string expected = recordedDigest(bundle);
        const std::uint64_t fileSize = std::filesystem::file_size(bundle);
        // One byte more than the file holds from the section's start. With a file of 10000 bytes
        // and a section at 4096 this gives 5905, so the section would end at 10001.
        const std::uint64_t size = fileSize - section.header.sh_offset + 1;
        overwrite(bundle, section.headerPosition + offsetof(Elf64_Shdr, sh_size), &size,
                  sizeof size);

        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 255);
        // Two lines are expected: the read fault, then the mismatch with nothing after
        // "calculated:", because no digest came out of the incomplete read.
        EXPECT_EQ(result.err, "unexpected end of RYX section\nbundle digest mismatched, expected: " +
                                  expected + " calculated: \n");
    }
}

// Covers two faults in the section itself: its name cannot be found, or it is found but its type
// says it occupies no space in the file. Each case starts from a newly packed bundle, so the
// damage of one does not reach the next.
TEST_F(ImageCheckTest, BundleSectionMustExistAndHoldFileData) {
    struct Case {
        const char* name;
        bool renameSection;  ///< else: mark it SHT_NOBITS
        const char* error;
    };
    const Case kCases[] = {
        {"section renamed", true, "couldn't get bundle section 'tarnwick.bundle'\n"},
        {"section without file data", false, "bundle section has no file data\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = pack();
        if (c.renameSection) {
            const std::string bytes = readFile(bundle);
            // The explicit length of 17 keeps both NUL bytes, which a plain C string would lose: 1
            // + 15 + 1. They restrict the match to the whole NUL-terminated name, as it stands in
            // a section name table, and skip places where the name is part of other text.
            const std::string name("\0tarnwick.bundle\0", 17);
            const std::size_t position = bytes.rfind(name);
            ASSERT_NE(position, std::string::npos);
            // Index 0 is the leading NUL and the name fills 1 to 15, so this hits its final
            // letter. The length stays the same, so other names keep their offsets.
            overwrite(bundle, position + 15, "X", 1);  // tarnwick.bundlX
        } else {
            const BundleSection section = findBundleSection(bundle);
            const std::uint32_t type = SHT_NOBITS;
            // Only the type changes. Name, offset and size stay as packed, so the lookup by name
            // still works and the type alone causes the refusal.
            overwrite(bundle, section.headerPosition + offsetof(Elf64_Shdr, sh_type), &type,
                      sizeof type);
        }
        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, c.error);
    }
}

}  // namespace
}  // namespace ryx::test
