// Runs of one bundle by one user share its mount: a run joins the live mount of
// the same image, the last run out ends it, RYX_KEEP_MOUNTED keeps it for the
// next start, a bundle with the same uuid but another image never joins, and
// runs killed outright leave their mount to its server, which ends it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "soak_fixture.h"
#include "support/fuse_support.h"

namespace ryx::test {
namespace {

using namespace std::chrono_literals;

using SharedMountTest = SoakFixtureForUsers;

TEST_P(SharedMountTest, RunOfTheSameBundleJoinsTheMountAndTheLastRunOutEndsIt) {
    const std::string bundle = packSoak();
    const std::string pids = makeUserDirectory("pids");
    Subprocess first(launcherSpec(bundle, {"--", "wait", pids + "/first"}));
    const std::string firstLoader = waitForLine(pids + "/first", &first);
    ASSERT_FALSE(firstLoader.empty()) << first.currentErr();
    const std::vector<pid_t> servers = imageServers(bundle, first.pid());
    ASSERT_EQ(servers.size(), 1u);

    // A run that ends while the first goes on leaves the mount to it.
    ProcessResult passing = runLauncher(bundle, {"--", "status", "4"});
    EXPECT_EQ(passing.status, 4);
    EXPECT_EQ(passing.out, kHelloText);
    EXPECT_EQ(passing.err, "");
    EXPECT_EQ(mountCount(defaultMountPoint()), 1u);
    EXPECT_EQ(imageServers(bundle, first.pid()), servers);

    // The first run, which mounted, ends before a run that joined it.
    Subprocess second(launcherSpec(bundle, {"--", "wait", pids + "/second"}));
    const std::string secondLoader = waitForLine(pids + "/second", &second);
    ASSERT_FALSE(secondLoader.empty()) << second.currentErr();
    ASSERT_EQ(kill(std::stoi(firstLoader), SIGUSR1), 0);
    ProcessResult firstResult = first.wait();
    EXPECT_EQ(firstResult.status, 0);
    EXPECT_EQ(firstResult.out, kHelloText);
    EXPECT_EQ(firstResult.err, "");
    EXPECT_EQ(mountCount(defaultMountPoint()), 1u);

    // The last one out: nothing is left once it has returned.
    ASSERT_EQ(kill(std::stoi(secondLoader), SIGUSR1), 0);
    ProcessResult secondResult = second.wait();
    EXPECT_EQ(secondResult.status, 0);
    EXPECT_EQ(secondResult.out, kHelloText);
    EXPECT_EQ(secondResult.err, "");
    EXPECT_FALSE(exists(defaultMountPoint()));
    expectNothingLeft();
}

TEST_P(SharedMountTest, OtherImageWithTheSameUuidNeverJoins) {
    const std::string bundle = packSoak();
    const std::string other = packSoak(uuid(), {{"hello.txt", TreeEntry::file("another\n")}});
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    Subprocess first(launcherSpec(bundle, {"--", "wait", pidFile}));
    const std::string loader = waitForLine(pidFile, &first);
    ASSERT_FALSE(loader.empty()) << first.currentErr();

    // Its own image, in a directory of its own beside the first run's.
    ProcessResult second = runLauncher(other, {"--", "status", "4"});
    EXPECT_EQ(second.status, 4);
    EXPECT_EQ(second.out, "another\n");
    EXPECT_EQ(second.err, "");

    ASSERT_EQ(kill(std::stoi(loader), SIGUSR1), 0);
    ProcessResult finished = first.wait();
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.out, kHelloText);
    expectNothingLeft();
}

TEST_P(SharedMountTest, MountBesideTheDefaultOneIsEndedByItsServerWhenItsRunIsKilled) {
    const std::string bundle = packSoak();
    const std::string other = packSoak(uuid(), {{"hello.txt", TreeEntry::file("another\n")}});
    const std::string pids = makeUserDirectory("pids");
    Subprocess first(launcherSpec(bundle, {"--", "wait", pids + "/first"}));
    const std::string firstLoader = waitForLine(pids + "/first", &first);
    ASSERT_FALSE(firstLoader.empty()) << first.currentErr();
    Subprocess second(launcherSpec(other, {"--", "wait", pids + "/second"}));
    const std::string secondLoader = waitForLine(pids + "/second", &second);
    ASSERT_FALSE(secondLoader.empty()) << second.currentErr();
    std::string beside;
    for (const MountEntry& entry : readMountTable()) {
        if (entry.target.rfind(defaultMountPoint() + ".", 0) == 0) beside = entry.target;
    }
    ASSERT_FALSE(beside.empty());

    second.sendSignal(SIGKILL);
    EXPECT_EQ(second.wait().signal, SIGKILL);
    EXPECT_TRUE(waitForMountEnd(beside));
    // The first run's mount is not touched.
    EXPECT_EQ(mountCount(defaultMountPoint()), 1u);

    kill(std::stoi(secondLoader), SIGKILL);
    ASSERT_EQ(kill(std::stoi(firstLoader), SIGUSR1), 0);
    ProcessResult finished = first.wait();
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.out, kHelloText);
    EXPECT_TRUE(waitUntilGone(std::stoi(secondLoader)));
    expectNothingLeft();
}

