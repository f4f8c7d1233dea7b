/*
 * Tells whether something is mounted on a directory by comparing its device number with its
 * parent's, as a mounted file system normally has its own. The string overload works out the
 * parent and passes both to the pointer one, which allocates nothing and puts errno back. deviceOf
 * gives the bare number, for callers that compare two moments.
 */
#include "mount/mount_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace ryx {

MountFound mountFoundAt(const char* path, const char* parent) {
    const int savedErrno = errno;
    MountFound found = MountFound::Nothing;
    struct statx self {};
    struct statx above {};
    if (statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &self) != 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            found = MountFound::Nothing;
            break;
        case ENOTCONN:
        case ECONNABORTED:
            found = MountFound::Dead;
            break;
        default:
            found = MountFound::Hidden;
        }
    } else if (statx(AT_FDCWD, parent, AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &above) != 0) {
        // Without the parent there is nothing to compare with, so the answer is the cautious one,
        // which somethingMounted counts as a mount.
        found = MountFound::Hidden;
    } else if (self.stx_dev_major != above.stx_dev_major ||
               self.stx_dev_minor != above.stx_dev_minor) {
        found = MountFound::Live;
    }
    errno = savedErrno;
    return found;
}

MountFound mountFoundAt(const std::string& path) {
    // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The path must not end in a slash:
    // "/a/b/" would be compared with itself.
    const std::size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    return mountFoundAt(path.c_str(), parent.c_str());
}

std::optional<dev_t> deviceOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

}  // namespace ryx
