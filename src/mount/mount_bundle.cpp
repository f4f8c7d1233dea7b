#include "mount/mount_bundle.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "console/console.h"
#include "integrity/elf_section_reader.h"
#include "launcher/mount_state.h"
#include "mount/child_fork.h"
#include "mount/driver_child.h"
#include "mount/image_verification.h"
#include "mount/mount_lock.h"
#include "mount/private_directory.h"
#include "mount/quoted_path.h"
#include "mount/unmount_plan.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

/// The statuses of the steps below: go on, or end mountBundle with `status`.
struct StepResult {
    bool proceed = true;
    int status = 0;
};
constexpr StepResult kProceed{};
StepResult finish(int status) { return {false, status}; }

bool isSinglePathComponent(const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

StepResult useRequestedDirectory(const fs::path& requested) {
    std::error_code error;
    fs::file_status status = fs::status(requested, error);
    if (error) {
        standardError << "failed to status " << requested.string() << ": " << error.message()
                  << endLine;
        return finish(-1);
    }
    if (!fs::is_directory(status)) {
        standardError << requested.string() << "is not a directory" << endLine;
        return finish(-1);
    }
    mountPoint = requested;
    return kProceed;
}

StepResult reportCreateFailure(const fs::path& target, int error) {
    standardError << "couldn't create mount point " << quotedPath(target.native()) << ": "
              << strerror(error) << endLine;
    return finish(error);
}

/// True when an image is already mounted on `target`: another run of the same
/// bundle, or one that was killed before its cleanup. Someone else's FUSE mount
/// cannot even be looked at (EACCES), one whose server died reports ENOTCONN.
bool isInUse(const fs::path& target) {
    struct stat parent {};
    if (stat(target.parent_path().c_str(), &parent) != 0) return false;
    struct stat self {};
    if (stat(target.c_str(), &self) != 0) return errno == EACCES || errno == ENOTCONN;
    return self.st_dev != parent.st_dev;
}

/// The default mount point of this run, kept for the second look that the mount
/// takes under the lock: `top`, "RYX" and the uuid below `base`.
struct DefaultPlace {
    fs::path base;
    std::string top;
    std::string uuid;
    fs::path target;
};
std::optional<DefaultPlace> defaultPlace;

/// Makes the directories down to the default mount point, one level at a time,
/// each owner-only when it is made, and checks every level, new or found: one
/// that is a link or that another user owns or may write to would let that user
/// choose what is mounted where and what the removal at exit deletes. The mount
/// point itself is looked at first for a mount: one in use belongs to the image
/// mounted there, and settleDefaultMountPoint takes a directory beside it.
StepResult makeDefaultDirectories(const DefaultPlace& place) {
    const std::string components[] = {place.top, "RYX", place.uuid};
    fs::path level = place.base;
    for (const std::string& component : components) {
        level /= component;
        if (&component == &components[2] && isInUse(level)) return kProceed;
        const PrivateDirectory made = makePrivateDirectory(level.native());
        if (made.problem != nullptr) {
            standardError << "refusing mount point directory " << quotedPath(level.native()) << ": "
                      << made.problem << endLine;
            return finish(-1);
        }
        if (made.error != 0) return reportCreateFailure(place.target, made.error);
    }
    return kProceed;
}

StepResult createDefaultMountPoint(const std::string& uuid) {
    if (!isSinglePathComponent(uuid)) {
        standardError << "invalid uuid " << quotedPath(uuid)
                  << ": it must be a single path component" << endLine;
        return finish(-1);
    }
    const std::optional<PrivateRoot> root = choosePrivateRoot();
    if (!root) return finish(-1);
    std::optional<DefaultPlace> place =
        DefaultPlace{root->base, root->top, uuid, fs::path(root->base) / root->top / "RYX" / uuid};

    StepResult made = makeDefaultDirectories(*place);
    if (!made.proceed) return made;
    defaultPlace = place;
    mountPoint = place->target;
    mountPointCreated = true;
    return kProceed;
}

/// Under the lock: the default mount point may have been removed by another
/// run's cleanup since it was made, or taken by another run's mount. The first
/// is made again; for the second this run takes a fresh directory of its own
/// beside it, since mounting on top would tangle the two runs' unmounts, and the
/// set-user-ID helper cannot enter another FUSE mount at all.
StepResult settleDefaultMountPoint(const DefaultPlace& place) {
    StepResult made = makeDefaultDirectories(place);
    if (!made.proceed) return made;
    if (!isInUse(place.target)) return kProceed;
    std::string ownDirectory = place.target.native() + ".XXXXXX";
    const int error = makePrivateTemporaryDirectory(ownDirectory);
    if (error != 0) return reportCreateFailure(place.target, error);
    mountPoint = ownDirectory;
    return kProceed;
}

StepResult chooseMountPoint(const MetaInfo& info, const fs::path& requested) {
    if (!requested.empty()) return useRequestedDirectory(requested);
    if (mountPointCreated) {
        standardOutput << "mount point already has been created" << endLine;
        return kProceed;
    }
    return createDefaultMountPoint(info.uuid);
}

std::optional<dev_t> deviceOf(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

/// Waits for the driver child. A child that ends with 0 has mounted the image only
/// if the mount point now lies on another device: the driver also ends with 0 when
/// the FUSE session could not be set up or the mount was refused.
int waitForDriver(pid_t child, std::optional<dev_t> deviceBefore, bool* driverFailed) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {}
    if (waited < 0) {
        int error = errno;
        standardError << "waitpid() failed:" << strerror(error) << endLine;
        return -1;
    }
    const bool reportFailure = driverFailed == nullptr;
    if (!reportFailure && (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        *driverFailed = true;
    }
    if (WIFSIGNALED(status)) {
        if (reportFailure) {
            standardError << "erofsfuse terminated due to signal " << strsignal(WTERMSIG(status))
                          << endLine;
        }
        return -1;
    }
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

    struct stat after {};
    if (stat(mountPoint.c_str(), &after) != 0) {
        const int error = errno;
        // The directory was there before the driver ran. Any answer but "gone"
        // comes from a mount on it whose server failed (it ended, or answers
        // nothing but errors): it is mounted all the same, and the cleanup must
        // detach it.
        if (error != ENOENT && error != ENOTDIR && deviceBefore) {
            mounted = true;
            standardError << "the image mounted at " << quotedPath(mountPoint.native())
                      << " could not be served" << endLine;
            return -1;
        }
    }
    std::optional<dev_t> deviceAfter = deviceOf(mountPoint);
    if (!deviceAfter || deviceAfter == deviceBefore) {
        if (!reportFailure) {
            *driverFailed = true;
            return -1;
        }
        standardError << "nothing was mounted at " << quotedPath(mountPoint.native())
                  << ": the driver could not set up the FUSE mount" << endLine;
        return -1;
    }
    mounted = true;
    return 0;
}

}  // namespace

std::string resolvePath(const std::string& path) {
    char resolved[PATH_MAX + 1];
    if (realpath(path.c_str(), resolved) == nullptr) {
        int error = errno;
        standardError << "failed to resolve path:" << strerror(error) << endLine;
        return {};
    }
    return resolved;
}

int mountBundle(const ElfSectionReader& reader, const MetaInfo& info,
                const std::filesystem::path& requested, bool* driverFailed) {
    if (mounted) {
        standardOutput << "bundle already has been mounted" << endLine;
        return 0;
    }
    StepResult chosen = chooseMountPoint(info, requested);
    if (!chosen.proceed) return chosen.status;
    const DefaultPlace* place = requested.empty() && defaultPlace ? &*defaultPlace : nullptr;

    ImageRange range;
    const int verified = verifyImageForReading(reader, info, range);
    if (verified != 0) return verified;
    const std::uint64_t offset = range.offset;

    // Throws when the link cannot be read: that ends the run through the
    // terminate handler.
    const fs::path image =
        fs::read_symlink("/proc/self/fd/" + std::to_string(reader.descriptor()));

    const std::string lockPath = place ? mountLockPath(place->target.parent_path()) : "";
    MountLockScope lock(lockPath);
    if (place) {
        StepResult settled = settleDefaultMountPoint(*place);
        if (!settled.proceed) return settled.status;
    }
    prepareUnmount(mountPoint, lockPath);

    std::string words[] = {"erofsfuse", "--offset=" + std::to_string(offset), image.string(),
                           mountPoint.string()};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    const std::optional<dev_t> deviceBefore = deviceOf(mountPoint);

    // From the fork until the mount state says what the driver did, a signal
    // would find `mounted` false while an image may already be mounted: the
    // cleanup would leave it behind. Such signals arrive once it is recorded.
    HeldSignals held;
    pid_t child = forkChild();
    if (child < 0) {
        int error = errno;
        standardError << "fork() error:" << strerror(error) << endLine;
        return -1;
    }
    if (child == 0) {
        // The image server outlives this process and must not keep the lock.
        if (lock.fd() >= 0) close(lock.fd());
        runDriverChild(argv);
    }
    const int status = waitForDriver(child, deviceBefore, driverFailed);
    if (place != nullptr && driverFailed != nullptr && *driverFailed) {
        // Still under the lock, so no other run is between its check and its
        // mount here; a directory that is not empty or in use stays.
        rmdir(mountPoint.c_str());
        mountPointCreated = false;
    }
    return status;
}

}  // namespace ryx
