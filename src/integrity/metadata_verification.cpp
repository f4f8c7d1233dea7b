#include "integrity/metadata_verification.h"

#include <sys/stat.h>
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

void reportWithError(std::string_view message, int error) {
    standardError << message << std::strerror(error) << endLine;
}

/// 0 when `size` bytes at `offset` lie wholly inside the file, else an error
/// number: EINVAL for a section header that points past the end of the file or
/// claims more bytes than it holds. Checked before any buffer is allocated.
int checkSectionInFile(int fd, std::uint64_t offset, std::uint64_t size) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) {
        return errno;
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    if (offset > fileSize || size > fileSize - offset) {
        return EINVAL;
    }
    return 0;
}

/// One positioned read of exactly `size` bytes (inside the file, see above).
/// 0, or the error number; EIO when the file yields fewer bytes than it held.
int readExactly(int fd, std::uint64_t offset, std::uint64_t size, void* out) {
    if (size == 0) {
        return 0;
    }
    const ssize_t got = ::pread(fd, out, static_cast<std::size_t>(size), static_cast<off_t>(offset));
    if (got < 0) {
        return errno;
    }
    return static_cast<std::uint64_t>(got) == size ? 0 : EIO;
}

}  // namespace

std::optional<MetaInfo> verifyMetadata(const ElfSectionReader& reader) {
    const std::optional<Elf64_Shdr> noteSection = reader.findSection(kSignatureSectionName);
    if (!noteSection || noteSection->sh_size != kSignatureNoteSize) {
        report("RYX signature section is missing or invalid");
        return std::nullopt;
    }

    SignatureNote note;
    int error = checkSectionInFile(reader.descriptor(), noteSection->sh_offset, note.size());
    if (error == 0) {
        error = readExactly(reader.descriptor(), noteSection->sh_offset, note.size(), note.data());
    }
    if (error != 0) {
        reportWithError("failed to read RYX signature section: ", error);
        return std::nullopt;
    }

    const std::optional<std::string> expectedDigest = decodeSignatureNote(note);
    if (!expectedDigest || !isValidDigestText(*expectedDigest)) {
        report("RYX signature section contains an invalid meta digest");
        return std::nullopt;
    }

    const std::optional<Elf64_Shdr> metaSection = reader.findSection(kMetaSectionName);
    if (!metaSection || metaSection->sh_type == SHT_NOBITS) {
        report("couldn't find a valid meta section");
        return std::nullopt;
    }

    error = checkSectionInFile(reader.descriptor(), metaSection->sh_offset, metaSection->sh_size);
    if (error != 0) {
        reportWithError("failed to read meta section: ", error);
        return std::nullopt;
    }
    std::string metaText(static_cast<std::size_t>(metaSection->sh_size), '\0');
    error = readExactly(reader.descriptor(), metaSection->sh_offset, metaSection->sh_size,
                        metaText.data());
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

    if (!isValidDigestText(info->digest)) {
        report("tarnwick.meta contains an invalid bundle digest");
        return std::nullopt;
    }
    return info;
}

}  // namespace ryx
