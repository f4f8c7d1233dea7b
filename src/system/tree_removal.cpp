#include "system/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ryx {
namespace {

int removeEntry(int parentFd, const char* name);

bool isDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int unlinkFile(int parentFd, const char* name) {
    if (unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

/// Opens the directory `name` for the walk. One that its owner may not read or
/// enter (an extracted read-only directory of an image) is given back its owner
/// bits first; entries are removed from it only once it is writable too.
int openDirectory(int parentFd, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parentFd, name, flags);
    if (fd < 0 && errno == EACCES && fchmodat(parentFd, name, S_IRWXU, 0) == 0) {
        fd = openat(parentFd, name, flags);
    }
    if (fd >= 0) {
        struct stat status {};
        if (fstat(fd, &status) == 0 && (status.st_mode & S_IRWXU) != S_IRWXU) {
            fchmod(fd, (status.st_mode & 07777) | S_IRWXU);
        }
    }
    return fd;
}

/// Removes every entry of the open directory. Entries are read again from the
/// start after each pass that removed something, since reading on while the
/// directory shrinks may pass over entries.
int removeContents(int directoryFd) {
    alignas(dirent64) char buffer[2048];
    for (;;) {
        if (lseek(directoryFd, 0, SEEK_SET) < 0) return errno;
        bool removedAny = false;
        for (;;) {
            ssize_t length = getdents64(directoryFd, buffer, sizeof buffer);
            if (length < 0) return errno;
            if (length == 0) break;
            for (ssize_t position = 0; position < length;) {
                auto* entry = reinterpret_cast<dirent64*>(buffer + position);
                position += entry->d_reclen;
                if (isDotOrDotDot(entry->d_name)) continue;
                int error = (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
                                ? removeEntry(directoryFd, entry->d_name)
                                : unlinkFile(directoryFd, entry->d_name);
                if (error != 0) return error;
                removedAny = true;
            }
        }
        if (!removedAny) return 0;
    }
}

int removeEntry(int parentFd, const char* name) {
    int directoryFd = openDirectory(parentFd, name);
    if (directoryFd < 0) {
        int error = errno;
        if (error == ENOENT) return 0;
        // Not a directory, or a symbolic link: the entry itself goes.
        if (error == ENOTDIR || error == ELOOP) return unlinkFile(parentFd, name);
        return error;
    }
    int error = removeContents(directoryFd);
    close(directoryFd);
    if (error != 0) return error;
    if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    return errno;
}

}  // namespace

int removeTree(const char* path) {
    return removeEntry(AT_FDCWD, path);
}

}  // namespace ryx
