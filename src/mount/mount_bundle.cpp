#include "mount/mount_bundle.h"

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
#include "mount/driver_child.h"
#include "mount/mount_lock.h"
#include "mount/mount_point_choice.h"
#include "mount/mount_session.h"
#include "mount/unmount_plan.h"
#include "system/child_fork.h"
#include "system/child_wait.h"
#include "system/quoted_path.h"
#include "verity/image_check.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

std::optional<dev_t> deviceOf(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

/// Waits for the driver child. A child that ends with 0 has mounted the image only
/// if the mount point now lies on another device: the driver also ends with 0 when
/// the FUSE session could not be set up or the mount was refused.
int waitForDriver(pid_t child, std::optional<dev_t> deviceBefore, bool* driverFailed) {
    MountSession& session = mountSession();
    const fs::path& mountPoint = session.mountPoint;
    const std::optional<int> waited = waitForChild(child);
    if (!waited) {
        const int error = errno;
        standardError << "waitpid() failed:" << strerror(error) << endLine;
        return -1;
    }
    const int status = *waited;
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
            session.mounted = true;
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
    session.mounted = true;
    return 0;
}

}  // namespace

MountResult mountBundle(const ElfSectionReader& reader, const MetaInfo& info,
                        const std::filesystem::path& requested, DriverFailure onDriverFailure) {
    MountSession& session = mountSession();
    MountResult result;
    if (session.mounted) {
        standardOutput << "bundle already has been mounted" << endLine;
        result.mountPoint = session.mountPoint;
        return result;
    }
    StepResult chosen = chooseMountPoint(info.uuid, requested);
    if (!chosen.proceed) {
        result.status = chosen.status;
        return result;
    }
    const bool usesDefault = requested.empty() && session.defaultRoot;

    result.image = checkImage(reader, info);
    if (!result.image) {
        result.status = -1;
        return result;
    }
    const CheckedImage& image = *result.image;

    const std::string lockPath =
        usesDefault ? mountLockPath(session.defaultTarget().parent_path()) : "";
    MountLockScope lock(lockPath);
    if (usesDefault) {
        StepResult settled = settleDefaultMountPoint();
        if (!settled.proceed) {
            result.status = settled.status;
            return result;
        }
    }
    prepareUnmount(lockPath);

    std::string words[] = {"erofsfuse", "--offset=" + std::to_string(image.offset),
                           image.bundleName, session.mountPoint.string()};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    const std::optional<dev_t> deviceBefore = deviceOf(session.mountPoint);

    const bool flagFailure = onDriverFailure == DriverFailure::Flag;
    bool driverFailed = false;
    // From the fork until the mount state says what the driver did, a signal
    // would find `mounted` false while an image may already be mounted: the
    // cleanup would leave it behind. Such signals arrive once it is recorded.
    HeldSignals held;
    pid_t child = forkChild();
    if (child < 0) {
        const int error = errno;
        standardError << "fork() error:" << strerror(error) << endLine;
        result.status = -1;
        return result;
    }
    if (child == 0) {
        // The image server outlives this process and must not keep the lock.
        if (lock.fd() >= 0) close(lock.fd());
        runDriverChild(argv);
    }
    result.status = waitForDriver(child, deviceBefore, flagFailure ? &driverFailed : nullptr);
    result.driverFailed = driverFailed;
    if (usesDefault && driverFailed) {
        // Still under the lock, so no other run is between its check and its
        // mount here; a directory that is not empty or in use stays.
        rmdir(session.mountPoint.c_str());
        session.mountPointCreated = false;
    }
    if (result.status == 0) result.mountPoint = session.mountPoint;
    return result;
}

}  // namespace ryx
