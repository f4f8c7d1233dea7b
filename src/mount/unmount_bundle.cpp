#include "mount/unmount_bundle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mount/mount_lock.h"
#include "mount/mount_session.h"
#include "mount/shared_mount.h"
#include "mount/unmount_plan.h"
#include "system/child_fork.h"
#include "system/quoted_path.h"
#include "system/search_path.h"
#include "system/signal_safe_line.h"

namespace ryx {
namespace {

// Everything below may run inside the signal handler: it reads the session and its
// prepared plan, and uses only umount2, fork, execve, waitpid, poll, write,
// sigprocmask and the tree removal.

/// Where execlp would look for `name`: each PATH directory in order (an empty one
/// is the working directory).
std::vector<std::string> searchCandidates(std::string_view name) {
    std::vector<std::string> candidates;
    for (std::string& directory : searchPathDirectories(std::getenv("PATH"))) {
        if (!directory.empty()) directory += '/';
        directory += name;
        candidates.push_back(std::move(directory));
    }
    return candidates;
}

/// Tries each candidate as execlp does; returns only when none could be started,
/// with the error to report (EACCES if any candidate was denied).
int execFirstCandidate(const std::vector<std::string>& candidates, const char* name,
                       const char* mountPointText) {
    const char* argv[] = {name, "-z", "-u", mountPointText, nullptr};
    bool denied = false;
    int lastError = ENOENT;
    for (const std::string& candidate : candidates) {
        execve(candidate.c_str(), const_cast<char* const*>(argv), environ);
        lastError = errno;
        if (lastError == ENOEXEC) {
            // A script without an interpreter line runs under the shell, as execlp does.
            const char* shellArgv[] = {"/bin/sh", candidate.c_str(), "-z", "-u", mountPointText,
                                       nullptr};
            execve("/bin/sh", const_cast<char* const*>(shellArgv), environ);
            return errno;
        }
        switch (lastError) {
        case EACCES:
            denied = true;
            break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default:
            return lastError;
        }
    }
    return denied ? EACCES : ENOENT;
}

/// The unmount child: "fusermount -z -u", or "fusermount3" when no fusermount is
/// on PATH (many systems install only the latter).
[[noreturn]] void runUnmountCommand(const UnmountPlan& plan, const char* mountPointText) {
    int error = execFirstCandidate(plan.fusermountPaths, "fusermount", mountPointText);
    if (error == ENOENT) {
        error = execFirstCandidate(plan.fusermount3Paths, "fusermount3", mountPointText);
    }
    writeLine({"fusermount error: ", errorText(error)});
    _exit(1);
}

/// How long the unmount command may take. One that hangs (a broken fusermount
/// on PATH, a stuck server) would otherwise hold the exit, with the handled
/// signals blocked, and the lock that the user's other runs wait for.
constexpr int kUnmountPatienceMs = 10'000;

/// Waits for `child` to end, again when interrupted (a killed child ends at
/// once, so waiting for it leaves no zombie); false with errno when it cannot.
bool reap(pid_t child) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {}
    return waited == child;
}

/// Waits for the unmount command for at most kUnmountPatienceMs: 0 when it ended,
/// 1 when it did not and was killed, -1 with errno when the wait failed.
int waitForUnmountCommand(pid_t child) {
    int status = 0;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        while ((polled = poll(&ready, 1, kUnmountPatienceMs)) < 0 && errno == EINTR) {}
        close(pidfd);
        if (polled == 0) {
            kill(child, SIGKILL);
            reap(child);
            return 1;
        }
        return reap(child) ? 0 : -1;
    }
    // Kernels without pidfd_open: look every few milliseconds.
    for (int elapsedMs = 0, stepMs = 1;; elapsedMs += stepMs, stepMs = stepMs < 16 ? stepMs * 2 : 20) {
        const pid_t result = waitpid(child, &status, WNOHANG);
        if (result == child) return 0;
        if (result < 0 && errno != EINTR) return -1;
        if (elapsedMs >= kUnmountPatienceMs) {
            kill(child, SIGKILL);
            reap(child);
            return 1;
        }
        const timespec pause{0, stepMs * 1'000'000L};
        nanosleep(&pause, nullptr);
    }
}

/// True while the image is still attached at the mount point: it lies on another
/// device than its parent. Asks for no fresh attributes, so a server that does
/// not answer cannot hold the question up.
bool stillMounted(const char* mountPoint, const char* parent) {
    struct statx self {};
    if (statx(AT_FDCWD, mountPoint, AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &self) != 0) {
        // Gone, or a dead server's mount (ENOTCONN), which is still attached.
        return errno != ENOENT && errno != ENOTDIR;
    }
    struct statx above {};
    if (statx(AT_FDCWD, parent, AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &above) != 0) return true;
    return self.stx_dev_major != above.stx_dev_major || self.stx_dev_minor != above.stx_dev_minor;
}

/// The mount lock as the cleanup holds it: through the descriptor the mount step
/// holds it with right now, or through one of its own.
struct LockTurn {
    int held = -1;
    int lock = -1;
};

LockTurn takeLockTurn(const MountSession& session) {
    LockTurn turn;
    turn.held = heldMountLock();
    turn.lock = turn.held >= 0                     ? turn.held
                : session.mountLockPath.empty() ? -1
                                                : openMountLock(session.mountLockPath.c_str());
    acquireMountLock(turn.lock);
    return turn;
}

