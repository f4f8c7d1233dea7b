#pragma once

#include <filesystem>
#include <optional>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"
#include "verity/image_check.h"

namespace ryx {

/// What to do when the driver itself fails (it ends with an error or by a
/// signal, or mounts nothing).
enum class DriverFailure {
    Report,  ///< say so; the run ends with the status
    Flag,    ///< say nothing, flag it and remove the default mount point made for it
};

/// What mountBundle did.
struct MountResult {
    int status = 0;                     ///< 0 when mounted; otherwise the run's exit status
    bool driverFailed = false;          ///< the driver failed (DriverFailure::Flag only)
    std::filesystem::path mountPoint;   ///< where the image is mounted (status 0)
    std::optional<CheckedImage> image;  ///< the image, once it passed its check
};

/// Chooses the mount point (requested directory, or the default one under the
/// runtime directory), checks the image and mounts it through the erofsfuse
/// driver child. The mount is recorded for unmountBundle.
MountResult mountBundle(const ElfSectionReader& reader, const MetaInfo& info,
                        const std::filesystem::path& requested, DriverFailure onDriverFailure);

}  // namespace ryx
