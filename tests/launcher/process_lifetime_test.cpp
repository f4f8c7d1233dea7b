#include "launcher/process_lifetime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

namespace ryx {
namespace {

using testing::Eq;
using testing::ExitedWithCode;

/// Puts back the dispositions of every signal when a test has changed them in
/// the test process itself.
class SavedDispositions {
public:
    SavedDispositions() {
        for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, nullptr, &saved[signal]);
    }
    ~SavedDispositions() {
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &saved[signal], nullptr);
        }
    }
    SavedDispositions(const SavedDispositions&) = delete;
    SavedDispositions& operator=(const SavedDispositions&) = delete;

private:
    struct sigaction saved[NSIG] = {};
};

TEST(ProcessLifetime, HandlersBlockEveryHandledSignalAndUseNoFlags) {
    SavedDispositions saved;
    installSignalHandlers();
    for (int signal : kHandledSignals) {
        SCOPED_TRACE(strsignal(signal));
        struct sigaction action = {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, &onFatalSignal);
        // The C library adds a restorer flag of its own, so only ours are checked.
        EXPECT_EQ(action.sa_flags & (SA_RESTART | SA_RESETHAND | SA_NODEFER | SA_SIGINFO | SA_ONSTACK), 0);
        for (int blocked : kHandledSignals) EXPECT_TRUE(sigismember(&action.sa_mask, blocked)) << blocked;
        EXPECT_FALSE(sigismember(&action.sa_mask, SIGCHLD));
    }
}

TEST(ProcessLifetime, EveryOtherTerminatingSignalIsHandledAndPipeAndFileSizeAreIgnored) {
    SavedDispositions saved;
    installSignalHandlers();
    std::vector<int> handled(std::begin(kOtherTerminatingSignals), std::end(kOtherTerminatingSignals));
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) handled.push_back(signal);
    const sigset_t all = terminatingSignalSet();
    for (int signal : handled) {
        SCOPED_TRACE(strsignal(signal));
        struct sigaction action = {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, &onFatalSignal);
        EXPECT_TRUE(sigismember(&action.sa_mask, SIGTERM));
        EXPECT_TRUE(sigismember(&all, signal));
    }
    for (int signal : {SIGPIPE, SIGXFSZ}) {
        struct sigaction action = {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_IGN) << strsignal(signal);
    }
    // Faults keep their default action.
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) EXPECT_FALSE(sigismember(&all, signal));
}

struct SignalCase {
    int signal;
    int status;
};

const SignalCase kSignalCases[] = {
    {SIGTERM, 143}, {SIGINT, 130}, {SIGQUIT, 131}, {SIGHUP, 129}, {SIGABRT, 134},
};

TEST(ProcessLifetimeDeathTest, HandledSignalEndsAtOnceWith128PlusItsNumber) {
    for (const SignalCase& expected : kSignalCases) {
        SCOPED_TRACE(strsignal(expected.signal));
        // Standard output goes to the captured stderr: buffered text must be dropped,
        // since the handler ends the process without flushing.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                installSignalHandlers();
                std::printf("buffered, never flushed\n");
                raise(expected.signal);
                std::_Exit(100);
            },
            ExitedWithCode(expected.status), Eq(""));
    }
}

TEST(ProcessLifetimeDeathTest, TerminateHandlerEndsThroughTheAbortSignal) {
    // The library's own handler would describe the termination on stderr and die
    // by SIGABRT; ours cleans up, aborts, and the SIGABRT handler exits with 134.
    EXPECT_EXIT(
        {
            installSignalHandlers();
            std::set_terminate(onTerminate);
            std::terminate();
        },
        ExitedWithCode(134), Eq(""));
}

void raiseTerminationSignal() { raise(SIGTERM); }

TEST(ProcessLifetimeDeathTest, ExitCleanupHoldsBackLaterSignals) {
    // Exit-time functions run in reverse order: the cleanup first, then this one,
    // whose SIGTERM must stay pending instead of starting a second cleanup.
    EXPECT_EXIT(
        {
            installSignalHandlers();
            std::atexit(raiseTerminationSignal);
            if (!registerExitCleanup()) std::_Exit(101);
            std::exit(7);
        },
        ExitedWithCode(7), Eq(""));
}

}  // namespace
}  // namespace ryx
