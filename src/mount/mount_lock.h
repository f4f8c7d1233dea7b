#pragma once

#include <string>

#include "system/unique_fd.h"

namespace ryx {

// Runs of the launcher by one user take turns on the default mount points through
// an exclusive lock on the file ".lock" beside them. A run holds it from the check
// that its mount point is free until its image is mounted there, and from its
// unmount until the mount point is removed: two runs of one bundle then never
// mount on the same directory, and one run's removal never falls between another
// run's check and its mount. Only these short steps are ordered; hashing the image
// and running the application are not, and no descriptor of the lock stays open
// in between.

/// The lock file that orders the mount points in `directory`.
std::string mountLockPath(const std::string& directory);

/// Opens the lock file, making it (mode 0600) when it is missing. -1 when it cannot
/// be opened or belongs to another user: the runs then go unordered. Uses only
/// open, fstat and close, so it may run in a signal handler.
int openMountLock(const char* path);

/// How long a run waits for the lock: a holder that is stopped or hangs must not
/// stop every run of the user. Past it the run goes on unordered.
inline constexpr int kMountLockPatienceMs = 10'000;

/// Takes the lock, waiting for it at most `patienceMs` (0: one try); false when
/// it is not had (or `fd` is -1). Gives it back. Safe in a signal handler; errno
/// is left as it was.
bool acquireMountLock(int fd, int patienceMs);
void releaseMountLock(int fd);

/// Opens and holds the lock for a scope; nothing when `path` is empty.
class MountLockScope {
public:
    explicit MountLockScope(const std::string& path);
    ~MountLockScope();
    MountLockScope(const MountLockScope&) = delete;
    MountLockScope& operator=(const MountLockScope&) = delete;

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace ryx
