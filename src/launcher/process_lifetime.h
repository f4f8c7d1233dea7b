#pragma once

#include <csignal>

namespace ryx {

/// The termination signals the launcher intercepts, in the order their handlers are
/// installed.
inline constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGABRT};

/// Gives each handled signal the handler onFatalSignal, with all handled signals
/// blocked while it runs and no flags. Results are not checked: a signal whose
/// disposition cannot be set keeps the one it had.
void installSignalHandlers();

/// Handler of the handled signals: unmounts the bundle and removes a run's private
/// directory, then ends the process at once with 128 + `signal` (no exit-time functions, no stream flush).
[[noreturn]] void onFatalSignal(int signal);

/// Terminate handler: unmounts the bundle and removes a run's private directory,
/// then aborts (so onFatalSignal ends the process with 134).
[[noreturn]] void onTerminate();

/// Registers the exit-time cleanup with atexit. The cleanup first blocks the
/// handled signals for the rest of the process, so that a signal arriving during
/// the unmount cannot start a second, nested one, and then unmounts the bundle.
/// False when atexit refuses the registration.
bool registerExitCleanup();

/// Sleeps until a handled signal ends the process; never returns.
[[noreturn]] void waitForSignals();

}  // namespace ryx
