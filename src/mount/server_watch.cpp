#include "mount/server_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "mount/mount_lock.h"
#include "mount/shared_mount.h"

namespace ryx {
namespace {

constexpr long kLookEveryNs = 250'000'000;

/// Held while the watch ends the mount: the driver's own end (its session ends
/// as soon as the mount is detached) waits for the mount point's removal.
pthread_mutex_t endingMount = PTHREAD_MUTEX_INITIALIZER;

struct WatchState {
    ServerWatch watch;
    int reportCopy = -1;
    pid_t launcher = 0;
};

/// Once the launcher that started this server has ended, its standard error is
/// no longer held.
void letGoOfTheCaller(WatchState& state) {
    if (state.launcher == 0 || getppid() == state.launcher) return;
    state.launcher = 0;
    if (state.reportCopy < 0) return;
    const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing < 0) return;
    dup3(nothing, state.reportCopy, O_CLOEXEC);
    close(nothing);
}

/// One look under the mount lock; true once the mount has been ended here.
bool endIfUnused(const WatchState& state, int users) {
    const std::optional<MountRecord> record = readMountRecord(users);
    // Another server's record: this one's mount is gone already.
    if (!record || record->server != getpid()) return false;
    if (flock(users, LOCK_EX | LOCK_NB) != 0) return false;
    bool ended = false;
    if (monotonicMilliseconds() >= record->keepUntil) {
        writeMountRecord(users, "- 0 ", 0);
        unlink(state.watch.usersPath.c_str());
        detachLazily(state.watch.mountPoint.c_str());
        rmdir(state.watch.mountPoint.c_str());
        ended = true;
    }
    flock(users, LOCK_UN);
    return ended;
}

void* watchTokens(void* argument) {
    WatchState& state = *static_cast<WatchState*>(argument);
    const int users = openUsersFile(state.watch.usersPath.c_str(), false);
    const int lock = openMountLock(state.watch.lockPath.c_str());
    if (users < 0 || lock < 0) return nullptr;
    for (;;) {
        const timespec pause{0, kLookEveryNs};
        nanosleep(&pause, nullptr);
        letGoOfTheCaller(state);
        pthread_mutex_lock(&endingMount);
        acquireMountLock(lock);
        const bool ended = endIfUnused(state, users);
        releaseMountLock(lock);
        pthread_mutex_unlock(&endingMount);
        if (ended) break;
    }
    close(users);
    close(lock);
    return nullptr;
}

}  // namespace

void waitForServerWatch() { pthread_mutex_lock(&endingMount); }

void startServerWatch(const ServerWatch& watch, int reportCopy) {
    // Written here, while the launcher holds the mount lock for this mount:
    // the record is there even when the launcher is killed before it looks.
    const int users = openUsersFile(watch.usersPath.c_str(), false);
    if (users >= 0) {
        const std::string prefix = watch.identity + " " + std::to_string(getpid()) + " ";
        writeMountRecord(users, prefix.c_str(), 0);
        close(users);
    }
    // Lives as long as the server process.
    auto* state = new WatchState{watch, reportCopy, getppid()};
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // The thread takes no signal: they stay the driver's.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watchTokens, state) == 0) pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace ryx
