/*
 * Turns a SignatureSection into the section's bytes and back. Both directions use the same fixed
 * offsets, with numbers going through putLittle and getLittle, so a change of layout has to be
 * made on both sides. Decoding settles the header and the total size before it copies anything,
 * because the copies themselves do no bounds checks. No signature is verified here: decoding
 * judges the form alone.
 */
#include "signature/signature_section.h"

#include <cstring>

#include "signature/signature_error.h"

namespace ryx {
namespace {

constexpr char kMagic[4] = {'R', 'Y', 'X', 'S'};
constexpr std::uint16_t kLayoutVersion = 1;
/// Far more than any statement of a real bundle: ids and versions are short.
constexpr std::uint32_t kMaxStatementSize = 64 * 1024;

// Shifting instead of copying memory keeps the result independent of the host's byte order. 112 in
// 4 bytes becomes 70 00 00 00 in hexadecimal; bits beyond `size` bytes are dropped.
void putLittle(std::uint8_t* out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Runs from the last byte to the first, so the most significant byte is shifted in first: 60 00 00
// 00 gives 96. `size` may be at most 8, or the upper bytes would be shifted out.
std::uint64_t getLittle(const std::uint8_t* in, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | in[i];
    return value;
}

SignatureError badSection(const std::string& why) {
    return SignatureError(SignatureFault::BadSection, "the signature section " + why);
}

}  // namespace

std::size_t signatureSectionSize(std::size_t statementSize, bool withRotation) {
    return kSignatureHeaderSize + statementSize + (withRotation ? kRotationRecordSize : 0);
}

std::vector<std::uint8_t> encodeSignatureSection(const SignatureSection& section) {
    // The vector starts zeroed, which leaves bytes 6 and 7 zero without a write; the decoder
    // insists on that.
    std::vector<std::uint8_t> bytes(signatureSectionSize(section.statement.size(), section.rotation.has_value()));
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    putLittle(bytes.data() + 4, kLayoutVersion, 2);
    putLittle(bytes.data() + 8, section.statement.size(), 4);
    putLittle(bytes.data() + 12, section.rotation ? kRotationRecordSize : 0, 4);
    std::memcpy(bytes.data() + 16, section.key.data(), section.key.size());
    std::memcpy(bytes.data() + 48, section.signature.data(), section.signature.size());
    std::memcpy(bytes.data() + kSignatureHeaderSize, section.statement.data(), section.statement.size());
    if (section.rotation) {
        // The record follows the statement without padding. After a 300-byte statement it starts
        // at 412, its signature at 444, and the section ends at 508.
        std::uint8_t* record = bytes.data() + kSignatureHeaderSize + section.statement.size();
        std::memcpy(record, section.rotation->oldKey.data(), kPublicKeySize);
        std::memcpy(record + kPublicKeySize, section.rotation->signature.data(), kKeySignatureSize);
    }
    return bytes;
}

SignatureSection decodeSignatureSection(const std::vector<std::uint8_t>& bytes) {
    // Has to come first: the checks below read fixed offsets inside the header.
    if (bytes.size() < kSignatureHeaderSize) {
        throw badSection("is truncated: " + std::to_string(bytes.size()) + " bytes, fewer than its " +
                         std::to_string(kSignatureHeaderSize) + "-byte header");
    }
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) throw badSection("does not start with \"RYXS\"");
    // Checked before the remaining fields, since another layout may give them other meanings. It
    // has its own fault, so callers can tell an unknown layout from a damaged section.
    const std::uint64_t version = getLittle(bytes.data() + 4, 2);
    if (version != kLayoutVersion) {
        throw SignatureError(SignatureFault::UnknownFormat, "the signature section has an unknown layout version " +
                                                                std::to_string(version) + " (this ryx reads 1)");
    }
    if (getLittle(bytes.data() + 6, 2) != 0) throw badSection("has a non-zero reserved field");
    const std::uint64_t statementSize = getLittle(bytes.data() + 8, 4);
    const std::uint64_t rotationSize = getLittle(bytes.data() + 12, 4);
    if (statementSize > kMaxStatementSize) throw badSection("claims a statement of " + std::to_string(statementSize) + " bytes");
    if (rotationSize != 0 && rotationSize != kRotationRecordSize) {
        throw badSection("claims a rotation record of " + std::to_string(rotationSize) + " bytes, expected " +
                         std::to_string(kRotationRecordSize));
    }
    // Both sizes are bounded by now and the sum is 64 bits wide, so it cannot wrap; the largest is
    // 112 + 65536 + 96 = 65744.
    const std::uint64_t expected = kSignatureHeaderSize + statementSize + rotationSize;
    if (bytes.size() < expected) {
        throw badSection("is truncated: " + std::to_string(bytes.size()) + " bytes, its parts need " +
                         std::to_string(expected));
    }
    if (bytes.size() > expected) {
        throw badSection("has " + std::to_string(bytes.size() - expected) + " bytes more than its parts");
    }
    SignatureSection section;
    std::memcpy(section.key.data(), bytes.data() + 16, kPublicKeySize);
    std::memcpy(section.signature.data(), bytes.data() + 48, kKeySignatureSize);
    // The explicit length keeps zero bytes inside the statement instead of ending at the first
    // one.
    section.statement.assign(reinterpret_cast<const char*>(bytes.data()) + kSignatureHeaderSize, statementSize);
    if (rotationSize != 0) {
        const std::uint8_t* record = bytes.data() + kSignatureHeaderSize + statementSize;
        RotationRecord rotation;
        std::memcpy(rotation.oldKey.data(), record, kPublicKeySize);
        std::memcpy(rotation.signature.data(), record + kPublicKeySize, kKeySignatureSize);
        section.rotation = rotation;
    }
    return section;
}

}  // namespace ryx
