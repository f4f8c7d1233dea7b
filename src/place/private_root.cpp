#include "place/private_root.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "console/console.h"
#include "system/quoted_path.h"

namespace ryx {

namespace {

/// True when `path` is missing, or a directory that is private to the user.
bool missingOrPrivate(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    return S_ISDIR(status.st_mode) && privateDirectoryProblem(status) == nullptr;
}

/// `top` when it may be used below the shared directory `base`; else the name
/// of a private directory "<top>.XXXXXX" of the user's in `base`, found or made.
/// `top` again when none can be made: the chain then refuses it.
std::string usableTopIn(const std::string& base, const std::string& top) {
    if (missingOrPrivate(base + "/" + top)) return top;
    const std::string prefix = top + ".";
    if (DIR* listing = opendir(base.c_str())) {
        std::string found;
        while (const dirent* entry = readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
            struct stat status {};
            const std::string path = base + "/" + std::string(name);
            if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                privateDirectoryProblem(status) == nullptr) {
                found = name;
                break;
            }
        }
        closedir(listing);
        if (!found.empty()) return found;
    }
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (makePrivateTemporaryDirectory(pattern) != 0) return top;
    return pattern.substr(base.size() + 1);
}

}  // namespace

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
            const std::string problem = untrustedBaseProblem(runtimeDirectory);
            if (problem.empty()) return PrivateRoot{runtimeDirectory, kOwnTop};
            if (say) {
                standardError << "not using XDG_RUNTIME_DIR " << quotedPath(runtimeDirectory)
                              << ": " << problem << ", fallback to /tmp" << endLine;
            }
        }
    }
    const std::string tmp = resolve("/tmp");
    if (tmp.empty()) return std::nullopt;
    return PrivateRoot{tmp, usableTopIn(tmp, std::string(kOwnTop) + "-" + std::to_string(geteuid()))};
}

std::string launcherDirectory(const PrivateRoot& root) {
    return root.base + "/" + root.top + "/RYX";
}

std::optional<ChainFailure> makeLauncherDirectory(const PrivateRoot& root) {
    return makePrivateChain(root.base, {root.top, "RYX"});
}

std::string userCacheDirectory() {
    const char* variable = std::getenv("XDG_CACHE_HOME");
    if (variable != nullptr && variable[0] == '/') return variable;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::string(home) + "/.cache";
}

}  // namespace ryx
