#include "launcher/process_lifetime.h"

#include <unistd.h>

#include <cstdlib>

#include "mount/private_run.h"
#include "mount/unmount_bundle.h"

namespace ryx {
namespace {

sigset_t handledSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kHandledSignals) sigaddset(&set, signal);
    return set;
}

void cleanupAtExit() {
    // Stays blocked: nothing after this point should be interrupted by our handler.
    const sigset_t handled = handledSignalSet();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    unmountBundle();
    removePrivateRun();
}

}  // namespace

void installSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    action.sa_mask = handledSignalSet();
    action.sa_flags = 0;
    for (int signal : kHandledSignals) sigaction(signal, &action, nullptr);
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
