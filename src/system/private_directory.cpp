/*
 * Judges and makes directories by owner and mode bits. privateDirectoryProblem holds the test for
 * one level; ownedDirectoryProblem gives it a stat that follows links, makePrivateDirectory an
 * lstat that does not, so only the latter can report a link. makePrivateChain repeats
 * makePrivateDirectory from the base downwards and stops at the first level that is not usable.
 */
#include "system/private_directory.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "system/quoted_path.h"

namespace ryx {

const char* privateDirectoryProblem(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return "it is a symbolic link";
    if (status.st_uid != geteuid()) return "it is not owned by the current user";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it can be written by other users";
    return nullptr;
}

const char* ownedDirectoryProblem(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return nullptr;
    return privateDirectoryProblem(status);
}

std::string untrustedBaseProblem(const std::string& path) {
    if (const char* problem = ownedDirectoryProblem(path)) return problem;
    const uid_t user = geteuid();
    for (std::string above = path; above.size() > 1;) {
        // Cuts the last component but keeps the slash of the root: "/a/b" becomes "/a", then "/",
        // whose size of 1 ends the loop.
        above.resize(above.find_last_of('/') == 0 ? 1 : above.find_last_of('/'));
        struct stat status {};
        if (stat(above.c_str(), &status) != 0) continue;  // made later, by this user
        if (status.st_uid != user && status.st_uid != 0) {
            return "its parent " + quotedPath(above) + " is not owned by the current user or root";
        }
        // In a sticky directory only root and the owner of the entry or of the directory may
        // rename or remove it, so mode 1777 passes and 0777 does not.
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
            return "its parent " + quotedPath(above) + " can be written by other users";
        }
    }
    return {};
}

PrivateDirectory makePrivateDirectory(const std::string& path) {
    PrivateDirectory result;
    if (mkdir(path.c_str(), 0700) == 0) {
        result.created = true;
        // The umask may have taken bits away; others get none either way.
        if (chmod(path.c_str(), 0700) != 0) {
            result.error = errno;
            return result;
        }
    } else if (errno != EEXIST) {
        result.error = errno;
        return result;
    }
    struct stat status {};
    // lstat, so that a link found under this name is judged itself and not its target.
    if (lstat(path.c_str(), &status) != 0) {
        result.error = errno;
        return result;
    }
    result.problem = privateDirectoryProblem(status);
    // A regular file with private owner and mode passes the check above, so the type is tested
    // here.
    if (result.problem == nullptr && !S_ISDIR(status.st_mode)) result.error = ENOTDIR;
    return result;
}

std::optional<ChainFailure> makePrivateChain(const std::string& base,
                                             std::initializer_list<std::string_view> components) {
    std::string level = base;
    for (std::string_view component : components) {
        level += '/';
        level += component;
        // Each level is checked before anything is made below it.
        const PrivateDirectory made = makePrivateDirectory(level);
        if (!made.usable()) return ChainFailure{level, made};
    }
    return std::nullopt;
}

std::string resolvePath(const std::string& path) {
    char resolved[PATH_MAX + 1];
    if (realpath(path.c_str(), resolved) == nullptr) {
        // Kept because writing the message may change errno.
        const int error = errno;
        standardError << "failed to resolve path:" << std::strerror(error) << endLine;
        errno = error;
        return {};
    }
    return resolved;
}

int makePrivateTemporaryDirectory(std::string& pattern) {
    if (mkdtemp(pattern.data()) == nullptr) return errno;
    if (chmod(pattern.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace ryx
