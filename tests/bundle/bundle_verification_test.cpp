// Packed bundles damaged after packing, one way per verification message, run
// through the real launcher: the message, the closing line, status 255, nothing
// on stdout and nothing created, with and without the print option.
#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "bundle_editor.h"
#include "support/bundle_fixture.h"
#include "support/elf_writer.h"
#include "support/temp_dir.h"

namespace ryx::test {
namespace {

// Changes only the letters of a hex digest, so the text keeps its length and numeric value. The
// cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

/// The correct note for `editor`'s meta text with one byte changed.
std::string noteWithByte(const BundleEditor& editor, std::size_t at, char value) {
    std::string note = signatureNote(digestOf(editor.meta));
    // The positions used below follow the ELF note layout: n_namesz at 0, n_descsz at 4, n_type at
    // 8 and the name from 12. The 13 characters of "tarnwick.meta" fill bytes 12 to 24, the
    // terminator is byte 25, padding runs to 27, and the 64 digest characters take 28 to 91, 92
    // bytes in all.
    note[at] = value;
    return note;
}

// One way to damage a bundle. `damage` edits a freshly decoded bundle before it is rebuilt;
// `message` is the first line expected on stderr, to which the test adds the closing line.
struct Case {
    const char* name;
    std::function<void(BundleEditor&)> damage;
    const char* message;
};

const char kNoteMissing[] = "RYX signature section is missing or invalid";
const char kNoteInvalid[] = "RYX signature section contains an invalid meta digest";
const char kMetaMissing[] = "couldn't find a valid meta section";
const char kMetaMismatch[] = "tarnwick.meta digest mismatched";
const char kBundleDigestInvalid[] = "tarnwick.meta contains an invalid bundle digest";

// How far a case gets depends on the note. A meta text changed without signing stops at the digest
// comparison, while a signed one passes it and reaches the parser or the checks of single values.
// The cases that set sh_size or sh_type change just the table entry and leave the section's bytes
// as they are. They survive build() because it rewrites only offset and size, and only for the
// meta and name table entries.
const Case kDamagedBundles[] = {
    {"note section renamed", [](BundleEditor& e) { e.renameSection(".note.ryx.sig", ".note.ryx.sih"); }, kNoteMissing},
    {"note section of 91 bytes", [](BundleEditor& e) { e.section(".note.ryx.sig").sh_size = 91; }, kNoteMissing},
    {"note section of 93 bytes", [](BundleEditor& e) { e.section(".note.ryx.sig").sh_size = 93; }, kNoteMissing},
    {"n_namesz 13", [](BundleEditor& e) { e.setNote(noteWithByte(e, 0, 13)); }, kNoteInvalid},
    {"n_descsz 63", [](BundleEditor& e) { e.setNote(noteWithByte(e, 4, 63)); }, kNoteInvalid},
    {"n_type 0", [](BundleEditor& e) { e.setNote(noteWithByte(e, 8, 0)); }, kNoteInvalid},
    {"n_type 2", [](BundleEditor& e) { e.setNote(noteWithByte(e, 8, 2)); }, kNoteInvalid},
    {"note names another section", [](BundleEditor& e) { e.setNote(noteWithByte(e, 24, 'b')); }, kNoteInvalid},
    {"note name without terminator", [](BundleEditor& e) { e.setNote(noteWithByte(e, 25, 'x')); }, kNoteInvalid},
    {"note padding not zero", [](BundleEditor& e) { e.setNote(noteWithByte(e, 27, 1)); }, kNoteInvalid},
    {"note digest in upper case",
     [](BundleEditor& e) { e.setNote(signatureNote(upper(digestOf(e.meta)))); }, kNoteInvalid},
    {"note digest with a non-hex character", [](BundleEditor& e) { e.setNote(noteWithByte(e, 91, 'g')); },
     kNoteInvalid},
    {"meta section renamed", [](BundleEditor& e) { e.renameSection("tarnwick.meta", "tarnwick.metx"); }, kMetaMissing},
    {"meta section without file data", [](BundleEditor& e) { e.section("tarnwick.meta").sh_type = SHT_NOBITS; },
     kMetaMissing},
    {"one meta byte changed", [](BundleEditor& e) { e.meta[e.meta.size() / 2] ^= 0x20; }, kMetaMismatch},
    {"newline appended to the meta text", [](BundleEditor& e) { e.meta += "\n"; }, kMetaMismatch},
    {"note signs an earlier meta text",
     [](BundleEditor& e) {
         // The order matters: signing before the edit leaves the digest of the earlier text in the
         // note. The edit then puts a space before the last character, so the text is one byte
         // longer.
         e.sign();
         e.meta = e.meta.substr(0, e.meta.size() - 1) + " " + e.meta.back();
     },
     kMetaMismatch},
    {"first of two meta sections damaged",
     [](BundleEditor& e) {
         // A second entry named tarnwick.meta ahead of the real one, over the
         // same bytes but one shorter.
         Elf64_Shdr first = e.section("tarnwick.meta");
         // build() places the meta text right behind `prefix`, so this is where the real section
         // will start. The copied entry keeps its sh_name and so has the same name. insertEntry
         // moves the tracked meta index on to the real entry, so build() leaves this offset and
         // size alone.
         first.sh_offset = e.prefix.size();
         first.sh_size = e.meta.size() - 1;
         e.insertEntry(e.index("tarnwick.meta"), first);
     },
     kMetaMismatch},
    {"signed meta text that is not JSON",
     [](BundleEditor& e) {
         // Signed, so that the digest matches and the parser sees the text. It takes "n" as the
         // start of "null" and fails at the "o", hence column 2 and 'no' in the message.
         e.meta = "not json";
         e.sign();
     },
     "failed to parse verified meta section: [json.exception.parse_error.101] parse error at line 1, column 2: "
     "syntax error while parsing value - invalid literal; last read: 'no'"},
    {"signed meta text without uuid", [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d.erase("uuid"); }); },
     "failed to parse verified meta section: [json.exception.out_of_range.403] key 'uuid' not found"},
    {"signed meta text with version 1 as a number",
     [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["version"] = 1; }); },
     "failed to parse verified meta section: Cannot deserialize to enumeration \"Version\""},
    {"signed image digest of 63 characters",
     [](BundleEditor& e) {
         // Dropping the first of 64 characters leaves 63. The `template` keyword is needed because
         // `d` has a deduced type in this generic lambda.
         resignedMeta(e, [](auto& d) { d["digest"] = d["digest"].template get<std::string>().substr(1); });
     },
     kBundleDigestInvalid},
    {"signed image digest in upper case",
     [](BundleEditor& e) { resignedMeta(e, [](auto& d) { d["digest"] = upper(d["digest"]); }); },
     kBundleDigestInvalid},
};

