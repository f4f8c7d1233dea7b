// The signature note of the shared format definition, checked against the tests'
// own encoder (support/signature_note), which is written out independently.
#include "integrity/bundle_format.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/signature_note.h"

namespace ryx {
namespace {

// A string of the wrong length fails the check but still copies within bounds, because the smaller
// of the two sizes is used; when the string is short, the rest of the note stays zero.
SignatureNote noteFrom(const std::string& bytes) {
    SignatureNote note{};
    EXPECT_EQ(bytes.size(), note.size());
    std::memcpy(note.data(), bytes.data(), std::min(bytes.size(), note.size()));
    return note;
}

TEST(SignatureNoteTest, EncodesAndDecodesTheLayoutTheTestsWriteThemselves) {
    const std::string digest = test::digestOf("{\"version\":\"1\"}");
    const SignatureNote encoded = encodeSignatureNote(digest);
    const std::string expected = test::signatureNote(digest);
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), expected);
    EXPECT_EQ(decodeSignatureNote(noteFrom(expected)), digest);
}

TEST(SignatureNoteTest, AnyChangeOutsideTheDescriptorIsRefused) {
    const std::string good = test::signatureNote(test::digestOf("meta"));
    // Flipping the lowest bit always changes the byte, and each round starts from the good note,
    // so exactly one byte differs. The loop stops where the descriptor begins, since the digest
    // may hold other values there.
    for (std::size_t at = 0; at < kNoteDescriptorOffset; ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string changed = good;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(decodeSignatureNote(noteFrom(changed)), std::nullopt);
    }
}

}  // namespace
}  // namespace ryx
