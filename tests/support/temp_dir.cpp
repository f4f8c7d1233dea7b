/*
 * Makes, lists and deletes scratch directories for tests. A TempDir gets a unique directory from
 * mkdtemp, and its destructor passes the path to removeTree. That function opens a directory once
 * by path and hands the descriptor to removeContents, which recurses with calls relative to the
 * open parent. A failed entry clears a flag instead of ending the walk, so as much as possible is
 * deleted.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ryx::test {
namespace {

/// Empties the directory open as `fd` (which is consumed) on device `device`.
bool removeContents(int fd, dev_t device) {
    // Unlinking entries needs write and search permission on the directory that holds them, so
    // this comes before the walk.
    fchmod(fd, 0700);
    DIR* directory = fdopendir(fd);
    if (!directory) {
        close(fd);
        return false;
    }
    // Names are collected before the first unlink, because readdir makes no promise about entries
    // that change during a scan.
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    bool complete = true;
    const int parent = dirfd(directory);
    for (const auto& name : names) {
        struct stat status {};
        if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished after the listing counts as removed; other errors do not.
            complete = complete && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            if (status.st_dev != device) {
                complete = false;  // something is mounted here; leave it alone
                continue;
            }
            int child = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call closes `child` itself, and it must empty the directory before
            // AT_REMOVEDIR can succeed.
            if (child < 0 || !removeContents(child, device) || unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
                complete = false;
        } else if (unlinkat(parent, name.c_str(), 0) != 0) {
            complete = false;
        }
    }
    // Also closes `fd`, which the stream took over.
    closedir(directory);
    return complete;
}

}  // namespace

TempDir::TempDir(std::string_view stem) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(stem) + ".XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        int error = errno;
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(error));
    }
    path_ = name.data();
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* directory = opendir(path.c_str())) {
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(directory);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool removeTree(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    if (!S_ISDIR(status.st_mode)) return unlink(path.c_str()) == 0;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool complete = removeContents(fd, status.st_dev);
    // rmdir stands first so that it is tried even after an incomplete walk.
    return rmdir(path.c_str()) == 0 && complete;
}

}  // namespace ryx::test
