#include "mount/fusermount_search.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "console/console.h"
#include "system/quoted_path.h"
#include "system/search_path.h"

namespace ryx {
namespace {

bool isSetUserIdRootProgram(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & S_ISUID) != 0;
}

}  // namespace

bool isFusermountName(std::string_view name) {
    constexpr std::string_view kPrefix = "fusermount";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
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
        std::error_code error;
        std::filesystem::directory_iterator entries(directory, error);
        if (error) {
            if (!quiet && error != std::errc::permission_denied) {
                standardError << "failed to open directory " << quotedPath(directory) << ": "
                          << error.message() << endLine;
            }
            continue;
        }
        for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
            const std::filesystem::path& path = entries->path();
            if (!isFusermountName(path.filename().native())) continue;
            struct stat status {};
            if (stat(path.c_str(), &status) != 0) {
                int statError = errno;
                if (!quiet) standardError << "stat error: " << strerror(statError) << endLine;
                continue;
            }
            if (isSetUserIdRootProgram(status)) return path.string();
            if (!quiet) standardError << "skip " << quotedPath(path.native()) << endLine;
        }
    }
    return std::nullopt;
}

std::vector<std::string> unmountHelpers(bool mountedWith) {
    std::vector<std::string> helpers;
    const char* preset = std::getenv("FUSERMOUNT_PROG");
    if (mountedWith && preset != nullptr && *preset != '\0') helpers.emplace_back(preset);
    const std::vector<std::string> directories = searchPathDirectories(std::getenv("PATH"));
    for (const char* name : {"fusermount", "fusermount3"}) {
        for (const std::string& directory : directories) {
            helpers.push_back(directory.empty() ? name : directory + "/" + name);
        }
    }
    return helpers;
}

}  // namespace ryx
