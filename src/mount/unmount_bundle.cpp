#include "mount/unmount_bundle.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "mount/fusermount_search.h"
#include "mount/mount_detach.h"
#include "mount/mount_lock.h"
#include "mount/mount_session.h"
#include "mount/shared_mount.h"
#include "mount/unmount_plan.h"
#include "system/child_wait.h"
#include "system/quoted_path.h"
#include "system/signal_safe_line.h"

namespace ryx {
namespace {

// Everything below may run inside the signal handler: it reads the session and its
// prepared plan, and uses only umount2, fork, execve, waitpid, poll, flock, write,
// sigprocmask and rmdir.

/// The mount lock as the cleanup holds it: through the descriptor the mount step
/// holds it (or waits for it) with right now, or through one of its own.
struct LockTurn {
    int held = -1;
    int lock = -1;
    bool taken = false;
};

/// A cleanup that interrupts the mount step's own wait for the lock tries it
/// once and does not wait: a holder that does not let go must not keep the run
/// from ending. Otherwise it waits as a run waits, within the same bound.
LockTurn takeLockTurn(const MountSession& session) {
    LockTurn turn;
    turn.held = session.heldLock;
    if (turn.held >= 0) {
        turn.lock = turn.held;
        turn.taken = acquireMountLock(turn.lock, 0);
        return turn;
    }
    turn.lock = session.mountLockPath.empty() ? -1 : openMountLock(session.mountLockPath.c_str());
    turn.taken = acquireMountLock(turn.lock, kMountLockPatienceMs);
    return turn;
}

void giveLockTurnBack(const LockTurn& turn) {
    // The mount step gives back what it holds itself.
    if (turn.lock == turn.held) return;
    if (turn.taken) releaseMountLock(turn.lock);
    if (turn.lock >= 0) close(turn.lock);
}

/// Ends a mount made inside the run's own namespace: detaches it, then kills and
/// reaps its server, a child of this process.
void endNamespaceMount(MountSession& session) {
    const pid_t server = session.namespaceServer;
    if (server <= 0) return;
    umount2(session.namespaceMountPoint, MNT_DETACH);
    kill(server, SIGKILL);
    waitForChild(server);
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
        MountRecord kept = session.record;
        kept.keepUntil = monotonicMilliseconds() + session.keepSeconds * 1000;
        // Not kept when the record cannot be written: the server would not know
        // for how long.
        if (writeMountRecord(users, kept) != 0) return true;
    }
    session.usersFd = -1;
    close(users);
    session.mounted = false;
    session.mountPointToRemove = false;
    return false;
}

/// After the last run out tried to unmount a shared mount: once detached, its
/// record is ended and removed, so that no server or run takes it for a live
/// mount any more; one that is still there keeps its record, and its server
/// ends it once the lock is given back. Either way the token goes.
void endSharedMount(MountSession& session, bool detached) {
    const int users = session.usersFd;
    if (users < 0) return;
    if (detached) {
        writeEndedRecord(users);
        removeUsersFile(session.unmountPlan.usersPath.c_str(), users);
    }
    session.usersFd = -1;
    close(users);
}

}  // namespace

void prepareUnmount() {
    MountSession& session = mountSession();
    session.unmountPlan =
        UnmountPlan{unmountHelpers(false), session.mountPoint.parent_path().string(),
                    "the image at " + quotedPath(session.mountPoint.native()) +
                        " is still mounted: left in place",
                    usersFilePath(session.mountPoint.native())};
}

void unmountBundle() {
    MountSession& session = mountSession();
    if (!session.owner.isCurrent()) return;
    endNamespaceMount(session);
    const UnmountPlan& plan = session.unmountPlan;
    // A plan always holds at least one helper once it is prepared.
    if (!session.mounted || plan.helpers.empty()) return;
    const char* mountPointText = session.mountPoint.c_str();
    // No other run may check or mount on this directory between the unmount and
    // its removal. A signal that comes while the mount step still holds the lock
    // takes it through the same descriptor.
    const LockTurn turn = takeLockTurn(session);
    if (!leaveSharedMount(session)) {
        giveLockTurnBack(turn);
        return;
    }

    const DetachOutcome outcome =
        detachMount(mountPointText, plan.mountPointParent.c_str(), plan.helpers, false);
    if (outcome.forkError != 0 || outcome.waitError != 0) {
        endSharedMount(session, false);
        giveLockTurnBack(turn);
        if (outcome.forkError != 0) {
            writeLine({"fork() error", ": ", errorText(outcome.forkError)});
        } else {
            writeLine({"wait failed:", errorText(outcome.waitError)});
        }
        return;
    }
    if (outcome.helperStopped) writeLine({"fusermount did not end within 10 s: it was stopped"});
    // A refused unmount counts as done, and so does one that hung.
    session.mounted = false;
    endSharedMount(session, outcome.gone);

    if (session.mountPointToRemove) {
        // An unmount that did not detach leaves the image there: removing the
        // directory would walk into it, and block for ever on a server that
        // does not answer. Detached, the directory is empty again.
        if (!outcome.gone) {
            writeLine({plan.stillMountedLine.c_str()});
            session.mountPointToRemove = false;
        } else if (rmdir(mountPointText) == 0 || errno == ENOENT) {
            session.mountPointToRemove = false;
        } else {
            writeLine({"failed to remove mount point:", errorText(errno)});
        }
    }
    giveLockTurnBack(turn);
}

void abandonMountPoint() {
    MountSession& session = mountSession();
    if (!session.owner.isCurrent() || session.mounted) return;
    const int users = session.usersFd;
    if (users >= 0 && session.usersFileMade) {
        // Made for a mount that never came: it names nothing.
        removeUsersFile(session.unmountPlan.usersPath.c_str(), users);
        session.usersFd = -1;
        session.usersFileMade = 0;
        close(users);
    }
    if (!session.mountPointToRemove) return;
    // Under the lock: another run of the bundle may be between its check of this
    // directory and its mount on it. One in use or not empty stays, and so does
    // the directory when the lock is not had: whoever holds it uses it.
    const LockTurn turn = takeLockTurn(session);
    if (turn.taken) rmdir(session.mountPoint.c_str());
    session.mountPointToRemove = false;
    giveLockTurnBack(turn);
}

}  // namespace ryx
