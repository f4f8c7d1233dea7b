#pragma once

#include <csignal>

namespace ryx {

/// The termination signals the launcher intercepts, in the order their handlers are
/// installed.
inline constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGABRT};

/// The other signals whose default action ends the process and that can come
/// from outside it (another process, a timer, a resource limit). They get the
/// same handler, so they too leave nothing mounted; so do the real-time signals.
/// Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP) are left alone: after
/// one the process's memory cannot be trusted to clean up with.
inline constexpr int kOtherTerminatingSignals[] = {SIGALRM, SIGUSR1, SIGUSR2,   SIGIO, SIGPROF,
                                                   SIGVTALRM, SIGSTKFLT, SIGPWR, SIGXCPU};

/// Signals the launcher ignores: a write into a closed pipe (SIGPIPE) or past the
/// file-size limit (SIGXFSZ) then fails with its error and is reported as such.
inline constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

/// The handled signals, the other terminating ones and the real-time signals.
sigset_t terminatingSignalSet();

/// Gives each handled signal, then each other terminating and real-time signal,
/// the handler onFatalSignal, with all of them blocked while it runs and no
/// flags; ignores the kIgnoredSignals. Results are not checked: a signal whose
/// disposition cannot be set keeps the one it had.
void installSignalHandlers();

/// Handler of the terminating signals: unmounts the bundle and removes a run's
/// private directory, then ends the process at once with 128 + `signal` (no
/// exit-time functions, no stream flush).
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
