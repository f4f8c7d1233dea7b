#include "mount/mount_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "mount/mount_session.h"
#include "mount/own_file.h"

namespace ryx {

std::string mountLockPath(const std::string& directory) { return directory + "/.lock"; }

int openMountLock(const char* path) {
    // Read access is enough for flock, and a read-only directory may still hold
    // a lock file made earlier.
    const int fd = openOwnFile(path, O_RDONLY | O_CREAT);
    return fd >= 0 ? fd : openOwnFile(path, O_RDONLY);
}

bool acquireMountLock(int fd, int patienceMs) {
    if (fd < 0) return false;
    const int savedErrno = errno;
    bool taken = false;
    // Looks again after 1, 2, 4 ... up to 20 ms: a wait that a signal can end,
    // and that ends by itself.
    for (int waitedMs = 0, stepMs = 1;; waitedMs += stepMs, stepMs = stepMs < 16 ? stepMs * 2 : 20) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            taken = true;
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (waitedMs >= patienceMs) break;
        const timespec pause{0, stepMs * 1'000'000L};
        nanosleep(&pause, nullptr);
    }
    errno = savedErrno;
    return taken;
}

void releaseMountLock(int fd) {
    if (fd < 0) return;
    int savedErrno = errno;
    flock(fd, LOCK_UN);
    errno = savedErrno;
}

MountLockScope::MountLockScope(const std::string& path) {
    if (path.empty()) return;
    fd_.reset(openMountLock(path.c_str()));
    // Recorded before it is taken: a signal that comes as flock returns finds
    // the descriptor and tries it once (at once true when this process holds the
    // lock through it), where one of its own would wait on this very process.
    MountSession& session = mountSession();
    session.heldLock = fd_.get();
    if (acquireMountLock(fd_.get(), kMountLockPatienceMs)) {
        session.lockTaken = 1;
        return;
    }
    session.heldLock = -1;
    fd_.reset();
}

MountLockScope::~MountLockScope() {
    if (!fd_.valid()) return;
    // Given back before it is forgotten: a cleanup that interrupts in between
    // takes it again through the same descriptor instead of waiting on itself.
    MountSession& session = mountSession();
    releaseMountLock(fd_.get());
    session.lockTaken = 0;
    session.heldLock = -1;
}

}  // namespace ryx
