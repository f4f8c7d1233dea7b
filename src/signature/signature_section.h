#pragma once

// The signature section `tarnwick.signature`, written after every other section
// of a bundle. All numbers little-endian:
//
//   0   4   magic "RYXS"
//   4   2   layout version, 1
//   6   2   zero
//   8   4   statement size S
//  12   4   rotation record size R: 0 (none) or 96
//  16  32   the publisher's raw Ed25519 public key
//  48  64   the Ed25519 signature of the statement by that key
// 112   S   the statement (signed_statement.h)
// 112+S R   the rotation record: the old raw public key (32 bytes) and its
//           signature (64 bytes) of rotationStatement(id, old, new)
//
// The section holds exactly these bytes: a checker refuses any other size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signature/publisher_key.h"

namespace ryx {

inline constexpr std::string_view kPublisherSignatureSectionName = "tarnwick.signature";
inline constexpr std::size_t kSignatureHeaderSize = 112;
inline constexpr std::size_t kRotationRecordSize = kPublicKeySize + kKeySignatureSize;

/// The old key's consent to hand an application over to the signing key.
struct RotationRecord {
    PublicKey oldKey{};
    KeySignature signature{};
};

struct SignatureSection {
    PublicKey key{};
    KeySignature signature{};
    std::string statement;
    std::optional<RotationRecord> rotation;
};

/// The section's size for a statement of `statementSize` bytes.
std::size_t signatureSectionSize(std::size_t statementSize, bool withRotation);

std::vector<std::uint8_t> encodeSignatureSection(const SignatureSection& section);

/// Throws SignatureError: BadSection (truncated, wrong magic, sizes that do not
/// add up), UnknownFormat (another layout version).
SignatureSection decodeSignatureSection(const std::vector<std::uint8_t>& bytes);

}  // namespace ryx
