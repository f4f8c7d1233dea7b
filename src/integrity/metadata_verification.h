#pragma once

#include <optional>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

inline constexpr char kSignatureSectionName[] = ".note.ryx.sig";
inline constexpr char kMetaSectionName[] = "tarnwick.meta";
inline constexpr std::size_t kSignatureNoteSize = 92;

/// Checks the signature note against the meta section, parses the metadata and
/// checks the form of its image digest. Writes one message to stderr and returns
/// empty on failure; errors of the reader's lookups propagate.
std::optional<MetaInfo> verifyMetadata(const ElfSectionReader& reader);

}  // namespace ryx
