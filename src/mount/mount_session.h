#pragma once

#include <limits.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ryx {

/// The default mount point of a run: `top`, "RYX" and the uuid below `base`. Kept
/// for the second look that the mount takes under the lock.
struct DefaultPlace {
    std::filesystem::path base;
    std::string top;
    std::string uuid;

    std::filesystem::path target() const { return base / top / "RYX" / uuid; }
};

/// What the unmount needs besides the mount point, found before anything is
/// mounted so that the cleanup allocates nothing.
struct UnmountPlan {
    std::vector<std::string> fusermountPaths;   ///< "<dir>/fusermount" along PATH
    std::vector<std::string> fusermount3Paths;  ///< "<dir>/fusermount3" along PATH
    std::string mountLockPath;                  ///< held from the unmount to the removal; "" none
};

/// The launcher's one mount: where it is, what this run made, and what its
/// cleanup needs. Written only by the mount step, the unmount and the lock (and
/// cleared in forked children); read by the exit-time cleanup and the signal
/// handler. Everything that may change while an image is mounted is a plain flag
/// or descriptor; the rest is written only while nothing is mounted, so the
/// cleanup never finds it half-written.
struct MountSession {
    std::filesystem::path mountPoint;  ///< the directory the image is (to be) mounted on
    bool mountPointCreated = false;    ///< this run made it; the cleanup removes it
    bool mounted = false;              ///< an image is mounted there
    std::optional<DefaultPlace> defaultPlace;  ///< set when the run uses the default place
    UnmountPlan unmountPlan;                   ///< empty until the mount step prepares it
    volatile sig_atomic_t heldLock = -1;       ///< descriptor of the mount lock held now, or -1

    // A run that cannot use the shared mount (see private_run.h): its own
    // directory and the image server mounted on it. Written only with every
    // signal blocked.
    char privateDirectory[PATH_MAX] = {};
    volatile sig_atomic_t privateDirectoryMade = 0;
    volatile sig_atomic_t privateImageServer = 0;

    /// In a forked child: forgets what this process would undo (the mount, the
    /// mount point, the private run), so that nothing in the child ever undoes
    /// the parent's. Async-signal-safe.
    void forgetInChild() {
        mounted = false;
        mountPointCreated = false;
        privateDirectoryMade = 0;
        privateImageServer = 0;
    }
};

/// The session of this process. Lives from before main until the process ends and
/// is never destroyed, so the cleanup may use it at any time, even during exit.
MountSession& mountSession();

}  // namespace ryx
