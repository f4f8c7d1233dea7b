#include "mount/mount_detach.h"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "mount/mount_probe.h"
#include "system/child_fork.h"
#include "system/child_wait.h"
#include "system/signal_safe_line.h"

namespace ryx {
namespace {

// Everything below may run inside the signal handler: fork, execve, waitpid,
// poll, write and umount2 only.

/// Tries each helper as execvp would; returns only when none could be started,
/// with the error to report (EACCES if any was denied).
int execFirstHelper(const std::vector<std::string>& helpers, const char* mountPoint, bool quiet) {
    bool denied = false;
    for (const std::string& helper : helpers) {
        const char* argv[] = {helper.c_str(), "-z", "-u", quiet ? "-q" : mountPoint,
                              quiet ? mountPoint : nullptr, nullptr};
        execve(helper.c_str(), const_cast<char* const*>(argv), environ);
        const int error = errno;
        if (error == ENOEXEC) {
            // A script without an interpreter line runs under the shell, as execvp does.
            const char* shellArgv[] = {"/bin/sh", helper.c_str(), "-z", "-u",
                                       quiet ? "-q" : mountPoint, quiet ? mountPoint : nullptr,
                                       nullptr};
            execve("/bin/sh", const_cast<char* const*>(shellArgv), environ);
            return errno;
        }
        switch (error) {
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
            return error;
        }
    }
    return denied ? EACCES : ENOENT;
}

/// Waits for the helper for at most kDetachPatienceMs: 0 when it ended, 1 when
/// it did not and was killed, -1 with errno when the wait failed.
int waitForHelper(pid_t child) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        while ((polled = poll(&ready, 1, kDetachPatienceMs)) < 0 && errno == EINTR) {}
        close(pidfd);
        if (polled == 0) {
            kill(child, SIGKILL);
            waitForChild(child);
            return 1;
        }
        return waitForChild(child) ? 0 : -1;
    }
    // Kernels without pidfd_open: look every few milliseconds.
    for (int elapsedMs = 0, stepMs = 1;; elapsedMs += stepMs, stepMs = stepMs < 16 ? stepMs * 2 : 20) {
        int status = 0;
        const pid_t result = waitpid(child, &status, WNOHANG);
        if (result == child) return 0;
        if (result < 0 && errno != EINTR) return -1;
        if (elapsedMs >= kDetachPatienceMs) {
            kill(child, SIGKILL);
            waitForChild(child);
            return 1;
        }
        const timespec pause{0, stepMs * 1'000'000L};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

DetachOutcome detachMount(const char* mountPoint, const char* parent,
                          const std::vector<std::string>& helpers, bool quiet) {
    DetachOutcome outcome;
    if (geteuid() != 0 || umount2(mountPoint, MNT_DETACH) != 0) {
        const pid_t child = forkChild();
        if (child == 0) {
            const int error = execFirstHelper(helpers, mountPoint, quiet);
            if (!quiet) writeLine({"fusermount error: ", errorText(error)});
            _exit(1);
        }
        if (child < 0) {
            outcome.forkError = errno;
            return outcome;
        }
        const int waited = waitForHelper(child);
        if (waited < 0) {
            outcome.waitError = errno;
            return outcome;
        }
        outcome.helperStopped = waited > 0;
    }
    // The helper's own status does not matter: what counts is what is left.
    outcome.gone = !somethingMounted(mountFoundAt(mountPoint, parent));
    return outcome;
}

}  // namespace ryx
