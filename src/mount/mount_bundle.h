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
    bool joined = false;                ///< another run's server serves the mount
};

/// Chooses the mount point (requested directory, or the default one under the
/// runtime directory) and mounts the bundle's checked image there through the
/// erofsfuse driver child. The mount is recorded for unmountBundle. A server
/// started here with `recordStartTo` set saves its start profile there (see
/// start/start_recorder.h).
MountResult mountBundle(const OpenedBundle& bundle, const std::filesystem::path& requested,
                        DriverFailure onDriverFailure, const std::string& recordStartTo = {});

}  // namespace ryx
