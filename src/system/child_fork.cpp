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

/// Blocks every signal; the mask as it was goes to `previous`.
void blockEverySignal(sigset_t& previous) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
}

/// In the parent after the child was made: the mask back, errno kept.
void restoreSignals(const sigset_t& previous) {
    const int error = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
}

/// In the new child: no launcher handler left, then no signal held back.
void takeDefaultSignals() {
    resetDispositions();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

pid_t forkChild() {
    sigset_t previous;
    blockEverySignal(previous);
    const pid_t child = fork();
    if (child == 0) {
        takeDefaultSignals();
        return 0;
    }
    restoreSignals(previous);
    return child;
}

pid_t spawnForCaller(const char* path, char* const argv[], char* const envp[],
                     const char* failurePrefix) {
    sigset_t previous;
    blockEverySignal(previous);
    // The child shares this process's memory until it execs or ends, and this
    // thread waits meanwhile: it only makes system calls on what is prepared.
    const pid_t child = vfork();
    if (child == 0) {
        takeDefaultSignals();
        closeFilledStandardStreams();
        execve(path, argv, envp);
        const int error = errno;
        writeLine({failurePrefix, errorText(error)});
        _exit(error);
    }
    restoreSignals(previous);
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
