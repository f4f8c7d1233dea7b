/*
 * Decides which directories are private enough for the launcher, makes them, and picks the root
 * they go under. One function judges a stat result, and both the check of an existing base and the
 * making of a new level rely on it. The root is chosen first; its levels are made and checked
 * later by the caller.
 */
#include "mount/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console/console.h"
#include "mount/mount_bundle.h"
#include "mount/quoted_path.h"

namespace ryx {

// The link test comes first because a link's own mode is usually 0777 and would be reported as
// writable by others. Mode 0755 passes, 0775 does not: reading is allowed, writing is not.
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
    // mkdir also reports EEXIST for a file or a link, so what is there is looked at again, with
    // lstat to see a link itself and not its target.
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        result.error = errno;
        return result;
    }
    result.problem = privateDirectoryProblem(status);
    if (result.problem == nullptr && !S_ISDIR(status.st_mode)) result.error = ENOTDIR;
    return result;
}

std::optional<PrivateRoot> choosePrivateRoot() {
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    if (variable == nullptr) {
        standardError << "failed to get XDG_RUNTIME_DIR, fallback to /tmp" << endLine;
    } else {
        std::string runtimeDirectory = resolvePath(variable);
        // A variable that does not resolve ends the choice here; only an unset one or an unfit
        // directory falls back to /tmp.
        if (runtimeDirectory.empty()) return std::nullopt;
        const char* problem = ownedDirectoryProblem(runtimeDirectory);
        if (problem == nullptr) return PrivateRoot{runtimeDirectory, "tarnwick"};
        standardError << "not using XDG_RUNTIME_DIR " << quotedPath(runtimeDirectory) << ": "
                  << problem << ", fallback to /tmp" << endLine;
    }
    std::string tmp = resolvePath("/tmp");
    if (tmp.empty()) return std::nullopt;
    // All users share /tmp, so the name carries the user id, as in "tarnwick-1000" for user 1000.
    return PrivateRoot{tmp, "tarnwick-" + std::to_string(geteuid())};
}

int makePrivateTemporaryDirectory(std::string& pattern) {
    if (mkdtemp(pattern.data()) == nullptr) return errno;
    if (chmod(pattern.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace ryx
