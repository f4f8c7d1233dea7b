// Faults of the shared mount's life against real FUSE, as root and nobody: a
// record that cannot be read or written, a server that is stopped, killed or
// told to end, a detach that does nothing, a lock that another process holds,
// and RYX_KEEP_MOUNTED values that are not a number of seconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "soak_fixture.h"
#include "support/fuse_support.h"
#include "support/test_files.h"
#include "system/quoted_path.h"
#include "system/unique_fd.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SharedMountFaultTest : public SoakFixtureForUsers {
protected:
    std::string usersFile() const { return defaultMountPoint() + ".users"; }

    /// Runs `bundle` with RYX_KEEP_MOUNTED=`seconds` and returns the one server
    /// of the kept mount (0 when there is not exactly one).
    pid_t keepMounted(const std::string& bundle, const std::string& seconds) {
        ProcessResult kept = runLauncher(bundle, {"--", "status", "3"}, {{"RYX_KEEP_MOUNTED", seconds}});
        EXPECT_EQ(kept.status, 3) << kept.err;
        EXPECT_EQ(kept.err, "");
        const std::vector<pid_t> servers = imageServers(bundle, 0);
        return servers.size() == 1 ? servers[0] : 0;
    }

    /// Ends a kept mount as a user would: SIGTERM to its server.
    void endServer(pid_t server) {
        kill(server, SIGCONT);
        ASSERT_EQ(kill(server, SIGTERM), 0);
        EXPECT_TRUE(waitUntilGone(server));
    }
};

TEST_P(SharedMountFaultTest, KeptServerEndedBySigtermTakesItsMountPointAndRecordWithIt) {
    const std::string bundle = packSoak();
    const pid_t server = keepMounted(bundle, "30");
    ASSERT_NE(server, 0);
    // The driver's own output goes nowhere, not into a file.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/fd/1"), "/dev/null");
    endServer(server);
    EXPECT_FALSE(exists(usersFile()));
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    expectNothingLeft();
}

TEST_P(SharedMountFaultTest, RecordThatCannotBeReadIsEndedByItsServer) {
    const std::string bundle = packSoak();
    const pid_t server = keepMounted(bundle, "1");
    ASSERT_NE(server, 0);
    // What a write cut short leaves: an empty record.
    ASSERT_EQ(truncate(usersFile().c_str(), 0), 0);
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    EXPECT_TRUE(waitUntilGone(server));
    expectNothingLeft();
}

