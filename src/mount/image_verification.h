#pragma once

#include <cstdint>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

/// Where the image lies in the bundle file.
struct ImageRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

/// Finds the image section and checks it against the metadata digest before
/// anything reads from it, with the mount step's messages: 0 with `range` filled,
/// or the run's status (-1) after a message.
int verifyImageForReading(const ElfSectionReader& reader, const MetaInfo& info,
                          ImageRange& range);

}  // namespace ryx
