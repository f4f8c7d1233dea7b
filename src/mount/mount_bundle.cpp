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
#include <optional>
#include <system_error>
#include <vector>

#include "console/console.h"
#include "mount/driver_child.h"
#include "mount/fusermount_search.h"
#include "mount/mount_detach.h"
#include "mount/mount_probe.h"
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
    std::optional<dev_t> deviceAfter = deviceOf(mountPoint.string());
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

/// What lies at `target` and in its users file, looked at under the mount lock
/// as a run looks; `users` is left open on the users file, if any.
SharedMountFound lookAtSharedMount(const std::string& target, const std::string& identity,
                                   UniqueFd& users, MountRecord& record) {
    SharedMountFound found;
    found.mount = mountFoundAt(target);
    users.reset(openUsersFile(usersFilePath(target).c_str(), false));
    if (!users.valid()) return found;
    found.record = readMountRecord(users.get(), record);
    found.recordOurs = found.record == RecordFound::Valid && identity == record.identity;
    // Only a holder of the mount lock ever takes the exclusive lock.
    found.tokensHeld = flock(users.get(), LOCK_EX | LOCK_NB) != 0;
    if (!found.tokensHeld) flock(users.get(), LOCK_UN);
    found.serverAlive = serverLifeLockHeld(users.get());
    found.serverStopped = found.serverAlive && serverStopped(record.server);
    found.keptTimeOver = monotonicMilliseconds() >= record.keepUntil;
    return found;
}

/// Takes a token for the live mount at the default mount point and makes it
/// this run's mount, which the last run out ends. False when the token cannot be
/// taken.
bool joinSharedMount(MountSession& session, UniqueFd& users, const MountRecord& record) {
    if (flock(users.get(), LOCK_SH | LOCK_NB) != 0) return false;
    session.record = record;
    session.mountPoint = session.defaultTarget();
    session.keepSeconds = keepMountedSeconds();
    prepareUnmount();
    HeldSignals held;
    session.usersFd = users.release();
    session.mounted = true;
    session.joined = true;
    session.mountPointToRemove = true;
    return true;
}

/// Detaches what is left at `target` (a mount whose server is gone), and once it
/// is gone ends its record and removes its users file. False when it stays.
bool reclaimMount(const std::string& target, const UniqueFd& users) {
    const std::string parent = std::filesystem::path(target).parent_path().string();
    if (somethingMounted(mountFoundAt(target)) &&
        !detachMount(target.c_str(), parent.c_str(), unmountHelpers(false), true).gone) {
        return false;
    }
    if (users.valid()) {
        writeEndedRecord(users.get());
        removeUsersFile(usersFilePath(target).c_str(), users.get());
    }
    return true;
}

/// Under the mount lock: mounts that runs killed outright left in directories
/// beside the default mount point ("<uuid>.XXXXXX"), and the empty directories
/// and users files such runs left, are ended as the default one would be. What
/// a live server or a run still holds stays.
void reclaimBeside(const MountSession& session) {
    const fs::path target = session.defaultTarget();
    const std::string prefix = target.filename().string() + ".";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        // mkdtemp's six characters, nothing more.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        MountRecord record;
        UniqueFd users;
        const SharedMountFound found = lookAtSharedMount(entry.path().string(), "", users, record);
        switch (decideSharedMount(Looker::Run, found)) {
        case SharedMove::Reclaim:
        case SharedMove::MountAfresh:
            if (reclaimMount(entry.path().string(), users)) rmdir(entry.path().c_str());
            break;
        default:
            break;
        }
    }
}

