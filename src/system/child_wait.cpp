/*
 * Waits for a child and turns its wait status into one shell-style number: an end by SIGKILL,
 * signal 9, gives 128 + 9 = 137.
 */
#include "system/child_wait.h"

#include <sys/wait.h>

#include <cerrno>

namespace ryx {

std::optional<int> waitForChild(pid_t pid) {
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    if (waited < 0) return std::nullopt;
    return status;
}

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

}  // namespace ryx
