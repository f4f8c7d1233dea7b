/*
 * Runs verifyMetadata on small ELF files and checks both the returned MetaInfo and the exact text
 * on standard error. bundleImage builds a well-formed bundle whose signature note holds the digest
 * of its metadata, a test then changes one part of it, and verify writes the result to a temporary
 * file and reads it back through ElfSectionReader. Changing the metadata without signing it again
 * ends at the digest comparison, so a test that wants to reach the parser goes through
 * setSignedMeta. The helpers address sections by index and rely on the order in which bundleImage
 * adds them.
 */
#include "integrity/metadata_verification.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "integrity/bundle_format.h"
#include "meta/meta_json.h"
#include "support/elf_writer.h"
#include "support/signature_note.h"

namespace ryx {
namespace {

using test::ElfImage;
using test::TempFile;

// These follow the order of the addSection calls in bundleImage, counted from 1. A section added
// before them there would make the helpers edit the wrong one.
constexpr std::size_t kNoteIndex = 1;
constexpr std::size_t kMetaIndex = 3;
// Well-formed, but not the digest of the image section's contents. The packaged bundle is accepted
// all the same, so verifyMetadata checks the form of this value and does not hash the image.
const std::string kImageDigest(64, 'c');

// `uuid` is inserted as raw JSON and brings its own quotes. An empty string leaves the whole
// member out, which is how the case without a uuid is made.
std::string metaText(const std::string& imageDigest = kImageDigest,
                     const std::string& uuid = "\"0b7c1e52-3d1f-4c4e-9a57-3f6ad5a1c0de\"") {
    std::string text = "{\"digest\":\"" + imageDigest + "\",\"layers\":[],";
    text += "\"sections\":{\"bundle\":\"tarnwick.bundle\"},";
    if (!uuid.empty()) {
        text += "\"uuid\":" + uuid + ",";
    }
    return text + "\"version\":\"1\"}";
}

// Writes in the byte order of the host and does not grow `bytes`, so offset + 4 must lie within
// it.
void putWord(std::string& bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

/// The 92-byte signature note carrying `descriptor`.
std::string signatureNote(std::string_view descriptor) {
    // Header 12 bytes, name 14 bytes padded to 16, descriptor 64 bytes: 12 + 16 + 64 = 92. The
    // zero fill supplies the name's final 0 byte at 25 and the padding at 26 and 27.
    std::string note(kSignatureNoteSize, '\0');
    putWord(note, 0, 14);
    putWord(note, 4, 64);
    putWord(note, 8, 1);
    std::memcpy(note.data() + 12, "tarnwick.meta", 13);
    // A longer descriptor is cut at 64 bytes so that the copy stays inside the note; a shorter one
    // leaves 0 bytes behind it.
    std::memcpy(note.data() + 28, descriptor.data(), std::min<std::size_t>(64, descriptor.size()));
    return note;
}

/// Replaces the metadata and signs it again, as packaging would.
void setSignedMeta(ElfImage& image, const std::string& text) {
    image.section(kMetaIndex).contents = text;
    // The digest is taken over the same text that was just stored, so the comparison passes and
    // the checks after it can be reached.
    image.section(kNoteIndex).contents = signatureNote(test::digestOf(text));
}

/// A packaged bundle: note (1), image (2), metadata (3), string table (4).
ElfImage bundleImage() {
    ElfImage image;
    test::ElfSectionSpec& note = image.addSection(std::string(kSignatureSectionName), SHT_PROGBITS);
    note.flags = SHF_ALLOC | SHF_EXECINSTR;
    note.addralign = 4;
    image.addSection("tarnwick.bundle", SHT_PROGBITS, "erofs image bytes");
    image.addSection(std::string(kMetaSectionName), SHT_PROGBITS);
    // Has to come after the note and the metadata section are added, since it finds both by index.
    setSignedMeta(image, metaText());
    return image;
}

/// What verifyMetadata wrote on standard error and whether it returned a MetaInfo.
struct Outcome {
    std::optional<MetaInfo> info;
    std::string errors;
};

Outcome verify(const std::string& bytes) {
    const TempFile file(bytes);
    // Opened before the capture starts, so an exception from the constructor leaves no capture
    // behind.
    const ElfSectionReader reader(file.path());
    Outcome outcome;
    testing::internal::CaptureStderr();
    try {
        outcome.info = verifyMetadata(reader);
    } catch (...) {
        // Ends the capture before the exception goes on. GoogleTest allows one capture of standard
        // error at a time, and an open one would abort the next test that starts its own.
        outcome.errors = testing::internal::GetCapturedStderr();
        throw;
    }
    outcome.errors = testing::internal::GetCapturedStderr();
    return outcome;
}

/// The message the metadata parser gives for `text`.
std::string parseError(const std::string& text) {
    try {
        (void)parseMetaInfo(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Matches no parser message, so a case that expects a failure does not pass by accident when
    // the text parses.
    return "<parsed>";
}

TEST(VerifyMetadataTest, AcceptsAPackagedBundle) {
    const Outcome outcome = verify(bundleImage().build());
    EXPECT_EQ(outcome.errors, "");
    ASSERT_TRUE(outcome.info);
    EXPECT_EQ(outcome.info->digest, kImageDigest);
    EXPECT_EQ(outcome.info->uuid, "0b7c1e52-3d1f-4c4e-9a57-3f6ad5a1c0de");
    EXPECT_EQ(outcome.info->sections.bundle, "tarnwick.bundle");
    EXPECT_TRUE(outcome.info->layers.empty());
}

TEST(VerifyMetadataTest, RefusesDamagedBundlesWithOneMessage) {
    struct Case {
        const char* name;
        std::function<void(ElfImage&)> damage;
        std::string message;
    };
    // Turns an edit of the note's bytes into damage to an image. The section keeps whatever length
    // the edit leaves, which is how the notes of 91 and 93 bytes come about.
    auto editNote = [](std::function<void(std::string&)> edit) {
        return [edit](ElfImage& image) { edit(image.section(kNoteIndex).contents); };
    };
    const std::string notJson = "tarnwick meta, not JSON";
    const std::string withoutUuid = metaText(kImageDigest, "");
    const std::string invalidNote = "RYX signature section contains an invalid meta digest";
    const std::string noMeta = "couldn't find a valid meta section";
    const std::string mismatch = "tarnwick.meta digest mismatched";
    const std::string badImageDigest = "tarnwick.meta contains an invalid bundle digest";
    // The cases also fix the order of the checks. A newline after the metadata is still valid JSON
    // but gives the mismatch message, so the raw bytes are compared before parsing. Text that is
    // signed but not JSON gets as far as the parser, and the form of the image digest is judged on
    // the parsed result.
    const Case cases[] = {
        {"no note section",
         [](ElfImage& image) { image.section(kNoteIndex).name = ".note.ryx.sib"; },
         "RYX signature section is missing or invalid"},
        {"note of 91 bytes", editNote([](std::string& note) { note.resize(91); }),
         "RYX signature section is missing or invalid"},
        {"note of 93 bytes", editNote([](std::string& note) { note.push_back('\0'); }),
         "RYX signature section is missing or invalid"},
        {"note past the end of the file",
         [](ElfImage& image) { image.section(kNoteIndex).offset = std::uint64_t{1} << 40; },
         "failed to read RYX signature section: Invalid argument"},
        {"note reaching past the end of the file",
         [](ElfImage& image) {
             // The section table has five headers of 64 bytes: the null entry, the note, the
             // image, the metadata and the string table. With the table at the end of the file,
             // this offset leaves 91 bytes, one short of the 92 the note needs.
             image.section(kNoteIndex).offset = image.sectionTableOffset() + 5 * 64 - 91;
         },
         "failed to read RYX signature section: Invalid argument"},
        {"name size 13", editNote([](std::string& note) { putWord(note, 0, 13); }), invalidNote},
        {"descriptor size 63", editNote([](std::string& note) { putWord(note, 4, 63); }),
         invalidNote},
        {"type 0", editNote([](std::string& note) { putWord(note, 8, 0); }), invalidNote},
        {"type 2", editNote([](std::string& note) { putWord(note, 8, 2); }), invalidNote},
        {"other name", editNote([](std::string& note) { note[12 + 12] = 'b'; }), invalidNote},
        {"name without its 0 byte", editNote([](std::string& note) { note[12 + 13] = 'x'; }),
         invalidNote},
        {"padding byte set", editNote([](std::string& note) { note[27] = 1; }), invalidNote},
        {"right digest in upper case",
         editNote([](std::string& note) {
             // Bytes 28 to 91 are the descriptor. Upper case keeps the hex value the same, so the
             // note is refused for its spelling and not for a wrong digest.
             for (std::size_t i = 28; i < 92; ++i) {
                 note[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[i])));
             }
         }),
         invalidNote},
        {"descriptor with a blank", editNote([](std::string& note) { note[91] = ' '; }),
         invalidNote},
        {"no meta section",
         [](ElfImage& image) { image.section(kMetaIndex).name = "tarnwick.metb"; }, noMeta},
        {"meta section without file data",
         [](ElfImage& image) { image.section(kMetaIndex).type = SHT_NOBITS; }, noMeta},
        {"meta section past the end of the file",
         [](ElfImage& image) { image.section(kMetaIndex).offset = std::uint64_t{1} << 40; },
         "failed to read meta section: Invalid argument"},
        {"meta section larger than the file",
         [](ElfImage& image) { image.section(kMetaIndex).size = std::uint64_t{1} << 62; },
         "failed to read meta section: Invalid argument"},
        {"meta section of 2^64-1 bytes",
         [](ElfImage& image) { image.section(kMetaIndex).size = ~std::uint64_t{0}; },
         "failed to read meta section: Invalid argument"},
        {"meta offset and size wrapping around",
         [](ElfImage& image) {
             // The offset is 2^64 - 8, and adding the size 16 wraps to 8, which lies inside the
             // file. A bounds check on the plain sum would let it through.
             image.section(kMetaIndex).offset = ~std::uint64_t{0} - 7;
             image.section(kMetaIndex).size = 16;
         },
         "failed to read meta section: Invalid argument"},
        {"one meta byte changed",
         [](ElfImage& image) { image.section(kMetaIndex).contents[3] = 'D'; }, mismatch},
        {"newline appended to the meta",
         [](ElfImage& image) { image.section(kMetaIndex).contents += "\n"; }, mismatch},
        {"meta signed but not JSON", [&](ElfImage& image) { setSignedMeta(image, notJson); },
         "failed to parse verified meta section: " + parseError(notJson)},
        {"meta signed but without uuid",
         [&](ElfImage& image) { setSignedMeta(image, withoutUuid); },
         "failed to parse verified meta section: " + parseError(withoutUuid)},
        {"image digest of 63 characters",
         [](ElfImage& image) { setSignedMeta(image, metaText(std::string(63, 'c'))); },
         badImageDigest},
        {"image digest in upper case",
         [](ElfImage& image) { setSignedMeta(image, metaText(std::string(64, 'C'))); },
         badImageDigest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bundle for each case, so that damage does not add up.
        ElfImage image = bundleImage();
        c.damage(image);
        const Outcome outcome = verify(image.build());
        // Compares the whole capture, so a second message after the expected one fails the case
        // too.
        EXPECT_EQ(outcome.errors, c.message + "\n");
        EXPECT_FALSE(outcome.info);
    }
}

TEST(VerifyMetadataTest, TheFirstOfTwoMetaSectionsCounts) {
    ElfImage image = bundleImage();
    // Becomes section 4, and the note does not cover it. Its image digest is all 'd', which tells
    // the two metadata sections apart in the result.
    image.addSection(std::string(kMetaSectionName), SHT_PROGBITS, metaText(std::string(64, 'd')));
    Outcome outcome = verify(image.build());
    ASSERT_TRUE(outcome.info) << outcome.errors;
    EXPECT_EQ(outcome.info->digest, kImageDigest);

    // Signing the second one instead makes the first one mismatch.
    setSignedMeta(image, metaText());
    // Overwrites the note that setSignedMeta has just made for section 3. Section 4 now matches
    // the note, so the mismatch shows that the search does not go on to a later section that would
    // fit.
    image.section(kNoteIndex).contents = signatureNote(test::digestOf(image.section(4).contents));
    outcome = verify(image.build());
    EXPECT_EQ(outcome.errors, "tarnwick.meta digest mismatched\n");
    EXPECT_FALSE(outcome.info);
}

TEST(VerifyMetadataTest, EmptyMetaSectionIsHashedAndParsed) {
    ElfImage image = bundleImage();
    setSignedMeta(image, "");
    const Outcome outcome = verify(image.build());
    // A parser message, and not the one for a missing section, shows that a section of zero bytes
    // counts as found and that its digest matched the note.
    EXPECT_EQ(outcome.errors, "failed to parse verified meta section: " + parseError("") + "\n");
    EXPECT_FALSE(outcome.info);
}

}  // namespace
}  // namespace ryx