/// Under the mount lock, at the default place: joins the mount there, or
/// settles where this run mounts (the default mount point or one beside it).
SharedMove settleSharedMount(MountSession& session, const std::string& identity) {
    reclaimBeside(session);
    const std::string target = session.defaultTarget().string();
    MountRecord record;
    UniqueFd users;
    SharedMove move =
        decideSharedMount(Looker::Run, lookAtSharedMount(target, identity, users, record));
    if (move == SharedMove::Join && !joinSharedMount(session, users, record)) {
        move = SharedMove::Beside;
    }
    if (move == SharedMove::Reclaim) {
        move = reclaimMount(target, users) ? SharedMove::MountAfresh : SharedMove::Beside;
    } else if (move == SharedMove::MountAfresh && users.valid()) {
        // Its record is stale; this mount gets a users file of its own, which no
        // server that once served here holds a lock on.
        writeEndedRecord(users.get());
        removeUsersFile(usersFilePath(target).c_str(), users.get());
    }
    return move;
}

/// Whether the mount just joined still answers: its server may have died since
/// it was looked at.
bool joinedMountAnswers(const MountSession& session) {
    struct stat status {};
    return stat(session.mountPoint.c_str(), &status) == 0 ||
           (errno != ENOTCONN && errno != ECONNABORTED);
}

/// Gives back the token of a joined mount that is of no use, as if never joined.
void leaveJoinedMount(MountSession& session) {
    HeldSignals held;
    const int users = session.usersFd;
    session.usersFd = -1;
    session.mounted = false;
    session.joined = false;
    session.mountPointToRemove = false;
    if (users >= 0) close(users);
}

/// The token of a mount to be made at the default place (or beside it): the
/// users file, made afresh, holding the record of a mount not yet served, and
/// locked shared; kept in the session. Later runs join only the one at the
/// default mount point; one in a directory beside it stays this run's, but its
/// server ends it all the same when the run is killed. None without a lock to
/// order the runs, and none, said, when the record cannot be written: the mount
/// is then this run's alone.
void takeTokenOfNewMount(MountSession& session, const std::string& identity,
                         const std::string& bundleName) {
    const std::string path = usersFilePath(session.mountPoint);
    MountRecord record;
    if (!makeMountRecord(identity, 0, 0, record)) return;
    int error = 0;
    {
        // A signal finds the file recorded as soon as it exists.
        HeldSignals held;
        const int users = openUsersFile(path.c_str(), true);
        if (users < 0) return;
        session.usersFd = users;
        session.usersFileMade = 1;
        error = writeMountRecord(users, record);
        if (error == 0 && flock(users, LOCK_SH | LOCK_NB) == 0) {
            session.record = record;
            return;
        }
        removeUsersFile(path.c_str(), users);
        session.usersFd = -1;
        session.usersFileMade = 0;
        close(users);
    }
    if (error != 0) {
        standardError << "the mount of bundle " << quotedPath(bundleName)
                      << " is not shared: its record cannot be written: " << strerror(error)
                      << endLine;
    }
}

/// After the driver: a served mount keeps its token and record (naming its
/// server); anything else gives the users file up.
void settleToken(MountSession& session, bool served, pid_t server) {
    const int users = session.usersFd;
    if (users < 0) return;
    HeldSignals held;
    session.usersFileMade = 0;
    if (served) {
        session.record.server = server;
        // Only a mount that later runs can join is worth keeping.
        const bool joinable = session.mountPoint == session.defaultTarget();
        session.keepSeconds = joinable ? keepMountedSeconds() : 0;
        return;
    }
    // Nothing to share: this run's cleanup ends whatever was mounted.
    writeEndedRecord(users);
    removeUsersFile(usersFilePath(session.mountPoint).c_str(), users);
    session.usersFd = -1;
    close(users);
}

