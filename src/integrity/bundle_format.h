#pragma once

// The parts of a bundle that the launcher and the packer both read or write,
// defined once. A bundle is the launcher's ELF file with sections added after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integrity/sha256.h"

namespace ryx {

// --- Sections ---------------------------------------------------------------

/// The signature note: the digest of the metadata, at a fixed place in the
/// launcher's load segment that packaging overwrites.
inline constexpr std::string_view kSignatureSectionName = ".note.ryx.sig";
/// The metadata, a JSON document.
inline constexpr std::string_view kMetaSectionName = "tarnwick.meta";
/// The EROFS image. The metadata names the image section (`sections.bundle`);
/// the packer always writes this name.
inline constexpr std::string_view kBundleSectionName = "tarnwick.bundle";

// --- Digest text ------------------------------------------------------------

/// A SHA-256 digest as text: 64 lower-case hexadecimal characters (toHexDigest,
/// isValidDigestText).
inline constexpr std::size_t kDigestTextSize = 2 * std::tuple_size_v<Sha256Digest>;

// --- Signature note ---------------------------------------------------------
//
// An ELF note of 92 bytes, all words little-endian:
//   0  name size   14 (the meta section's name and its terminator)
//   4  descriptor size   64
//   8  type   1
//  12  name   "tarnwick.meta\0", two zero bytes of padding to 28
//  28  descriptor   the digest text of the meta section's bytes

inline constexpr std::uint32_t kNoteNameSize = kMetaSectionName.size() + 1;
inline constexpr std::uint32_t kNoteDescriptorSize = kDigestTextSize;
inline constexpr std::uint32_t kNoteType = 1;
inline constexpr std::size_t kNoteNameOffset = 12;
inline constexpr std::size_t kNoteDescriptorOffset = 28;
inline constexpr std::size_t kSignatureNoteSize = 92;
static_assert(kNoteNameOffset + kNoteNameSize <= kNoteDescriptorOffset && kNoteDescriptorOffset % 4 == 0);
static_assert(kNoteDescriptorOffset + kNoteDescriptorSize == kSignatureNoteSize);

using SignatureNote = std::array<unsigned char, kSignatureNoteSize>;

/// The note that names the meta section and carries `metaDigestText` (the first
/// kDigestTextSize characters; a shorter text is padded with zero bytes).
SignatureNote encodeSignatureNote(std::string_view metaDigestText);

/// The descriptor of a note whose header, name and padding are exactly the
/// ones above; empty otherwise. The descriptor is not checked for digest text.
std::optional<std::string> decodeSignatureNote(const SignatureNote& note);

}  // namespace ryx
