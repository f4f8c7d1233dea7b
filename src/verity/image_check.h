#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

/// An image that has passed its launch-time check: where it lies in the bundle
/// file, the descriptor it was checked through (the reader's, open for the run)
/// and the bundle's name for messages. Every later reader of the image (the
/// driver, the namespace mount, extraction) takes this record.
struct CheckedImage {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    int descriptor = -1;
    std::string bundleName;
};

/// Finds the image section and makes sure no unchecked byte of it is used: with a
/// Merkle tree record the tree's top is checked and every later read of the image
/// through the erofs library is verified block by block; without one the whole
/// image is hashed and compared with the metadata digest now. The record, or
/// nullopt after a message (the run then ends with 255).
std::optional<CheckedImage> checkImage(const ElfSectionReader& reader, const MetaInfo& info);

}  // namespace ryx
