#include "mount/mount_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

void acquireMountLock(int fd) {
    if (fd < 0) return;
    int savedErrno = errno;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    errno = savedErrno;
}

void releaseMountLock(int fd) {
    if (fd < 0) return;
    int savedErrno = errno;
    flock(fd, LOCK_UN);
    errno = savedErrno;
}

int heldMountLock() { return mountSession().heldLock; }

MountLockScope::MountLockScope(const std::string& path) {
    if (path.empty()) return;
    fd_.reset(openMountLock(path.c_str()));
    // Recorded before it is taken: a signal that comes as flock returns finds
    // the lock held and takes it again through this descriptor, where one of
    // its own would wait for ever on this very process.
    mountSession().heldLock = fd_.get();
    acquireMountLock(fd_.get());
}

MountLockScope::~MountLockScope() {
    if (!fd_.valid()) return;
    // Given back before it is forgotten: a cleanup that interrupts in between
    // takes it again through the same descriptor instead of waiting on itself.
    releaseMountLock(fd_.get());
    mountSession().heldLock = -1;
}

}  // namespace ryx
