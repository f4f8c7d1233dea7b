#pragma once

#include <filesystem>

#include "bundle/opened_bundle.h"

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
};

/// Chooses the mount point (requested directory, or the default one under the
/// runtime directory) and mounts the bundle's checked image there through the
/// erofsfuse driver child. The mount is recorded for unmountBundle.
MountResult mountBundle(const OpenedBundle& bundle, const std::filesystem::path& requested,
                        DriverFailure onDriverFailure);

}  // namespace ryx
