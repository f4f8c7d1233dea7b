/*
 * Obtains the metadata from two sections of the executable. The signature note yields an expected
 * digest, and the meta section's bytes must hash to it before they are parsed, so the parser sees
 * only bytes that matched. The digest named inside the metadata is checked last. Each failed check
 * ends the work with an empty result, and the steps must keep their order because each relies on
 * the ones before it.
 */
#include "integrity/metadata_verification.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "console/console.h"
#include "integrity/bundle_format.h"
#include "integrity/sha256.h"
#include "meta/meta_json.h"

namespace ryx {
namespace {

void report(std::string_view message) { standardError << message << endLine; }

// Takes the error as a value, so that writing the message cannot change it before strerror uses
// it.
void reportWithError(std::string_view message, int error) {
    standardError << message << std::strerror(error) << endLine;
}

/// One positioned read of exactly `size` bytes that lie inside the file.
/// 0, or the error number; EIO when the file yields fewer bytes than it held.
int readExactly(int fd, std::uint64_t offset, std::uint64_t size, void* out) {
    if (size == 0) {
        return 0;
    }
    // The read is not repeated: an interrupted call returns its errno and a short count becomes
    // EIO.
    const ssize_t got = ::pread(fd, out, static_cast<std::size_t>(size), static_cast<off_t>(offset));
    if (got < 0) {
        return errno;
    }
    return static_cast<std::uint64_t>(got) == size ? 0 : EIO;
}

}  // namespace

std::optional<MetaInfo> verifyMetadata(const ElfSectionReader& reader) {
    const SectionPlace noteSection = reader.section(kSignatureSectionName);
    using State = SectionPlace::State;
    if (noteSection.state == State::Missing || noteSection.state == State::NoFileData ||
        noteSection.size != kSignatureNoteSize) {
        report("RYX signature section is missing or invalid");
        return std::nullopt;
    }

    SignatureNote note;
    // A note of the right size that reaches past the end of the file has no failed call behind it,
    // so EINVAL supplies the error text.
    int error = noteSection.present() ? 0 : EINVAL;
    if (error == 0) error = readExactly(reader.descriptor(), noteSection.offset, note.size(), note.data());
    if (error != 0) {
        reportWithError("failed to read RYX signature section: ", error);
        return std::nullopt;
    }

    const std::optional<std::string> expectedDigest = decodeSignatureNote(note);
    // digestTextOf writes 64 lower-case digits, so a digest in any other form could never match
    // below; it gets its own message here.
    if (!expectedDigest || !isValidDigestText(*expectedDigest)) {
        report("RYX signature section contains an invalid meta digest");
        return std::nullopt;
    }

    const SectionPlace metaSection = reader.section(kMetaSectionName);
    if (metaSection.state == State::Missing || metaSection.state == State::NoFileData) {
        report("couldn't find a valid meta section");
        return std::nullopt;
    }
    // A section past the end of the file is refused before its buffer exists.
    error = metaSection.present() ? 0 : EINVAL;
    std::string metaText;
    if (error == 0) {
        metaText.assign(static_cast<std::size_t>(metaSection.size), '\0');
        // A meta section of zero bytes is no error at this point: the text stays empty and its
        // digest is compared like any other.
        error = readExactly(reader.descriptor(), metaSection.offset, metaSection.size, metaText.data());
    }
    if (error != 0) {
        reportWithError("failed to read meta section: ", error);
        return std::nullopt;
    }

    if (digestTextOf(metaText) != *expectedDigest) {
        report("tarnwick.meta digest mismatched");
        return std::nullopt;
    }

    std::optional<MetaInfo> info;
    try {
        info = parseMetaInfo(metaText);
    } catch (const std::exception& e) {
        standardError << "failed to parse verified meta section: " << e.what() << endLine;
        return std::nullopt;
    }

    // Only the form is checked; this function reads no image bytes to compare with it.
    if (!isValidDigestText(info->digest)) {
        report("tarnwick.meta contains an invalid bundle digest");
        return std::nullopt;
    }
    return info;
}

}  // namespace ryx
