/*
 * Finds the fusermount programs that can mount and unmount FUSE file systems for a user without
 * root rights. The search for mounting reads the PATH directories and tests each name before it
 * queries the file's status, stopping at the first match. The list for unmounting is built from
 * the environment alone, without touching the disk, so its entries may not exist and the caller
 * has to try them in turn.
 */
#include "mount/fusermount_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "system/quoted_path.h"
#include "system/search_path.h"

namespace ryx {
namespace {

// Both conditions count: a set-user-ID program of another owner would not run as root.
bool isSetUserIdRootProgram(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & S_ISUID) != 0;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

/// `name` in `directory`, with one separator between them.
std::string joinedPath(const std::string& directory, const char* name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    return path += name;
}

}  // namespace

bool isFusermountName(std::string_view name) {
    constexpr std::string_view kPrefix = "fusermount";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    // The matched prefix keeps this substr in range. "fusermount" leaves nothing to check and
    // passes, while "fusermount.bak" fails at the dot.
    for (char c : name.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::string> findFusermountHelper(bool quiet) {
    const char* list = std::getenv("PATH");
    if (list == nullptr) return std::nullopt;
    std::vector<std::string> directories = searchPathDirectories(list);
    // A trailing colon, or an empty PATH, adds no directory to look through here.
    if (directories.back().empty() && (directories.size() > 1 || *list == '\0')) {
        directories.pop_back();
    }
    for (const std::string& directory : directories) {
        // Read with readdir: a directory like /usr/bin has thousands of entries,
        // and only names are compared until one matches (a path object for each
        // entry cost half a millisecond of every first start).
        const std::unique_ptr<DIR, DirectoryCloser> listing(opendir(directory.c_str()));
        if (!listing) {
            // Saved first, since writing the message may change errno. A directory closed to this
            // user (EACCES) is passed over silently even when not quiet.
            const int error = errno;
            if (!quiet && error != EACCES) {
                standardError << "failed to open directory " << quotedPath(directory) << ": "
                              << std::strerror(error) << endLine;
            }
            continue;
        }
        while (const struct dirent* entry = readdir(listing.get())) {
            if (!isFusermountName(entry->d_name)) continue;
            const std::string path = joinedPath(directory, entry->d_name);
            struct stat status {};
            // Follows links, so the target's owner and mode decide; a dangling link fails here and
            // the search goes on.
            if (stat(path.c_str(), &status) != 0) {
                const int statError = errno;
                if (!quiet) standardError << "stat error: " << std::strerror(statError) << endLine;
                continue;
            }
            if (isSetUserIdRootProgram(status)) return path;
            if (!quiet) standardError << "skip " << quotedPath(path) << endLine;
        }
    }
    return std::nullopt;
}

std::vector<std::string> unmountHelpers(bool mountedWith) {
    std::vector<std::string> helpers;
    const char* preset = std::getenv("FUSERMOUNT_PROG");
    if (mountedWith && preset != nullptr && *preset != '\0') helpers.emplace_back(preset);
    const std::vector<std::string> directories = searchPathDirectories(std::getenv("PATH"));
    // Names form the outer loop: PATH "/a:/b" gives /a/fusermount, /b/fusermount, /a/fusermount3,
    // /b/fusermount3.
    for (const char* name : {"fusermount", "fusermount3"}) {
        for (const std::string& directory : directories) {
            helpers.push_back(directory.empty() ? name : directory + "/" + name);
        }
    }
    return helpers;
}

}  // namespace ryx