TEST_P(SharedMountFaultTest, RecordThatCannotBeWrittenIsSaidAndTheMountIsNotShared) {
    std::string options = "size=64k,mode=0700";
    if (unprivileged()) {
        options += ",uid=" + std::to_string(nobodyUid()) + ",gid=" + std::to_string(nogroupGid());
    }
    const std::string runtime = mountTmpfs("small-runtime", options);
    watchRunDirectory(runtime + "/tarnwick/RYX");
    {
        // Every block taken; new files can still be made, but hold nothing.
        UniqueFd filler(open((runtime + "/filler").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(filler.valid());
        const std::string block(4096, 'x');
        while (write(filler.get(), block.data(), block.size()) > 0) {}
    }
    const std::string bundle = packSoak();
    ProcessResult result = runLauncher(bundle, {"--", "status", "4"},
                                       {{"XDG_RUNTIME_DIR", runtime}, {"RYX_KEEP_MOUNTED", "30"}});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, kHelloText);
    EXPECT_EQ(result.err, "the mount of bundle " + quotedPath(bundle) +
                              " is not shared: its record cannot be written: No space left on device\n");
    // Its own alone: not kept, ended by the run.
    const std::string mountPoint = runtime + "/tarnwick/RYX/" + uuid();
    EXPECT_FALSE(isMountPoint(mountPoint));
    EXPECT_FALSE(exists(mountPoint + ".users"));
    expectNothingLeft();
}

TEST_P(SharedMountFaultTest, StoppedServerIsNotJoined) {
    const std::string bundle = packSoak();
    const pid_t server = keepMounted(bundle, "30");
    ASSERT_NE(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    // A joined run would hang on its first uncached read; this one mounts beside.
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    Subprocess run(launcherSpec(bundle, {"--", "wait", pidFile}));
    const std::string loader = waitForLine(pidFile, &run, 20s);
    ASSERT_FALSE(loader.empty()) << run.currentErr();
    std::size_t beside = 0;
    for (const MountEntry& entry : readMountTable()) {
        if (entry.target.rfind(defaultMountPoint() + ".", 0) == 0) ++beside;
    }
    EXPECT_EQ(beside, 1u);
    ASSERT_EQ(kill(std::stoi(loader), SIGUSR1), 0);
    ProcessResult result = run.wait(20s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kHelloText);
    EXPECT_EQ(result.err, "");
    endServer(server);
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    expectNothingLeft();
}

TEST_P(SharedMountFaultTest, RunWaitingForTheMountLockEndsOnSigterm) {
    const std::string bundle = packSoak();
    // Made by an earlier run, so that the lock file is there to hold.
    ProcessResult first = runLauncher(bundle, {"--", "status", "3"});
    ASSERT_EQ(first.status, 3) << first.err;
    UniqueFd lock(open((runtimeDirectory() + "/tarnwick/RYX/.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);

    Subprocess waiting(launcherSpec(bundle, {"--", "status", "4"}));
    std::this_thread::sleep_for(500ms);
    waiting.sendSignal(SIGTERM);
    ProcessResult ended = waiting.wait(5s);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.status, 128 + SIGTERM);
    EXPECT_EQ(ended.out, "");
    lock.reset();

    // The directory it could not remove without the lock is the next run's.
    ProcessResult next = runLauncher(bundle, {"--", "status", "5"});
    EXPECT_EQ(next.status, 5) << next.err;
    expectNothingLeft();
}

TEST_P(SharedMountFaultTest, KeepMountedThatIsNotANumberOfSecondsIsSaidAndKeepsNothing) {
    const std::string bundle = packSoak();
    for (const char* value : {"5s", " 5", "1e3", "-1", "+5"}) {
        SCOPED_TRACE(value);
        ProcessResult result = runLauncher(bundle, {"--", "status", "4"}, {{"RYX_KEEP_MOUNTED", value}});
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.out, kHelloText);
        EXPECT_EQ(result.err, "RYX_KEEP_MOUNTED=" + quotedPath(value) +
                                  " is not a number of seconds: the mount is not kept\n");
        EXPECT_FALSE(exists(defaultMountPoint()));
    }
    // Past the bound the time is clamped, not lost.
    const std::string huge = "99999999999999999999999";
    const pid_t server = keepMounted(bundle, huge);
    ASSERT_NE(server, 0);
    // Joined and kept again: the same server.
    EXPECT_EQ(keepMounted(bundle, huge), server);
    endServer(server);
    expectNothingLeft();
}

TEST_P(SharedMountFaultTest, VerboseKeptServerDoesNotHoldTheCallersOutput) {
    const std::string bundle = packSoak();
    ProcessSpec recipe = launcherSpec(bundle, {"--", "status", "3"},
                                      {{"RYX_KEEP_MOUNTED", "30"}, {"RYX_EROFSFUSE_VERBOSE", "1"}});
    std::vector<std::string> args = {"sh", "-c", "out=$(\"$@\" 2>&1); echo \"$?\"", "sh",
                                     recipe.program};
    args.insert(args.end(), recipe.args.begin() + 1, recipe.args.end());
    recipe.program = "/bin/sh";
    recipe.args = std::move(args);
    ProcessResult result = runProcess(recipe, 10s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "3\n");
    const std::vector<pid_t> servers = imageServers(bundle, 0);
    ASSERT_EQ(servers.size(), 1u);
    endServer(servers[0]);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, SharedMountFaultTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

class UnprivilegedSharedMountFaultTest : public SoakFixture {
protected:
    User user() const override { return User::Nobody; }
};

TEST_F(UnprivilegedSharedMountFaultTest, DetachThatDoesNothingKeepsTheRecordAndIsTriedAgain) {
    // Mounts through the real helper, but its unmount does nothing.
    const std::string helper = temp("helper");
    const std::string refusing =
        "#!/bin/sh\nfor a; do [ \"$a\" = -u ] && exit 0; done\nexec fusermount3 \"$@\"\n";
    writeUserExecutable(helper, refusing);
    const std::string bundle = packSoak();
    ProcessResult kept = runLauncher(bundle, {"--", "status", "3"},
                                     {{"RYX_KEEP_MOUNTED", "1"}, {"FUSERMOUNT_PROG", helper}});
    ASSERT_EQ(kept.status, 3) << kept.err;
    std::this_thread::sleep_for(2500ms);
    // Time is up, but the mount is still there, and so is its record.
    EXPECT_EQ(mountCount(defaultMountPoint()), 1u);
    EXPECT_GT(fs::file_size(defaultMountPoint() + ".users"), 0u);

    writeUserExecutable(helper, "#!/bin/sh\nexec fusermount3 \"$@\"\n");
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    EXPECT_FALSE(exists(defaultMountPoint() + ".users"));
    expectNothingLeft();
}

}  // namespace
}  // namespace ryx::test
