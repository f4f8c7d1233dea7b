// Soak and concurrency against real FUSE: many runs one after another and at
// once, mount sessions ended by ctrl+c in a loop, and the descriptors the
// launcher holds while its loader runs. After each scenario nothing may be left:
// no mount, no image server, no mount point directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "soak_fixture.h"

namespace ryx::test {
namespace {

constexpr int kSequentialRuns = 200;
constexpr int kConcurrentRuns = 20;
constexpr int kMountSessions = 30;

/// Marks every descriptor of the test process above the standard three
/// close-on-exec, so that what the test itself inherited does not reach the
/// launcher and pass for its own.
void keepOwnDescriptorsFromChildren() {
    DIR* listing = opendir("/proc/self/fd");
    ASSERT_NE(listing, nullptr);
    const int listingFd = dirfd(listing);
    while (dirent* entry = readdir(listing)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == listingFd) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(listing);
}

using SequentialSoakTest = SoakFixtureForUsers;

TEST_P(SequentialSoakTest, RunsOneAfterAnotherEachCleanUpAfterThemselves) {
    const std::string bundle = packSoak();
    for (int run = 0; run < kSequentialRuns && !HasFailure(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Loader statuses vary so that a run cannot pass on an earlier run's result.
        const int status = run % 5;
        ProcessResult result = runLauncher(bundle, {"--", "status", std::to_string(status)});
        EXPECT_EQ(result.status, status) << result.err;
        EXPECT_EQ(result.out, kHelloText);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(isMountPoint(defaultMountPoint()));
        EXPECT_FALSE(exists(defaultMountPoint()));
    }
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, SequentialSoakTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

using ConcurrentSoakTest = SoakFixture;

TEST_F(ConcurrentSoakTest, DifferentBundlesAtOnceAllRunAndCleanUp) {
    std::vector<std::string> bundles;
    for (int i = 0; i < kConcurrentRuns; ++i) bundles.push_back(packSoak(randomUuidText()));
    std::vector<std::unique_ptr<Subprocess>> runs;
    for (int i = 0; i < kConcurrentRuns; ++i) {
        runs.push_back(std::make_unique<Subprocess>(
            launcherSpec(bundles[i], {"--", "status", std::to_string(i)})));
    }
    for (int i = 0; i < kConcurrentRuns; ++i) {
        SCOPED_TRACE("bundle " + std::to_string(i));
        ProcessResult result = runs[i]->wait();
        EXPECT_EQ(result.status, i) << result.err;
        EXPECT_EQ(result.out, kHelloText);
        EXPECT_EQ(result.err, "");
    }
    expectNothingLeft();
}

TEST_F(ConcurrentSoakTest, OneBundleAtOnceAllRunAndLeaveNothingBehind) {
    // All runs want the same default mount point: the first mounts the image
    // there and the others join it; the last one out unmounts it.
    const std::string bundle = packSoak();
    std::vector<std::unique_ptr<Subprocess>> runs;
    for (int i = 0; i < kConcurrentRuns; ++i) {
        runs.push_back(std::make_unique<Subprocess>(launcherSpec(bundle, {})));
    }
    for (int i = 0; i < kConcurrentRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ProcessResult result = runs[i]->wait();
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, kHelloText);
        EXPECT_EQ(result.err, "");
    }
    expectNothingLeft();
}

using MountSessionSoakTest = SoakFixtureForUsers;

TEST_P(MountSessionSoakTest, SessionsEndedByCtrlCInALoop) {
    const std::string bundle = packSoak();
    const std::string directory = makeUserDirectory("mnt");
    for (int session = 0; session < kMountSessions && !HasFailure(); ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        Subprocess launcher(launcherSpec(bundle, {"--mount=" + directory}));
        ASSERT_TRUE(waitForMount(launcher, directory)) << launcher.currentErr();
        EXPECT_EQ(readAsUser(directory + "/hello.txt"), kHelloText);
        launcher.sendSignal(SIGINT);
        ProcessResult result = launcher.wait();
        EXPECT_EQ(result.status, 130);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(isMountPoint(directory));
    }
    EXPECT_EQ(listAsUser(directory), "");
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, MountSessionSoakTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

using DescriptorTest = SoakFixtureForUsers;

TEST_P(DescriptorTest, LauncherHoldsOnlyTheStandardStreamsAndItsOwnFileWhileTheLoaderRuns) {
    // The loader lists the descriptors of its parent, the launcher; the test
    // gives the launcher /dev/null and two anonymous files as its streams.
    keepOwnDescriptorsFromChildren();
    const std::string bundle = packSoak();
    ProcessResult result = runLauncher(bundle, {"--", "fds"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Besides, the run's token for the shared mount, at whatever number it got.
    const std::string token = std::string(" ").append(defaultMountPoint()).append(".users\n");
    const std::string expected = "0 /dev/null\n"
                                 "1 /memfd:child-stdout (deleted)\n"
                                 "2 /memfd:child-stderr (deleted)\n"
                                 "3 " + std::filesystem::canonical(bundle).string() + "\n";
    ASSERT_GT(result.out.size(), expected.size() + token.size()) << result.out;
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    EXPECT_EQ(result.out.substr(result.out.size() - token.size()), token);
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 5);
    EXPECT_EQ(result.err, "");
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, DescriptorTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

}  // namespace
}  // namespace ryx::test
