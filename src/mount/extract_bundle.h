#pragma once

#include <sys/types.h>

#include <string>

namespace ryx {

/// Copies the mounted image tree to `destination`. 0, or the number of the system
/// error that stopped the copy.
int extractBundle(const std::string& destination);

/// The mode bits that an extracted file or directory takes from its source: the
/// permission and sticky bits, never set-user-ID or set-group-ID, so that an
/// image cannot hand out programs that run as whoever extracted it.
mode_t extractedMode(mode_t sourceMode);

/// Copies the rest of `source` into `target`. 0, or the number of the system error
/// that stopped the copy; a write that takes no bytes counts as ENOSPC.
int copyBytes(int source, int target);

}  // namespace ryx