TEST_P(SharedMountTest, KeptMountServesTheNextStartAndEndsWhenItsTimeIsUp) {
    const std::string bundle = packSoak();
    const EnvChanges keep{{"RYX_KEEP_MOUNTED", "2"}};
    ProcessResult first = runLauncher(bundle, {"--", "status", "3"}, keep);
    EXPECT_EQ(first.status, 3);
    EXPECT_EQ(first.out, kHelloText);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(mountCount(defaultMountPoint()), 1u);
    const std::vector<pid_t> servers = imageServers(bundle, 0);
    ASSERT_EQ(servers.size(), 1u);

    // Served by the same server: nothing was mounted again.
    ProcessResult second = runLauncher(bundle, {"--", "status", "4"}, keep);
    EXPECT_EQ(second.status, 4);
    EXPECT_EQ(second.out, kHelloText);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(imageServers(bundle, 0), servers);

    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    EXPECT_TRUE(waitUntilGone(servers[0]));
    expectNothingLeft();
}

TEST_P(SharedMountTest, KeptMountsServerHoldsNothingTheCallerHandedTheRun) {
    const std::string bundle = packSoak();
    const std::string handed = temp("handed");
    // The caller hands the run a descriptor of its own (7, not closed on exec).
    ProcessSpec recipe = launcherSpec(bundle, {"--", "status", "3"}, {{"RYX_KEEP_MOUNTED", "30"}});
    std::vector<std::string> args = {"sh", "-c", "exec 7>>\"$0\"; exec \"$@\"", handed,
                                     recipe.program};
    args.insert(args.end(), recipe.args.begin() + 1, recipe.args.end());
    recipe.program = "/bin/sh";
    recipe.args = std::move(args);
    ProcessResult result = runProcess(recipe);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.out, kHelloText);

    const std::vector<pid_t> servers = imageServers(bundle, 0);
    ASSERT_EQ(servers.size(), 1u);
    const std::string descriptors = "/proc/" + std::to_string(servers[0]) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(descriptors)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        EXPECT_NE(target.string(), handed) << entry.path();
    }
    // A run that keeps nothing joins and, last out, ends the mount.
    ProcessResult last = runLauncher(bundle, {"--", "status", "4"});
    EXPECT_EQ(last.status, 4) << last.err;
    expectNothingLeft();
}

TEST_P(SharedMountTest, ConcurrentRunsWithRandomKillsLeaveNothingBehind) {
    constexpr int kRuns = 20;
    const std::string bundle = packSoak();
    std::vector<std::unique_ptr<Subprocess>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_unique<Subprocess>(
            launcherSpec(bundle, {"--", "status", std::to_string(i % 7)})));
    }
    // Every third run is killed outright at some moment of its start or run.
    std::mt19937 random(unprivileged() ? 7 : 3);
    std::uniform_int_distribution<int> pauseMs(0, 40);
    for (int i = 0; i < kRuns; i += 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        runs[i]->sendSignal(SIGKILL);
    }
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ProcessResult result = runs[i]->wait();
        EXPECT_FALSE(result.timedOut);
        if (i % 3 == 0 && result.signal == SIGKILL) continue;
        EXPECT_EQ(result.status, i % 7) << result.err;
        EXPECT_EQ(result.out, kHelloText);
        EXPECT_EQ(result.err, "");
    }
    // What the killed runs held is ended by its server.
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    expectNothingLeft();
}

TEST_P(SharedMountTest, LauncherKilledWhileMountingLeavesNoDeadMount) {
    constexpr int kRuns = 20;
    const std::string bundle = packSoak();
    std::mt19937 random(unprivileged() ? 13 : 17);
    std::uniform_int_distribution<int> pauseMs(0, 40);
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        Subprocess run(launcherSpec(bundle, {"--", "status", "2"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        run.sendSignal(SIGKILL);
        run.wait();
        // Whatever was mounted by then is served and ended by its server: no
        // mount stays, least of all one whose server died with the launcher.
        EXPECT_TRUE(waitUntil([&] { return mountCount(defaultMountPoint()) == 0; }, 5s));
    }
    // A run that ends as usual takes what the killed ones left before their mount.
    ProcessResult last = runLauncher(bundle, {"--", "status", "2"});
    EXPECT_EQ(last.status, 2) << last.err;
    EXPECT_TRUE(waitUntil([&] { return imageServers(bundle, 0).empty(); }));
    expectNothingLeft();
}

TEST_P(SharedMountTest, KeptRunsKilledAtRandomMomentsLeaveNothingBehind) {
    constexpr int kWaves = 10;
    constexpr int kRunsAWave = 3;
    const std::string bundle = packSoak();
    const EnvChanges keep{{"RYX_KEEP_MOUNTED", "1"}};
    std::mt19937 random(unprivileged() ? 11 : 5);
    std::uniform_int_distribution<int> pauseMs(0, 60);
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::unique_ptr<Subprocess>> runs;
        for (int i = 0; i < kRunsAWave; ++i) {
            runs.push_back(std::make_unique<Subprocess>(launcherSpec(bundle, {"--", "status", "2"}, keep)));
        }
        // One run a wave is killed outright, at any moment of its start or run;
        // the last wave ends on its own.
        if (wave + 1 < kWaves) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
            runs[wave % kRunsAWave]->sendSignal(SIGKILL);
        }
        for (int i = 0; i < kRunsAWave; ++i) {
            SCOPED_TRACE("wave " + std::to_string(wave) + ", run " + std::to_string(i));
            ProcessResult result = runs[i]->wait();
            EXPECT_FALSE(result.timedOut);
            if (result.signal == SIGKILL) continue;
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_EQ(result.err, "");
        }
    }
    // A few seconds after the last run: its kept time is up and every server
    // has ended what was left to it.
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    EXPECT_TRUE(waitUntil([&] { return imageServers(bundle, 0).empty(); }));
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, SharedMountTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

}  // namespace
}  // namespace ryx::test
