/*
 * Converts between the digest text of the metadata and the fixed-size note that carries it.
 * Encoding and decoding share the offsets and sizes of the header, so a change to the layout
 * reaches both. Words are handled byte by byte, which keeps the result independent of the host's
 * byte order.
 */
#include "integrity/bundle_format.h"

#include <algorithm>
#include <cstring>

namespace ryx {
namespace {

void storeLittleEndian32(unsigned char* bytes, std::uint32_t value) {
    // Lowest byte first: 64 is stored as 40 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t loadLittleEndian32(const unsigned char* bytes) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
           (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

}  // namespace

SignatureNote encodeSignatureNote(std::string_view metaDigestText) {
    SignatureNote note{};
    storeLittleEndian32(note.data(), kNoteNameSize);
    storeLittleEndian32(note.data() + 4, kNoteDescriptorSize);
    storeLittleEndian32(note.data() + 8, kNoteType);
    // The name's terminator and the padding after it stay zero.
    std::memcpy(note.data() + kNoteNameOffset, kMetaSectionName.data(), kMetaSectionName.size());
    std::memcpy(note.data() + kNoteDescriptorOffset, metaDigestText.data(),
                std::min<std::size_t>(metaDigestText.size(), kNoteDescriptorSize));
    return note;
}

std::optional<std::string> decodeSignatureNote(const SignatureNote& note) {
    const char* name = reinterpret_cast<const char*>(note.data() + kNoteNameOffset);
    // The name fills bytes 12 to 24, and bytes 25 to 27 must be zero.
    const bool headerValid =
        loadLittleEndian32(note.data()) == kNoteNameSize &&
        loadLittleEndian32(note.data() + 4) == kNoteDescriptorSize &&
        loadLittleEndian32(note.data() + 8) == kNoteType &&
        std::string_view(name, kMetaSectionName.size()) == kMetaSectionName &&
        std::all_of(note.begin() + kNoteNameOffset + kMetaSectionName.size(),
                    note.begin() + kNoteDescriptorOffset, [](unsigned char byte) { return byte == 0; });
    if (!headerValid) return std::nullopt;
    // The explicit length keeps zero bytes, so a shorter digest text comes back padded to 64
    // characters.
    return std::string(reinterpret_cast<const char*>(note.data() + kNoteDescriptorOffset),
                       kNoteDescriptorSize);
}

}  // namespace ryx
