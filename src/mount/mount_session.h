#pragma once

// Private to src/mount: other modules reach the mount through mount_bundle.h,
// namespace_mount.h and unmount_bundle.h.

#include <limits.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mount/shared_mount.h"
#include "place/private_root.h"
#include "system/process_owner.h"

namespace ryx {

/// What the unmount needs besides the mount point, found before anything is
/// mounted so that the cleanup allocates nothing.
struct UnmountPlan {
    std::vector<std::string> helpers;  ///< see unmountHelpers
    std::string mountPointParent;      ///< compared with the mount point after it
    std::string stillMountedLine;      ///< said when the image stays mounted
    std::string usersPath;             ///< the users file of a shared mount
};

/// The launcher's one mount: where it is, what this run made, and what its
/// cleanup needs. Written only by the mount step, the unmount and the lock; read
/// by the exit-time cleanup and the signal handler, and only in the process that
/// wrote it (a forked child's copy is never acted on). Everything that may change
/// while an image is mounted is a plain flag or descriptor; the rest is written
/// only while nothing is mounted, so the cleanup never finds it half-written.
struct MountSession {
    ProcessOwner owner;
    std::filesystem::path mountPoint;  ///< the directory the image is (to be) mounted on
    /// The cleanup removes the mount point once nothing is mounted there: this
    /// run made it, or it is the default one, which the last run out removes.
    bool mountPointToRemove = false;
    bool mounted = false;              ///< an image is mounted there
    bool joined = false;               ///< ... by another run: this one joined it
    /// The default place of this run's mount point (root, "RYX", uuid), when the
    /// run uses it; kept for the second look that the mount takes under the lock.
    std::optional<PrivateRoot> defaultRoot;
    std::string uuid;
    std::string mountLockPath;  ///< the lock of the default place; "" for a requested directory
    UnmountPlan unmountPlan;              ///< empty until the mount step prepares it
    volatile sig_atomic_t heldLock = -1;  ///< the mount lock while held or being taken, or -1
    volatile sig_atomic_t lockTaken = 0;  ///< 1 once `heldLock` holds the lock

    // A mount shared with the user's other runs of the bundle (see
    // shared_mount.h): this run's token (its users file), or -1 when the mount
    // is its own alone; the record that the last run out writes again, with its
    // kept time, when it keeps the mount; and how long it keeps it. While
    // `usersFileMade` the users file is this run's own, not yet naming a
    // mount: a cleanup before the mount removes it.
    volatile sig_atomic_t usersFd = -1;
    volatile sig_atomic_t usersFileMade = 0;
    MountRecord record{};
    long keepSeconds = 0;

    // A mount inside the run's own namespace (see namespace_mount.h): where, and
    // the image server, a child of this process. Written only with every signal
    // blocked.
    char namespaceMountPoint[PATH_MAX] = {};
    volatile sig_atomic_t namespaceServer = 0;

    /// The default mount point: root, "RYX", uuid.
    std::filesystem::path defaultTarget() const {
        return std::filesystem::path(launcherDirectory(*defaultRoot)) / uuid;
    }
};

/// The session of this process. Lives from before main until the process ends and
/// is never destroyed, so the cleanup may use it at any time, even during exit.
MountSession& mountSession();

}  // namespace ryx
