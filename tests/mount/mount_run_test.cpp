// Mounting end to end: mount mode until a signal, run mode at the default mount
// point, and the cleanup on every way out.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "support/bundle_run_fixture.h"
#include "support/process_waits.h"

namespace ryx::test {
namespace {

using MountModeTest = BundleRunFixtureForUsers;

// The signals share one bundle and one directory, so a later round also shows that the launcher
// before it left the directory fit to mount on again.
TEST_P(MountModeTest, HandledSignalsUnmountAndKeepTheUserDirectory) {
    struct Case {
        int signal;
        int status;
    };
    // The expected status is 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is 15
    // and gives 143.
    const Case kCases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGQUIT, 131}};
    const std::string bundle = pack();
    const std::string directory = makeUserDirectory("mnt");
    for (const Case& c : kCases) {
        SCOPED_TRACE(strsignal(c.signal));
        Subprocess launcher(launcherSpec(bundle, {"--mount=" + directory}));
        // The signal may go out only once the mount is up, and the reads below need it too. A
        // failed ASSERT leaves the test, so the remaining signals are not tried.
        ASSERT_TRUE(waitForMount(launcher, directory)) << launcher.currentErr();
        EXPECT_EQ(readAsUser(directory + "/hello.txt"), kHelloText);
        EXPECT_EQ(readAsUser(directory + "/dir/nested.txt"), "nested\n");
        EXPECT_EQ(listAsUser(directory), "dir\nhello.txt\nloader\n");

        launcher.sendSignal(c.signal);
        ProcessResult result = launcher.wait();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        // These three checks belong together: the mount is gone, the directory still exists, and
        // it is empty because the files seen earlier came from the mount.
        EXPECT_FALSE(isMountPoint(directory));
        EXPECT_TRUE(exists(directory));
        EXPECT_EQ(listAsUser(directory), "");
        EXPECT_TRUE(waitForProcessesUnder(temp("")).empty());
    }
}

TEST_P(MountModeTest, MountsAtTheRequestedPathAsGiven) {
    // The path is used as given, relative to the working directory, not resolved.
    const std::string bundle = pack();
    // The launcher is given the bare name while the helper gets the full path, so both must lead
    // to the same directory. This also covers the option with its value as a separate argument.
    const std::string directory = makeUserDirectory("relative");
    ProcessResult result = mountUntilInterrupted(bundle, {"--mount", "relative"}, directory);
    EXPECT_EQ(result.err, "");
}

using DefaultMountPointTest = BundleRunFixtureForUsers;

TEST_P(DefaultMountPointTest, RunModeMountsBrowsesAndRemovesTheMountPoint) {
    ProcessResult result = runLauncher(pack(), {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string(kHelloText) + "approot=" + defaultMountPoint() +
                              "/layers/org.example.app/binary/files\n");
    // Just the last level of the mount point goes away; its parent directory stays.
    EXPECT_FALSE(exists(defaultMountPoint()));
    EXPECT_TRUE(exists(runtimeDirectory() + "/tarnwick/RYX"));
}

TEST_P(DefaultMountPointTest, NotRunnableBundleIsStillMountedAndCleanedUp) {
    ProcessResult result = runLauncher(pack(PackOptions::notRunnable()), {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "This RYX is not support for running\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(exists(defaultMountPoint()));
}

TEST_P(DefaultMountPointTest, SignalWhileTheLoaderRunsUnmountsAndRemovesInTheHandler) {
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    Subprocess launcher(launcherSpec(pack(), {}, {{"RYX_TEST_PIDFILE", pidFile}}));
    const std::string loaderPid = waitForLine(pidFile, &launcher);
    // std::stoi below throws on an empty string, so the test stops here if no pid arrived.
    ASSERT_FALSE(loaderPid.empty()) << launcher.currentErr();
    EXPECT_TRUE(isMountPoint(defaultMountPoint()));

    launcher.sendSignal(SIGTERM);
    ProcessResult result = launcher.wait();
    // The loader is not waited for; it keeps running after the lazy unmount.
    EXPECT_EQ(kill(std::stoi(loaderPid), 0), 0);
    // Signal 0 above delivers nothing and just reports whether the process exists. The test then
    // has to end the loader itself, or it would outlive the test.
    kill(std::stoi(loaderPid), SIGKILL);
    EXPECT_EQ(result.status, 143);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(isMountPoint(defaultMountPoint()));
    EXPECT_FALSE(exists(defaultMountPoint()));
}

TEST_P(DefaultMountPointTest, EmptyMountPointOfAnEarlierRunIsReused) {
    makeUserDirectory("runtime/tarnwick");
    makeUserDirectory("runtime/tarnwick/RYX");
    makeUserDirectory("runtime/tarnwick/RYX/" + uuid());
    ProcessResult result = runLauncher(pack(), {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Comparing the start is enough here. Output shorter than the greeting makes substr return
    // less, which fails the comparison instead of throwing.
    EXPECT_EQ(result.out.substr(0, std::string(kHelloText).size()), kHelloText);
    EXPECT_FALSE(exists(defaultMountPoint()));
}

// Both suite names are aliases of one fixture, but googletest registers parameterised tests by the
// name given to the macro, so each name needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Users, MountModeTest, ::testing::Values(User::Root, User::Nobody),
                         userName);
INSTANTIATE_TEST_SUITE_P(Users, DefaultMountPointTest,
                         ::testing::Values(User::Root, User::Nobody), userName);

}  // namespace
}  // namespace ryx::test
