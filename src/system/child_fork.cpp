#include "system/child_fork.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "system/signal_safe_line.h"
#include "system/standard_streams.h"


namespace ryx {
namespace {

void resetDispositions() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        // The numbers between the classic signals and SIGRTMIN belong to the C
        // library's threads; they are left as they are.
        if (signal > SIGSYS && signal < SIGRTMIN) continue;
        sigaction(signal, &defaults, nullptr);
    }
}

}  // namespace

pid_t forkChild() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    const pid_t child = fork();
    if (child == 0) {
        resetDispositions();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        return 0;
    }
    const int forkError = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = forkError;
    return child;
}

pid_t spawnForCaller(const char* path, char* const argv[], char* const envp[],
                     const char* failurePrefix) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    // The child shares this process's memory until it execs or ends, and this
    // thread waits meanwhile: it only makes system calls on what is prepared.
    const pid_t child = vfork();
    if (child == 0) {
        resetDispositions();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        closeFilledStandardStreams();
        execve(path, argv, envp);
        const int error = errno;
        writeLine({failurePrefix, errorText(error)});
        _exit(error);
    }
    const int spawnError = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = spawnError;
    return child;
}

HeldSignals::HeldSignals() {
    sigset_t held;
    sigfillset(&held);
    for (int jobControl : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD}) sigdelset(&held, jobControl);
    sigprocmask(SIG_BLOCK, &held, &previous_);
}

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace ryx
