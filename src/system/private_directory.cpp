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
    if (lstat(path.c_str(), &status) != 0) {
        result.error = errno;
        return result;
    }
    result.problem = privateDirectoryProblem(status);
    if (result.problem == nullptr && !S_ISDIR(status.st_mode)) result.error = ENOTDIR;
    return result;
}

std::optional<ChainFailure> makePrivateChain(const std::string& base,
                                             std::initializer_list<std::string_view> components) {
    std::string level = base;
    for (std::string_view component : components) {
        level += '/';
        level += component;
        const PrivateDirectory made = makePrivateDirectory(level);
        if (!made.usable()) return ChainFailure{level, made};
    }
    return std::nullopt;
}

std::string resolvePath(const std::string& path) {
    char resolved[PATH_MAX + 1];
    if (realpath(path.c_str(), resolved) == nullptr) {
        const int error = errno;
        standardError << "failed to resolve path:" << std::strerror(error) << endLine;
        errno = error;
        return {};
    }
    return resolved;
}

std::optional<PrivateRoot> choosePrivateRoot(RootReport report) {
    const bool say = report == RootReport::Say;
    // Quietly, a path that cannot be resolved is not used; otherwise it ends the step.
    const auto resolve = [say](const char* path) -> std::string {
        if (say) return resolvePath(path);
        char resolved[PATH_MAX];
        return realpath(path, resolved) != nullptr ? resolved : "";
    };
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    if (variable == nullptr) {
        if (say) standardError << "failed to get XDG_RUNTIME_DIR, fallback to /tmp" << endLine;
    } else {
        const std::string runtimeDirectory = resolve(variable);
        if (runtimeDirectory.empty() && say) return std::nullopt;
        if (!runtimeDirectory.empty()) {
            const char* problem = ownedDirectoryProblem(runtimeDirectory);
            if (problem == nullptr) return PrivateRoot{runtimeDirectory, "tarnwick"};
            if (say) {
                standardError << "not using XDG_RUNTIME_DIR " << quotedPath(runtimeDirectory)
                              << ": " << problem << ", fallback to /tmp" << endLine;
            }
        }
    }
    const std::string tmp = resolve("/tmp");
    if (tmp.empty()) return std::nullopt;
    return PrivateRoot{tmp, "tarnwick-" + std::to_string(geteuid())};
}

int makePrivateTemporaryDirectory(std::string& pattern) {
    if (mkdtemp(pattern.data()) == nullptr) return errno;
    if (chmod(pattern.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace ryx
