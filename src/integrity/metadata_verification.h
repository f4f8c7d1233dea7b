#pragma once

#include <optional>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

/// Checks the signature note against the meta section, parses the metadata and
/// checks the form of its image digest. Writes one message to stderr and returns
/// empty on failure; errors of the reader's lookups propagate.
std::optional<MetaInfo> verifyMetadata(const ElfSectionReader& reader);

}  // namespace ryx
