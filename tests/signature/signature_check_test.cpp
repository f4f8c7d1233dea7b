// What `ryx verify` refuses: a changed byte anywhere in a signed bundle, and
// bundles or signatures that are malformed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "integrity/elf_section_reader.h"
#include "signature/signature_fixture.h"
#include "support/test_files.h"
#include "support/test_paths.h"
#include "support/text_edit.h"

namespace ryx::test {
namespace {

class SignatureCheckTest : public SignatureFixture {
protected:
    bool mounts() const override { return false; }
};

std::uint64_t offsetOfText(const std::string& bundle, const std::string& text, std::uint64_t from = 0) {
    const std::size_t at = readFile(bundle).find(text, from);
    EXPECT_NE(at, std::string::npos) << text;
    return at;
}

TEST_F(SignatureCheckTest, AChangedByteOutsideTheImageIsRefusedAndTheImageByFull) {
    const std::string k1 = key("k1");
    const std::string bundle = packApp(k1, 7);
    const ProcessResult intact = ryx({"verify", "--full", "--key=" + k1 + ".pub", bundle});
    ASSERT_EQ(intact.status, 0) << intact.out << intact.err;
    EXPECT_EQ(intact.out, "id: org.example.app\nversion: 1.0.0\nsequence: 7\nfingerprint: " +
                              ryx({"verify", "--statement", bundle}).out.substr(82, 64) +
                              "\nverdict: trusted (signed by the given key)\n");

    ElfSectionReader reader(bundle);
    Elf64_Ehdr header{};
    ASSERT_EQ(::pread(reader.descriptor(), &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    const Elf64_Shdr text = sectionOf(bundle, ".text");
    const Elf64_Shdr signature = sectionOf(bundle, "tarnwick.signature");
    const Elf64_Shdr names = sectionOf(bundle, ".shstrtab");
    const std::uint64_t lastEntry = readFile(bundle).size() - sizeof(Elf64_Shdr);
    Elf64_Shdr last{};
    ASSERT_EQ(::pread(reader.descriptor(), &last, sizeof last, lastEntry), static_cast<ssize_t>(sizeof last));
    ASSERT_EQ(last.sh_offset, signature.sh_offset) << "the signature's entry is the last one";
    struct Region {
        const char* name;
        std::uint64_t offset;
        int verifyStatus;  ///< ryx verify
        int fullStatus;    ///< ryx verify --full
    };
    const Region regions[] = {
        {"ELF header (e_flags)", 48, 7, 7},
        {"launcher code", text.sh_offset + text.sh_size / 2, 7, 7},
        {"version note", sectionOf(bundle, ".note.ryx.version").sh_offset + 20, 7, 7},
        {"metadata note", sectionOf(bundle, ".note.ryx.sig").sh_offset + 40, 7, 7},
        {"metadata (its uuid)", offsetOfText(bundle, uuid(), sectionOf(bundle, "tarnwick.meta").sh_offset), 7, 7},
        {"image (a block of data.bin)", sectionOf(bundle, "tarnwick.bundle").sh_offset + 5 * 4096 + 17, 0, 7},
        {"tree", sectionOf(bundle, "tarnwick.verity").sh_offset + 100, 7, 7},
        {"section names (.note.ryx.version)", offsetOfText(bundle, ".note.ryx.version", names.sh_offset) + 12, 7, 7},
        {"section table (the signature's own entry)", lastEntry + 56, 7, 7},
        {"signature: the key", signature.sh_offset + 16, 7, 7},
        {"signature: the signature", signature.sh_offset + 48 + 9, 7, 7},
        {"signature: the statement's sequence", offsetOfText(bundle, "sequence: 7", signature.sh_offset) + 10, 7, 7},
        {"signature: a rotation record size", signature.sh_offset + 12, 9, 9},
    };
    for (const Region& region : regions) {
        SCOPED_TRACE(region.name);
        const std::string copy = temp("changed");
        copyWithChangedByte(bundle, copy, region.offset);
        const ProcessResult plain = ryx({"verify", "--key=" + k1 + ".pub", copy});
        EXPECT_EQ(plain.status, region.verifyStatus) << plain.out << plain.err;
        const ProcessResult full = ryx({"verify", "--full", "--key=" + k1 + ".pub", copy});
        EXPECT_EQ(full.status, region.fullStatus) << full.out << full.err;
        if (region.fullStatus == 7) {
            EXPECT_NE(full.out.find("verdict: refused (the bundle does not match its signature)\n"), std::string::npos);
        }
    }
    const std::string copy = temp("changed");
    copyWithChangedByte(bundle, copy, sectionOf(bundle, "tarnwick.bundle").sh_offset + 5 * 4096 + 17);
    EXPECT_EQ(ryx({"verify", "--full", "--key=" + k1 + ".pub", copy}).err,
              "ryx: \"" + copy + "\": image block 5 (image bytes 20480-24575) does not match the tree\n");
    EXPECT_FALSE(std::filesystem::exists(trustFile()));
}

TEST_F(SignatureCheckTest, MalformedBundlesAndSignaturesGetOneLineAndAStatusEach) {
    const std::string k1 = key("k1");
    const std::string bundle = packApp(k1, 3);
    const std::string bytes = readFile(bundle);
    const Elf64_Shdr signature = sectionOf(bundle, "tarnwick.signature");
    const std::uint64_t lastEntry = bytes.size() - sizeof(Elf64_Shdr);
    auto edited = [&](const std::function<void(std::string&)>& edit) {
        std::string copy = bytes;
        edit(copy);
        return copy;
    };
    auto setSize = [&](std::string& copy, std::uint64_t size) { std::memcpy(copy.data() + lastEntry + 32, &size, 8); };
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"a text file", std::string(100, 'x') + "\n", 8, "is not a bundle: not an ELF file"},
        {"the launcher alone", readFile(launcherPath()), 8, "is not a bundle: it has no tarnwick.meta section"},
        {"a section cut short", edited([&](std::string& b) { setSize(b, signature.sh_size - 1); }), 9,
         "the signature section is truncated"},
        {"a section past the end of the file", edited([&](std::string& b) { setSize(b, 1 << 20); }), 9,
         "the signature section is truncated: it ends past the file"},
        {"a section with a byte too many", edited([&](std::string& b) { setSize(b, signature.sh_size + 1); }), 9,
         "the signature section has 1 bytes more than its parts"},
        {"two signature sections", edited([&](std::string& b) {
             // The launcher's first section gets the signature's name.
             Elf64_Ehdr header{};
             std::memcpy(&header, b.data(), sizeof header);
             std::memcpy(b.data() + header.e_shoff + sizeof(Elf64_Shdr), &signature.sh_name, 4);
         }), 9, "has 2 signature sections; a bundle has at most one"},
        {"a statement of another format", replaceAll(bytes, "ryx-statement-1\n", "ryx-statement-2\n"), 10,
         "the signed statement has an unknown format \"ryx-statement-2\""},
        {"a section of another layout", edited([&](std::string& b) { b[signature.sh_offset + 4] = 2; }), 10,
         "the signature section has an unknown layout version 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = temp("case");
        writeFile(copy, c.bytes, 0755);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"verify", copy}, {"verify", "--key=" + k1 + ".pub", copy}}) {
            const ProcessResult result = ryx(args);
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err.substr(0, 5), "ryx: ");
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(trustFile())) << "nothing is pinned from a refused bundle";
}

}  // namespace
}  // namespace ryx::test
