/*
 * Opens a file first and then judges the open descriptor, so the file checked is the one the
 * caller gets, even if the path is replaced meanwhile.
 */
#include "mount/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ryx {

int openOwnFile(const char* path, int flags) {
    const int savedErrno = errno;
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    // This drops the reason for a failure too: the caller learns only -1.
    errno = savedErrno;
    return fd;
}

}  // namespace ryx
