#include "mount/private_run.h"

#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "console/console.h"
#include "mount/mount_session.h"
#include "mount/owned_directory.h"
#include "mount/private_directory.h"
#include "mount/quoted_path.h"
#include "mount/signal_safe_line.h"
#include "mount/tree_removal.h"
#include "system/child_wait.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

// The private run's state lives in the mount session, read by the cleanup.
char* runDirectory() { return mountSession().privateDirectory; }
constexpr std::size_t kRunDirectorySize = sizeof(MountSession::privateDirectory);

/// A place to try: the run's directories go below `base`/`top`; `problem` says
/// why it did not fit ("" while it may).
struct Place {
    std::string base;
    std::string top;
    std::string problem;
};

/// The runtime directory when it is the user's own and private, as for the mount
/// point; else /tmp with a directory named after the user (said on standard error
/// already by the mount step, or not needed for the variable's own way).
Place runtimePlace() {
    char resolved[PATH_MAX];
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    if (variable != nullptr && realpath(variable, resolved) != nullptr &&
        ownedDirectoryProblem(resolved) == nullptr) {
        return {resolved, "tarnwick", {}};
    }
    const std::string top = "tarnwick-" + std::to_string(geteuid());
    if (realpath("/tmp", resolved) == nullptr) {
        return {"/tmp", top, std::string("cannot resolve it: ") + std::strerror(errno)};
    }
    return {resolved, top, {}};
}

Place cachePlace() {
    const char* variable = std::getenv("XDG_CACHE_HOME");
    if (variable != nullptr && variable[0] == '/') return {variable, "tarnwick", {}};
    // No user database look-up: the launcher is linked statically.
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {"~/.cache", "tarnwick", "HOME is not set"};
    return {std::string(home) + "/.cache", "tarnwick", {}};
}

/// Why the file system that holds (or will hold) `base` does not meet `needs`.
std::string unmetNeeds(const std::string& base, const PlaceNeeds& needs) {
    fs::path existing = base;
    struct statvfs fileSystem {};
    while (statvfs(existing.c_str(), &fileSystem) != 0) {
        if (errno != ENOENT || existing == existing.parent_path()) {
            return std::string("cannot query it: ") + std::strerror(errno);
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
            return "couldn't create directory " + quotedPath(level->native()) + ": " +
                   std::strerror(errno);
        }
    }
    return {};
}

/// Makes the run's own directory in `base`; "" when made.
std::string makeRunDirectoryIn(const std::string& base, const std::string& top,
                               const std::string& uuid) {
    if (std::string problem = makeBase(base); !problem.empty()) return problem;
    if (std::string problem = makeOwnedDirectoryChain(base, {top, "RYX"});
        !problem.empty()) {
        return problem;
    }
    const std::string pattern = base + "/" + top + "/RYX/" + uuid + ".XXXXXX";
    if (pattern.size() >= kRunDirectorySize) return std::strerror(ENAMETOOLONG);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    std::memcpy(runDirectory(), pattern.c_str(), pattern.size() + 1);
    const bool made = mkdtemp(runDirectory()) != nullptr;
    const int error = errno;
    if (made) mountSession().privateDirectoryMade = 1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!made) {
        return "couldn't create directory " + quotedPath(pattern) + ": " + std::strerror(error);
    }
    return {};
}

}  // namespace

std::string makePrivateRunDirectory(const std::string& uuid, const PlaceNeeds& needs) {
    if (uuid.empty() || uuid == "." || uuid == ".." || uuid.find('/') != std::string::npos) {
        standardError << "invalid uuid " << quotedPath(uuid)
                  << ": it must be a single path component" << endLine;
        return {};
    }
    Place places[] = {runtimePlace(), cachePlace()};
    for (Place& place : places) {
        if (place.problem.empty()) place.problem = unmetNeeds(place.base, needs);
        if (place.problem.empty()) place.problem = makeRunDirectoryIn(place.base, place.top, uuid);
        if (place.problem.empty()) return runDirectory();
    }
    standardError << "no place to run without FUSE: " << quotedPath(places[0].base) << ": "
              << places[0].problem << "; " << quotedPath(places[1].base) << ": "
              << places[1].problem << endLine;
    return {};
}

void notePrivateImageServer(pid_t server) { mountSession().privateImageServer = server; }

void removePrivateRun() {
    MountSession& session = mountSession();
    const pid_t server = session.privateImageServer;
    if (server > 0) {
        // Detached first, so that the removal below never walks into the image.
        umount2(runDirectory(), MNT_DETACH);
        kill(server, SIGKILL);
        waitForChild(server);
        session.privateImageServer = 0;
    }
    if (session.privateDirectoryMade) {
        const int error = removeTree(runDirectory());
        if (error != 0) {
            writeLine({"failed to remove private directory ", runDirectory(), ": ", errorText(error)});
        } else {
            session.privateDirectoryMade = 0;
        }
    }
}

}  // namespace ryx