void giveLockTurnBack(const LockTurn& turn) {
    releaseMountLock(turn.lock);
    if (turn.lock >= 0 && turn.lock != turn.held) close(turn.lock);
}

/// Ends a mount made inside the run's own namespace: detaches it, then kills and
/// reaps its server, a child of this process.
void endNamespaceMount(MountSession& session) {
    const pid_t server = session.namespaceServer;
    if (server <= 0) return;
    umount2(session.namespaceMountPoint, MNT_DETACH);
    kill(server, SIGKILL);
    reap(server);
    session.namespaceServer = 0;
}

/// Under the mount lock, for a mount shared with other runs: gives this run's
/// token back unless it is the last one out. False when the mount stays: other
/// runs still use it, or this last one keeps it for RYX_KEEP_MOUNTED seconds
/// (its server ends it then). True when the caller is to unmount it, still
/// holding the token (see endSharedMount).
bool leaveSharedMount(MountSession& session) {
    const int users = session.usersFd;
    if (users < 0) return true;
    // Nobody else takes this lock exclusively without the mount lock: the
    // change from shared to exclusive cannot be overtaken.
    const bool last = flock(users, LOCK_EX | LOCK_NB) == 0;
    if (last && session.keepSeconds <= 0) return true;
    if (last) {
        writeMountRecord(users, session.recordPrefix,
                         monotonicMilliseconds() + session.keepSeconds * 1000);
    }
    session.usersFd = -1;
    close(users);
    session.mounted = false;
    session.mountPointCreated = false;
    return false;
}

/// After the last run out tried to unmount a shared mount: once detached, its
/// record is cleared and removed, so that no server or run takes it for a live
/// mount any more; one that is still there keeps its record, and its server
/// ends it once the lock is given back. Either way the token goes.
void endSharedMount(MountSession& session, bool detached) {
    const int users = session.usersFd;
    if (users < 0) return;
    if (detached) {
        writeMountRecord(users, "- 0 ", 0);
        unlink(session.unmountPlan.usersPath.c_str());
    }
    session.usersFd = -1;
    close(users);
}

}  // namespace

void prepareUnmount() {
    MountSession& session = mountSession();
    session.unmountPlan =
        UnmountPlan{searchCandidates("fusermount"), searchCandidates("fusermount3"),
                    session.mountPoint.parent_path().string(),
                    "the image at " + quotedPath(session.mountPoint.native()) +
                        " is still mounted: left in place",
                    usersFilePath(session.mountPoint.native())};
}

void unmountBundle() {
    MountSession& session = mountSession();
    if (!session.owner.isCurrent()) return;
    endNamespaceMount(session);
    const UnmountPlan& plan = session.unmountPlan;
    // A plan always holds at least one place for each name once it is prepared.
    if (!session.mounted || plan.fusermountPaths.empty()) return;
    const char* mountPointText = session.mountPoint.c_str();
    // No other run may check or mount on this directory between the unmount and
    // its removal. A signal that comes while the mount step still holds the lock
    // takes it through the same descriptor.
    const LockTurn turn = takeLockTurn(session);
    if (!leaveSharedMount(session)) {
        giveLockTurnBack(turn);
        return;
    }

    // Root detaches the image itself; the command is for everyone else, and
    // for a root without the right to unmount (inside a container).
    if (geteuid() != 0 || umount2(mountPointText, MNT_DETACH) != 0) {
        pid_t child = forkChild();
        if (child == 0) runUnmountCommand(plan, mountPointText);
        const int forkError = errno;
        if (child < 0) {
            endSharedMount(session, false);
            giveLockTurnBack(turn);
            writeLine({"fork() error", ": ", errorText(forkError)});
            return;
        }
        const int waited = waitForUnmountCommand(child);
        if (waited < 0) {
            const int error = errno;
            endSharedMount(session, false);
            giveLockTurnBack(turn);
            writeLine({"wait failed:", errorText(error)});
            return;
        }
        if (waited > 0) writeLine({"fusermount did not end within 10 s: it was stopped"});
    }
    // The command's own status does not matter: a refused unmount counts as done,
    // and so does one that hung.
    session.mounted = false;
    const bool left = stillMounted(mountPointText, plan.mountPointParent.c_str());
    endSharedMount(session, !left);

    if (session.mountPointCreated) {
        // An unmount that did not detach leaves the image there: removing the
        // directory would walk into it, and block for ever on a server that
        // does not answer. Detached, the directory is empty again.
        if (left) {
            writeLine({plan.stillMountedLine.c_str()});
            session.mountPointCreated = false;
        } else if (rmdir(mountPointText) == 0 || errno == ENOENT) {
            session.mountPointCreated = false;
        } else {
            writeLine({"failed to remove mount point:", errorText(errno)});
        }
    }
    giveLockTurnBack(turn);
}

void abandonMountPoint() {
    MountSession& session = mountSession();
    if (!session.owner.isCurrent() || session.mounted || !session.mountPointCreated) return;
    // Under the lock: another run of the bundle may be between its check of this
    // directory and its mount on it. One in use or not empty stays.
    const LockTurn turn = takeLockTurn(session);
    rmdir(session.mountPoint.c_str());
    session.mountPointCreated = false;
    giveLockTurnBack(turn);
}

}  // namespace ryx
