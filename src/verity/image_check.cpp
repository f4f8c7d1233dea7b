#include "verity/image_check.h"

#include <string>

#include "console/console.h"
#include "integrity/image_digest.h"
#include "verity/block_verification.h"

namespace ryx {

std::optional<CheckedImage> checkImage(const ElfSectionReader& reader, const MetaInfo& info) {
    std::optional<Elf64_Shdr> section = reader.findSection(info.sections.bundle);
    if (!section) {
        standardError << "couldn't get bundle section '" << info.sections.bundle << "'" << endLine;
        return std::nullopt;
    }
    if (section->sh_type == SHT_NOBITS) {
        standardError << "bundle section has no file data" << endLine;
        return std::nullopt;
    }
    CheckedImage image{section->sh_offset, section->sh_size, reader.descriptor(), reader.path()};
    // With a Merkle tree every block is checked as it is read; without one the
    // whole image is hashed before the first byte of it is used.
    const ImageCheck check = prepareBlockVerification(reader, info, image);
    if (check == ImageCheck::Failed) return std::nullopt;
    if (check == ImageCheck::NoRecord) {
        const std::string computed = imageDigestText(image.descriptor, image.offset, image.size);
        if (computed != info.digest) {
            standardError << "bundle digest mismatched, expected: " << info.digest
                          << " calculated: " << computed << endLine;
            return std::nullopt;
        }
    }
    return image;
}

}  // namespace ryx
