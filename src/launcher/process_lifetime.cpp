#include "launcher/process_lifetime.h"

#include <unistd.h>

#include <cstdlib>

#include "mount/unmount_bundle.h"
#include "run/private_run.h"

namespace ryx {
namespace {

/// Calls `visit` for the handled signals, the other terminating ones and the
/// real-time signals open to programs (the C library keeps a few below SIGRTMIN).
template <typename Visit>
void forEachTerminatingSignal(Visit visit) {
    for (int signal : kHandledSignals) visit(signal);
    for (int signal : kOtherTerminatingSignals) visit(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) visit(signal);
}

void cleanupAtExit() {
    // Stays blocked: nothing after this point should be interrupted by our handler.
    const sigset_t handled = terminatingSignalSet();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    unmountBundle();
    removePrivateRun();
}

}  // namespace

sigset_t terminatingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    forEachTerminatingSignal([&set](int signal) { sigaddset(&set, signal); });
    return set;
}

void installSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    action.sa_mask = terminatingSignalSet();
    action.sa_flags = 0;
    forEachTerminatingSignal([&action](int signal) { sigaction(signal, &action, nullptr); });

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : kIgnoredSignals) sigaction(signal, &ignore, nullptr);
}

void onFatalSignal(int signal) {
    unmountBundle();
    removePrivateRun();
    _exit(128 + signal);
}

void onTerminate() {
    unmountBundle();
    removePrivateRun();
    std::abort();
}

bool registerExitCleanup() { return std::atexit(cleanupAtExit) == 0; }

void waitForSignals() {
    for (;;) pause();
}

}  // namespace ryx
