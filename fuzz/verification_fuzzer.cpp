// The whole metadata verification on arbitrary files: opening the reader, the
// signature note, the meta section, its digest, the binding and the image digest
// form. Every failure must be a message and an empty result (or, for the reader,
// std::runtime_error), never a crash.
//
// A mutated meta section almost never matches the note's digest, which would
// keep the binding out of reach. So each input is verified twice: once as it
// is, and once with the note's descriptor overwritten by the true digest of the
// meta section, when both sections lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "integrity/bundle_format.h"
#include "integrity/elf_section_reader.h"
#include "integrity/metadata_verification.h"
#include "integrity/sha256.h"
#include "memory_file.h"
#include "meta/meta_json.h"
#include "quiet_stderr.h"

namespace {

constexpr std::size_t kNoteDescriptorOffset = 28;

bool insideInput(std::uint64_t offset, std::uint64_t length, std::size_t size) {
    return offset <= size && length <= size - offset;
}

/// Verifies the file; a present result must carry a well-formed image digest and
/// format without error.
void verify(const ryx::ElfSectionReader& reader) {
    const std::optional<ryx::MetaInfo> info = ryx::verifyMetadata(reader);
    if (info) {
        if (!ryx::isValidDigestText(info->digest)) {
            std::abort();
        }
        (void)ryx::formatMetaInfo(*info);
    }
}

/// The offset of the note's descriptor and the digest text it must hold, when
/// the file has a 92-byte note and a meta section with data inside the file.
std::optional<std::pair<std::uint64_t, std::string>> digestFix(
    const ryx::ElfSectionReader& reader, const std::uint8_t* data, std::size_t size) {
    const std::optional<Elf64_Shdr> note = reader.findSection(ryx::kSignatureSectionName);
    const std::optional<Elf64_Shdr> meta = reader.findSection(ryx::kMetaSectionName);
    if (!note || !meta || note->sh_size != ryx::kSignatureNoteSize || meta->sh_type == SHT_NOBITS ||
        !insideInput(note->sh_offset, ryx::kSignatureNoteSize, size) ||
        !insideInput(meta->sh_offset, meta->sh_size, size)) {
        return std::nullopt;
    }
    ryx::Sha256 hash;
    hash.update(data + meta->sh_offset, static_cast<std::size_t>(meta->sh_size));
    ryx::Sha256Digest digest;
    hash.finish(digest);
    return std::make_pair(note->sh_offset + kNoteDescriptorOffset, ryx::toHexDigest(digest));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ryx::fuzz::silenceStandardErrorStream();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ryx::fuzz::MemoryFile file;
    file.assign(data, size);

    std::optional<std::pair<std::uint64_t, std::string>> fix;
    try {
        const ryx::ElfSectionReader reader(file.path());
        verify(reader);
        fix = digestFix(reader, data, size);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!fix) {
        return 0;
    }

    file.patch(fix->first, fix->second.data(), fix->second.size());
    try {
        const ryx::ElfSectionReader reader(file.path());
        verify(reader);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
