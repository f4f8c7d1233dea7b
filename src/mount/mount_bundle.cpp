#include "mount/mount_bundle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "console/console.h"
#include "mount/driver_child.h"
#include "mount/mount_lock.h"
#include "mount/mount_point_choice.h"
#include "mount/mount_session.h"
#include "mount/shared_mount.h"
#include "mount/unmount_plan.h"
#include "system/child_fork.h"
#include "system/child_wait.h"
#include "system/quoted_path.h"
#include "system/unique_fd.h"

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

/// True when `target` lies on another device than its parent: something is
/// mounted there. Its root's attributes may come from the kernel's cache, so
/// this says nothing of whether its server still lives.
bool isMountOn(const fs::path& target) {
    struct stat parent {};
    struct stat self {};
    if (stat(target.parent_path().c_str(), &parent) != 0 || stat(target.c_str(), &self) != 0) {
        return false;
    }
    return self.st_dev != parent.st_dev;
}

/// Whether the server a record names still runs: it exists and is not a zombie
/// (one that died may wait a while to be reaped).
bool serverLives(const MountRecord& record) {
    if (record.server <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(record.server) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return kill(record.server, 0) == 0 || errno != ESRCH;
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) return true;
    const char state = line[end + 2];
    return state != 'Z' && state != 'X';
}

/// Keeps "<identity> <server> " for the record that the last run out writes.
bool rememberRecord(MountSession& session, const std::string& identity, pid_t server) {
    const std::string prefix = identity + " " + std::to_string(server) + " ";
    if (prefix.size() >= sizeof session.recordPrefix) return false;
    std::memcpy(session.recordPrefix, prefix.c_str(), prefix.size() + 1);
    return true;
}

/// Under the mount lock: when the default mount point holds a live mount of the
/// very same image, takes a token for it and makes it this run's mount, which
/// the last run out ends. False when there is none to join.
bool joinSharedMount(MountSession& session, const std::string& identity) {
    const fs::path target = session.defaultTarget();
    if (!isMountOn(target)) return false;
    UniqueFd users(openUsersFile(usersFilePath(target).c_str(), false));
    if (!users.valid()) return false;
    const std::optional<MountRecord> record = readMountRecord(users.get());
    if (!record || record->identity != identity || !serverLives(*record)) return false;
    // Only a holder of the mount lock ever takes the exclusive lock.
    if (flock(users.get(), LOCK_SH | LOCK_NB) != 0) return false;
    if (!rememberRecord(session, record->identity, record->server)) return false;
    session.mountPoint = target;
    session.keepSeconds = keepMountedSeconds();
    prepareUnmount();
    HeldSignals held;
    session.usersFd = users.release();
    session.mounted = true;
    session.mountPointCreated = true;
    return true;
}

/// Under the mount lock: a shared mount at the default mount point whose server
/// died (it answers ENOTCONN) and that no run uses any more is detached, so that
/// the image is mounted there afresh, and its record goes. One that runs still
/// use stays theirs.
void reclaimDeadMount(const MountSession& session) {
    const fs::path target = session.defaultTarget();
    UniqueFd users(openUsersFile(usersFilePath(target).c_str(), false));
    if (!users.valid()) return;
    const std::optional<MountRecord> record = readMountRecord(users.get());
    if (!record || record->server <= 0 || serverLives(*record)) return;
    if (flock(users.get(), LOCK_EX | LOCK_NB) != 0) return;
    writeMountRecord(users.get(), "- 0 ", 0);
    unlink(usersFilePath(target).c_str());
    // Only what is still there: someone may have detached it already.
    struct stat status {};
    const bool deadServerAnswers = stat(target.c_str(), &status) != 0 && errno == ENOTCONN;
    if (deadServerAnswers || isMountOn(target)) detachLazily(target.c_str());
}

/// The token of a mount to be made at the default place: the users file, locked
/// shared. Later runs join only the one at the default mount point; one in a
/// directory beside it stays this run's, but its server ends it all the same
/// when the run is killed. Invalid when there is no lock to order the runs.
UniqueFd takeTokenOfNewMount(const MountSession& session, bool usesDefault, int lock) {
    if (!usesDefault || lock < 0) return {};
    UniqueFd users(openUsersFile(usersFilePath(session.mountPoint).c_str(), true));
    if (users.valid() && flock(users.get(), LOCK_SH | LOCK_NB) != 0) users.reset();
    return users;
}

}  // namespace

MountResult mountBundle(const OpenedBundle& bundle, const std::filesystem::path& requested,
                        DriverFailure onDriverFailure) {
    const MetaInfo& info = bundle.info;
    const CheckedImage& image = bundle.image;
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

    MountLockScope lock(usesDefault ? session.mountLockPath : "");
    const std::string& identity = bundle.identity;
    if (usesDefault && lock.fd() >= 0) {
        if (joinSharedMount(session, identity)) {
            result.mountPoint = session.mountPoint;
            return result;
        }
        reclaimDeadMount(session);
    }
    if (usesDefault) {
        StepResult settled = settleDefaultMountPoint();
        if (!settled.proceed) {
            result.status = settled.status;
            return result;
        }
    }
    prepareUnmount();

    std::vector<std::string> words = driverWords(image, session.mountPoint.string());
    std::vector<char*> argv = argumentVector(words);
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
    UniqueFd users = takeTokenOfNewMount(session, usesDefault, lock.fd());
    ServerWatch watch;
    if (users.valid()) {
        watch = ServerWatch{identity, session.mountPoint.string(),
                            usersFilePath(session.mountPoint), session.mountLockPath};
    }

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
        // The image server outlives this process: it keeps neither the lock nor
        // the token (it watches the runs' tokens), as it closes every
        // descriptor but the readiness pipe's end and the image.
        runDriverChild(static_cast<int>(words.size()), argv.data(), readyPipe[1], image.descriptor,
                       users.valid() ? &watch : nullptr);
    }
    readyWrite.reset();
    result.status = waitForDriver(child, readyRead.get(), deviceBefore,
                                  flagFailure ? &driverFailed : nullptr);
    result.driverFailed = driverFailed;
    // The server has written the record before it said it has mounted.
    if (result.status == 0 && users.valid() && rememberRecord(session, identity, child)) {
        // Only a mount that later runs can join is worth keeping.
        const bool joinable = session.mountPoint == session.defaultTarget();
        session.keepSeconds = joinable ? keepMountedSeconds() : 0;
        session.usersFd = users.release();
    } else if (users.valid()) {
        // Nothing to share: this run's cleanup ends whatever was mounted.
        writeMountRecord(users.get(), "- 0 ", 0);
        unlink(usersFilePath(session.mountPoint).c_str());
    }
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
