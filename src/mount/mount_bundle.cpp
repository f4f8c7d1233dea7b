#include "mount/mount_bundle.h"

#include <fcntl.h>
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
#include "system/unique_fd.h"
#include "verity/image_check.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

std::optional<dev_t> deviceOf(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

/// The driver's status once it ended without mounting: -1 after a signal (said
/// unless the failure is only flagged), its exit status when not 0, and 0 when
/// it ended with 0, which it also does when the FUSE session could not be set up
/// or the mount was refused.
std::optional<int> driverEnded(pid_t child, bool* driverFailed) {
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
    return std::nullopt;
}

/// Waits until the driver child says it has mounted the image (a byte on
/// `ready`) or ends without a word. Even then the image counts as mounted only if
/// the mount point now lies on another device.
int waitForDriver(pid_t child, int ready, std::optional<dev_t> deviceBefore, bool* driverFailed) {
    MountSession& session = mountSession();
    const fs::path& mountPoint = session.mountPoint;
    const bool reportFailure = driverFailed == nullptr;
    char byte = 0;
    ssize_t got;
    while ((got = read(ready, &byte, 1)) < 0 && errno == EINTR) {}
    if (got != 1) {
        if (std::optional<int> status = driverEnded(child, driverFailed)) return *status;
    }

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

    MountLockScope lock(usesDefault ? session.mountLockPath : "");
    if (usesDefault) {
        StepResult settled = settleDefaultMountPoint();
        if (!settled.proceed) {
            result.status = settled.status;
            return result;
        }
    }
    prepareUnmount();

    // In the foreground: the child itself serves the image, read-only.
    std::string words[] = {"erofsfuse", "-f", "-o", "ro", "--offset=" + std::to_string(image.offset),
                           checkedImagePath(image), session.mountPoint.string()};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                    words[4].data(), words[5].data(), words[6].data(), nullptr};
    const std::optional<dev_t> deviceBefore = deviceOf(session.mountPoint);
    int readyPipe[2];
    if (pipe2(readyPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        standardError << "pipe() error:" << strerror(error) << endLine;
        result.status = -1;
        return result;
    }
    UniqueFd readyRead(readyPipe[0]);
    UniqueFd readyWrite(readyPipe[1]);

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
        close(readyPipe[0]);
        runDriverChild(static_cast<int>(std::size(argv)) - 1, argv, readyPipe[1]);
    }
    readyWrite.reset();
    result.status = waitForDriver(child, readyRead.get(), deviceBefore,
                                  flagFailure ? &driverFailed : nullptr);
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
