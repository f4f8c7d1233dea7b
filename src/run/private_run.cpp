#include "run/private_run.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "console/console.h"
#include "place/private_root.h"
#include "system/path_component.h"
#include "system/private_directory.h"
#include "system/process_owner.h"
#include "system/quoted_path.h"
#include "system/signal_safe_line.h"
#include "system/system_error.h"
#include "system/tree_removal.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

/// The private run of this process: its directory, once made. Written only with
/// every signal blocked; trivially destructible, so it is whole until the end.
struct PrivateRun {
    ProcessOwner owner;
    char directory[PATH_MAX] = {};
    volatile sig_atomic_t made = 0;
};
PrivateRun privateRun;

/// A place to try: the run's directories go below root.base/root.top; `problem`
/// says why it did not fit ("" while it may).
struct Place {
    PrivateRoot root;
    std::string problem;
};

/// The runtime directory when it is the user's own and private, as for the mount
/// point; else /tmp with a directory named after the user (said on standard error
/// already by the mount step, or not needed for the variable's own way).
Place runtimePlace() {
    if (std::optional<PrivateRoot> root = choosePrivateRoot(RootReport::Quiet)) return {*root, {}};
    const int error = errno;
    return {{"/tmp", std::string(kOwnTop) + "-" + std::to_string(geteuid())},
            std::string("cannot resolve it: ") + std::strerror(error)};
}

Place cachePlace() {
    std::string base = userCacheDirectory();
    if (base.empty()) return {{"~/.cache", kOwnTop}, "HOME is not set"};
    return {{std::move(base), kOwnTop}, {}};
}

/// Why the file system that holds (or will hold) `base` does not meet `needs`.
std::string unmetNeeds(const std::string& base, const PlaceNeeds& needs) {
    fs::path existing = base;
    struct statvfs fileSystem {};
    while (statvfs(existing.c_str(), &fileSystem) != 0) {
        const int error = errno;
        if (error != ENOENT || existing == existing.parent_path()) {
            return std::string("cannot query it: ") + std::strerror(error);
        }
        existing = existing.parent_path();
    }
    if (needs.runsPrograms && (fileSystem.f_flag & ST_NOEXEC) != 0) {
        return "programs may not run there (noexec)";
    }
    const std::uint64_t available =
        static_cast<std::uint64_t>(fileSystem.f_bavail) * fileSystem.f_frsize;
    if (available < needs.bytes) {
        return "only " + std::to_string(available) + " bytes free, " +
               std::to_string(needs.bytes) + " needed";
    }
    return {};
}

/// Makes the missing levels of `base` itself (mode 0700, as a cache directory).
std::string makeBase(const std::string& base) {
    std::vector<fs::path> missing;
    for (fs::path level = base; !fs::exists(level) && level != level.parent_path();
         level = level.parent_path()) {
        missing.push_back(level);
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (mkdir(level->c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            return systemError("couldn't create directory", quotedPath(level->native()), error);
        }
    }
    return {};
}

/// Why a level of the chain failed, as one line.
std::string chainProblem(const ChainFailure& failure) {
    const PrivateDirectory& outcome = failure.outcome;
    if (outcome.problem != nullptr) {
        return "refusing directory " + quotedPath(failure.level) + ": " + outcome.problem;
    }
    if (outcome.error == ENOTDIR) {
        return "refusing directory " + quotedPath(failure.level) + ": it is not a directory";
    }
    return systemError("couldn't create directory", quotedPath(failure.level), outcome.error);
}

/// Makes the run's own directory below `root`; "" when made.
std::string makeRunDirectoryIn(const PrivateRoot& root, const std::string& uuid) {
    // The runtime and the cache directory are the user's own (the shared /tmp is
    // not, and its top is checked as a level of the chain); a missing one is made
    // only below parents that no one else may change.
    if (root.top == kOwnTop) {
        if (std::string problem = untrustedBaseProblem(root.base); !problem.empty()) return problem;
    }
    if (std::string problem = makeBase(root.base); !problem.empty()) return problem;
    if (const auto failure = makeLauncherDirectory(root)) {
        return chainProblem(*failure);
    }
    const std::string pattern = launcherDirectory(root) + "/" + uuid + ".XXXXXX";
    if (pattern.size() >= sizeof(privateRun.directory)) return std::strerror(ENAMETOOLONG);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    std::memcpy(privateRun.directory, pattern.c_str(), pattern.size() + 1);
    const bool made = mkdtemp(privateRun.directory) != nullptr;
    const int error = errno;
    if (made) privateRun.made = 1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!made) {
        return "couldn't create directory " + quotedPath(pattern) + ": " + std::strerror(error);
    }
    return {};
}

}  // namespace

std::string makePrivateRunDirectory(const std::string& uuid, const PlaceNeeds& needs) {
    if (!isSinglePathComponent(uuid)) {
        standardError << "invalid uuid " << quotedPath(uuid)
                  << ": it must be a single path component" << endLine;
        return {};
    }
    Place places[] = {runtimePlace(), cachePlace()};
    for (Place& place : places) {
        if (place.problem.empty()) place.problem = unmetNeeds(place.root.base, needs);
        if (place.problem.empty()) place.problem = makeRunDirectoryIn(place.root, uuid);
        if (place.problem.empty()) return privateRun.directory;
    }
    standardError << "no place to run without FUSE: " << quotedPath(places[0].root.base) << ": "
                  << places[0].problem << "; " << quotedPath(places[1].root.base) << ": "
                  << places[1].problem << endLine;
    return {};
}

void removePrivateRun() {
    if (!privateRun.owner.isCurrent() || !privateRun.made) return;
    const int error = removeTree(privateRun.directory);
    if (error != 0) {
        writeLine({"failed to remove private directory ", privateRun.directory, ": ",
                   errorText(error)});
    } else {
        privateRun.made = 0;
    }
}

}  // namespace ryx
