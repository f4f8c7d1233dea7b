#include "mount/image_verification.h"

#include <optional>
#include <string>

#include "console/console.h"
#include "mount/image_digest.h"
#include "verity/block_verification.h"

namespace ryx {

int verifyImageForReading(const ElfSectionReader& reader, const MetaInfo& info,
                          ImageRange& range) {
    std::optional<Elf64_Shdr> section = reader.findSection(info.sections.bundle);
    if (!section) {
        standardError << "couldn't get bundle section '" << info.sections.bundle << "'" << endLine;
        return -1;
    }
    if (section->sh_type == SHT_NOBITS) {
        standardError << "bundle section has no file data" << endLine;
        return -1;
    }
    // With a Merkle tree every block is checked as it is read; without one the
    // whole image is hashed before the first byte of it is used.
    const ImageCheck check = prepareBlockVerification(reader, info);
    if (check == ImageCheck::Failed) return -1;
    if (check == ImageCheck::NoRecord) {
        const std::string computed =
            imageDigestText(reader.descriptor(), section->sh_offset, section->sh_size);
        if (computed != info.digest) {
            standardError << "bundle digest mismatched, expected: " << info.digest
                          << " calculated: " << computed << endLine;
            return -1;
        }
    }
    range = ImageRange{section->sh_offset, section->sh_size};
    return 0;
}

}  // namespace ryx
