#include "verity/image_check.h"

#include <string>

#include "console/console.h"
#include "integrity/image_digest.h"
#include "verity/block_verification.h"
#include "verity/image_read_hook.h"

namespace ryx {

std::string checkedImagePath(const CheckedImage& image) {
    return "/proc/self/fd/" + std::to_string(image.descriptor);
}

std::optional<CheckedImage> checkImage(const ElfSectionReader& reader, const MetaInfo& info) {
    const std::optional<SectionPlace> section = sectionWithData(reader, info.sections.bundle, "bundle");
    if (!section) return std::nullopt;
    CheckedImage image{section->offset, section->size, reader.descriptor(), reader.path()};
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
        if (!installSectionReadHook(image.descriptor, image.offset, image.size)) {
            standardError << "this launcher cannot read the image through its checked descriptor"
                          << endLine;
            return std::nullopt;
        }
    }
    return image;
}

}  // namespace ryx