using BundleVerificationTest = BundleEditFixture;

TEST_F(BundleVerificationTest, EveryDamageHasItsMessage) {
    writeFile(temp("image"), std::string(3 * 4096 + 5, 'i'));
    BundleSpec recipe;
    recipe.imagePath = temp("image");
    recipe.metaJson = minimalMeta();
    recipe.outputPath = temp("packed.ryx");
    const std::string packed = readFile(packBundle(recipe));

    // The undamaged bundle passes, so every failure below is the damage's.
    ProcessResult intact = runLauncher(recipe.outputPath, {"--print-meta"});
    // An assertion that ends the test, because the cases mean nothing if the intact bundle already
    // fails.
    ASSERT_EQ(intact.status, 0) << intact.err;

    for (const Case& c : kDamagedBundles) {
        SCOPED_TRACE(c.name);
        // Each case decodes the packed bytes again, so no damage carries over to the next; the
        // damaged file itself is overwritten every time.
        BundleEditor editor(packed);
        c.damage(editor);
        const std::string bundle = temp("damaged.ryx");
        writeFile(bundle, editor.build(), 0755);
        // The same message is expected with and without the print option, since the meta text must
        // be verified before it is printed.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--print-meta"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(args.empty() ? "run" : "print");
            ProcessResult result = runLauncher(bundle, args);
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.err, std::string(c.message) + "\ncouldn't verify metaInfo of this ryx file\n");
            EXPECT_EQ(result.out, "");
        }
        EXPECT_TRUE(directoryEntries(runtimeDirectory()).empty()) << "the failed runs created something";
    }
}

}  // namespace
}  // namespace ryx::test
