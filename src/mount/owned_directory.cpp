#include "mount/owned_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mount/quoted_path.h"

namespace ryx {

std::string makeOwnedDirectoryChain(const std::string& base,
                                    const std::vector<std::string>& components) {
    std::string level = base;
    for (const std::string& component : components) {
        level += "/" + component;
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            return "couldn't create directory " + quotedPath(level) + ": " + std::strerror(errno);
        }
        struct stat status {};
        if (lstat(level.c_str(), &status) != 0) {
            return "couldn't create directory " + quotedPath(level) + ": " + std::strerror(errno);
        }
        const char* problem = nullptr;
        if (S_ISLNK(status.st_mode)) {
            problem = "it is a symbolic link";
        } else if (!S_ISDIR(status.st_mode)) {
            problem = "it is not a directory";
        } else if (status.st_uid != geteuid()) {
            problem = "it is not owned by the current user";
        } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            problem = "other users can write to it";
        }
        if (problem != nullptr) return "refusing directory " + quotedPath(level) + ": " + problem;
    }
    return {};
}

}  // namespace ryx
