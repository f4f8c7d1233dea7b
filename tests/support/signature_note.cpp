/*
 * Produces digest text and the note bytes that carry it, in the layout of an ELF note.
 */
#include "support/signature_note.h"

#include <cstdint>
#include <cstring>

#include "integrity/sha256.h"

namespace ryx::test {

std::string digestOf(std::string_view bytes) {
    Sha256 context;
    context.update(bytes.data(), bytes.size());
    Sha256Digest digest;
    context.finish(digest);
    return toHexDigest(digest);
}

std::string signatureNote(std::string_view digestText) {
    std::string note(12, '\0');
    // The name size 14 is 13 characters plus a null, the content size is 64; padding the name to
    // 16 gives 12 + 16 + 64 = 92 bytes.
    const std::uint32_t words[3] = {14, 64, 1};
    std::memcpy(note.data(), words, sizeof words);
    note += "tarnwick.meta";
    note.append(3, '\0');
    note += digestText;
    return note;
}

}  // namespace ryx::test
