#include "mount/server_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mount/fusermount_search.h"
#include "mount/mount_detach.h"
#include "mount/mount_lock.h"
#include "mount/mount_probe.h"
#include "mount/shared_mount.h"

namespace ryx {
namespace {

constexpr long kLookEveryNs = 250'000'000;
/// How long one look waits for the mount lock before it tries again later.
constexpr int kLookLockPatienceMs = 100;

/// Held while the watch ends the mount: the driver's own end (its session ends
/// as soon as the mount is detached) waits for the mount point's removal.
pthread_mutex_t endingMount = PTHREAD_MUTEX_INITIALIZER;

struct WatchState {
    ServerWatch watch;
    std::string parent;                ///< of the mount point
    std::vector<std::string> helpers;  ///< for the detach
    int reportCopy = -1;
    pid_t launcher = 0;
    int users = -1;
    int lock = -1;
    bool ended = false;  ///< the mount has been ended here
};

/// Lives as long as the server process; null without a watch.
WatchState* watchState = nullptr;

/// Once the launcher that started this server has ended, no stream of its
/// caller is held any more.
void letGoOfTheCaller(WatchState& state) {
    if (state.launcher == 0 || getppid() == state.launcher) return;
    state.launcher = 0;
    const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing < 0) return;
    if (state.reportCopy >= 0) dup3(nothing, state.reportCopy, O_CLOEXEC);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    close(nothing);
}

/// What the server finds of its own mount.
SharedMountFound lookAtOwnMount(const WatchState& state) {
    SharedMountFound found;
    found.mount = mountFoundAt(state.watch.mountPoint.c_str(), state.parent.c_str());
    MountRecord record;
    found.record = readMountRecord(state.users, record);
    // A users file made afresh at the path belongs to a later mount there.
    struct stat named {};
    struct stat own {};
    if (lstat(state.watch.usersPath.c_str(), &named) != 0 || fstat(state.users, &own) != 0 ||
        named.st_ino != own.st_ino || named.st_dev != own.st_dev) {
        found.record = RecordFound::Ended;
    }
    // A record of a mount not yet served is this server's: the launcher wrote
    // it for the mount this server made.
    found.recordOurs = found.record == RecordFound::Valid && state.watch.identity == record.identity &&
                       (record.server == getpid() || record.server == 0);
    found.tokensHeld = flock(state.users, LOCK_EX | LOCK_NB) != 0;
    if (!found.tokensHeld) flock(state.users, LOCK_UN);
    found.serverAlive = true;
    found.keptTimeOver = monotonicMilliseconds() >= record.keepUntil;
    return found;
}

/// Under the mount lock: ends the mount when the decision says so. True once
/// it is gone and its record with it.
bool endIfUnused(WatchState& state) {
    const SharedMountFound found = lookAtOwnMount(state);
    if (decideSharedMount(Looker::Server, found) != SharedMove::End) return false;
    if (somethingMounted(found.mount) &&
        !detachMount(state.watch.mountPoint.c_str(), state.parent.c_str(), state.helpers, true).gone) {
        // Still there: the record stays, and the next look tries again.
        return false;
    }
    writeEndedRecord(state.users);
    removeUsersFile(state.watch.usersPath.c_str(), state.users);
    rmdir(state.watch.mountPoint.c_str());
    state.ended = true;
    return true;
}

void* watchTokens(void* argument) {
    WatchState& state = *static_cast<WatchState*>(argument);
    for (;;) {
        const timespec pause{0, kLookEveryNs};
        nanosleep(&pause, nullptr);
        letGoOfTheCaller(state);
        pthread_mutex_lock(&endingMount);
        bool ended = false;
        if (acquireMountLock(state.lock, kLookLockPatienceMs)) {
            ended = endIfUnused(state);
            releaseMountLock(state.lock);
        }
        pthread_mutex_unlock(&endingMount);
        if (ended) break;
    }
    return nullptr;
}

}  // namespace

void finishServerWatch() {
    pthread_mutex_lock(&endingMount);
    WatchState* state = watchState;
    if (state == nullptr || state->ended) return;
    if (acquireMountLock(state->lock, kMountLockPatienceMs)) {
        endIfUnused(*state);
        releaseMountLock(state->lock);
    }
}

void startServerWatch(const ServerWatch& watch, int reportCopy) {
    const int users = watch.lifeFd;
    const int lock = openMountLock(watch.lockPath.c_str());
    if (users < 0 || lock < 0) {
        if (users >= 0) close(users);
        if (lock >= 0) close(lock);
        return;
    }
    // Written here, while the launcher holds the mount lock for this mount: the
    // record is there even when the launcher is killed before it looks. A
    // record that cannot be written keeps the launcher's, which names no
    // server; it is this server's all the same.
    MountRecord record;
    if (makeMountRecord(watch.identity, getpid(), 0, record)) writeMountRecord(users, record);
    const std::string parent = std::filesystem::path(watch.mountPoint).parent_path().string();
    watchState = new WatchState{watch, parent, unmountHelpers(true), reportCopy, getppid(), users, lock};
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // The thread takes no signal: they stay the driver's.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watchTokens, watchState) == 0) pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace ryx