/// Under the mount lock when `usesDefault`: joins a live mount of the image, or
/// mounts it through the driver child at the default mount point or beside it
/// (or on the requested directory).
MountResult mountOrJoin(const CheckedImage& image, const std::string& identity, bool usesDefault,
                        DriverFailure onDriverFailure, const std::string& recordStartTo) {
    MountSession& session = mountSession();
    MountResult result;
    MountLockScope lock(usesDefault ? session.mountLockPath : "");
    // Without the lock the runs go unordered, and share nothing.
    const bool shared = usesDefault && lock.fd() >= 0;
    SharedMove move = SharedMove::MountAfresh;
    if (shared) {
        move = settleSharedMount(session, identity);
        if (move == SharedMove::Join) {
            result.mountPoint = session.mountPoint;
            result.joined = true;
            return result;
        }
    }
    if (usesDefault) {
        StepResult settled = settleDefaultMountPoint(move == SharedMove::Beside);
        if (!settled.proceed) {
            result.status = settled.status;
            return result;
        }
    }
    prepareUnmount();

    std::vector<std::string> words = driverWords(image, session.mountPoint.string());
    std::vector<char*> argv = argumentVector(words);
    const std::optional<dev_t> deviceBefore = deviceOf(session.mountPoint.string());
    int readyPipe[2];
    if (pipe2(readyPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        standardError << "pipe() error:" << strerror(error) << endLine;
        result.status = -1;
        return result;
    }
    UniqueFd readyRead(readyPipe[0]);
    UniqueFd readyWrite(readyPipe[1]);
    if (shared) takeTokenOfNewMount(session, identity, image.bundleName);
    ServerWatch watch;
    UniqueFd life;
    if (session.usersFd >= 0) {
        // The server's life lock, taken here for the child to keep from the fork
        // on: a run that finds it held while nothing is mounted yet leaves the
        // place to a server that may still mount there.
        life.reset(openUsersFile(usersFilePath(session.mountPoint).c_str(), false));
        if (life.valid() && !holdServerLifeLock(life.get())) life.reset();
        watch = ServerWatch{identity, session.mountPoint.string(),
                            usersFilePath(session.mountPoint), session.mountLockPath, life.get()};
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
        settleToken(session, false, 0);
        result.status = -1;
        return result;
    }
    if (child == 0) {
        // The image server outlives this process: it keeps neither the lock nor
        // the token (it watches the runs' tokens), as it closes every
        // descriptor but the readiness pipe's end and the image.
        runDriverChild(static_cast<int>(words.size()), argv.data(), readyPipe[1], image.descriptor,
                       life.valid() ? &watch : nullptr, recordStartTo);
    }
    readyWrite.reset();
    life.reset();
    result.status = waitForDriver(child, readyRead.get(), deviceBefore,
                                  flagFailure ? &driverFailed : nullptr);
    result.driverFailed = driverFailed;
    // The server has written its record before it said it has mounted.
    settleToken(session, result.status == 0, child);
    if (usesDefault && driverFailed) {
        // Still under the lock, so no other run is between its check and its
        // mount here; a directory that is not empty or in use stays.
        rmdir(session.mountPoint.c_str());
        session.mountPointToRemove = false;
    }
    if (result.status == 0) result.mountPoint = session.mountPoint;
    return result;
}

}  // namespace

MountResult mountBundle(const OpenedBundle& bundle, const std::filesystem::path& requested,
                        DriverFailure onDriverFailure, const std::string& recordStartTo) {
    MountSession& session = mountSession();
    MountResult result;
    if (session.mounted) {
        standardOutput << "bundle already has been mounted" << endLine;
        result.mountPoint = session.mountPoint;
        return result;
    }
    StepResult chosen = chooseMountPoint(bundle.info.uuid, requested);
    if (!chosen.proceed) {
        result.status = chosen.status;
        return result;
    }
    const bool usesDefault = requested.empty() && session.defaultRoot;

    result = mountOrJoin(bundle.image, bundle.identity, usesDefault, onDriverFailure, recordStartTo);
    // A server may die between the look and the join: a joined mount that no
    // longer answers is given back, and the image mounted afresh (once).
    if (result.status == 0 && session.joined && !joinedMountAnswers(session)) {
        leaveJoinedMount(session);
        result = mountOrJoin(bundle.image, bundle.identity, usesDefault, onDriverFailure,
                             recordStartTo);
    }
    return result;
}

}  // namespace ryx
