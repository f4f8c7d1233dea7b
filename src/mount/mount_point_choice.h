#pragma once

#include <filesystem>
#include <string>

#include "mount/mount_session.h"

namespace ryx {

/// The result of a step of the mount point choice: go on, or end the mount with
/// `status`.
struct StepResult {
    bool proceed = true;
    int status = 0;
};
inline constexpr StepResult kProceed{};
inline StepResult finish(int status) { return {false, status}; }

/// Chooses the mount point into the session: the `requested` directory, or else
/// the default place under the runtime directory (made, owner-only, for the
/// bundle `uuid`). A default place made before is kept.
StepResult chooseMountPoint(const std::string& uuid, const std::filesystem::path& requested);

/// Under the lock: the default mount point may have been removed by another
/// run's cleanup since it was made, or taken by another run's mount. The first
/// is made again; for the second, and whenever `beside`, this run takes a fresh
/// directory of its own beside it, since mounting on top would tangle the two
/// runs' unmounts, and the set-user-ID helper cannot enter another FUSE mount at
/// all.
StepResult settleDefaultMountPoint(bool beside);

}  // namespace ryx
