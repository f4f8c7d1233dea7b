#include "mount/mount_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mount/mount_session.h"

namespace ryx {

std::string mountLockPath(const std::string& directory) { return directory + "/.lock"; }

int openMountLock(const char* path) {
    int savedErrno = errno;
    // Read access is enough for flock, and a read-only directory may still hold
    // a lock file made earlier.
    int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            // Someone else's file could be held for ever to stop every run.
            close(fd);
            fd = -1;
        }
    }
    errno = savedErrno;
    return fd;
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
    acquireMountLock(fd_.get());
    mountSession().heldLock = fd_.get();
}

MountLockScope::~MountLockScope() {
    if (!fd_.valid()) return;
    // Given back before it is forgotten: a cleanup that interrupts in between
    // takes it again through the same descriptor instead of waiting on itself.
    releaseMountLock(fd_.get());
    mountSession().heldLock = -1;
}

}  // namespace ryx
