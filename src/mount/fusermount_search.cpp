#include "mount/fusermount_search.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "console/console.h"
#include "mount/quoted_path.h"

namespace ryx {
namespace {

/// The PATH pieces in order; an empty piece is kept, a trailing ':' adds none.
std::vector<std::string> pathDirectories(std::string_view list) {
    std::vector<std::string> directories;
    while (!list.empty()) {
        std::size_t colon = list.find(':');
        directories.emplace_back(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return directories;
}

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
    for (const std::string& directory : pathDirectories(list)) {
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

}  // namespace ryx
