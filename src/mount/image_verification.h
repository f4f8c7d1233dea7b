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

/// Finds the image section and makes sure no unchecked byte of it is used: with a
/// Merkle tree record the tree's top is checked and every later read of the image
/// through the erofs library is verified block by block; without one the whole
/// image is hashed and compared with the metadata digest now. 0 with `range`
/// filled, or the run's status (-1) after a message.
int verifyImageForReading(const ElfSectionReader& reader, const MetaInfo& info,
                          ImageRange& range);

}  // namespace ryx
