// Choosing the mount point: the runtime directory, the uuid, a requested path,
// and the refusal of directories that another user could have put in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "integrity/unique_fd.h"
#include "mount/quoted_path.h"
#include "mount_fixture.h"

namespace ryx::test {
namespace {

std::string canonical(const std::string& path) {
    return std::filesystem::canonical(path).string();
}

std::string approotLine(const std::string& mountPoint) {
    return "approot=" + mountPoint + "/layers/org.example.app/binary/files\n";
}

using RuntimeDirectoryTest = MountFixtureForUsers;

TEST_P(RuntimeDirectoryTest, SymbolicLinkIsResolvedBeforeTheComponentsAreAdded) {
    const std::string link = temp("runtime-link");
    ASSERT_EQ(symlink(runtimeDirectory().c_str(), link.c_str()), 0);
    ProcessResult result = runLauncher(pack(), {}, {{"XDG_RUNTIME_DIR", link}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kHelloText + approotLine(canonical(runtimeDirectory()) +
                                                   "/tarnwick/RYX/" + uuid()));
    EXPECT_FALSE(exists(defaultMountPoint()));
}

TEST_P(RuntimeDirectoryTest, EmptyValueCannotBeResolved) {
    ProcessResult result = runLauncher(pack(), {}, {{"XDG_RUNTIME_DIR", ""}});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "failed to resolve path:No such file or directory\n");
    EXPECT_EQ(result.out, "");
}

TEST_P(RuntimeDirectoryTest, MountPointThatCannotBeCreatedGivesTheErrorNumber) {
    // A regular file where the "tarnwick" directory belongs.
    std::ofstream(runtimeDirectory() + "/tarnwick") << "in the way";
    ProcessResult result = runLauncher(pack(), {});
    EXPECT_EQ(result.status, ENOTDIR);
    EXPECT_EQ(result.err, "couldn't create mount point " + quotedPath(defaultMountPoint()) +
                              ": Not a directory\n");
}

INSTANTIATE_TEST_SUITE_P(Users, RuntimeDirectoryTest,
                         ::testing::Values(User::Root, User::Nobody), userName);

/// Runs without XDG_RUNTIME_DIR, so the mount point goes below /tmp itself; what
/// the test creates there it removes again.
class TmpFallbackTest : public MountFixture {
protected:
    void TearDown() override {
        MountFixture::TearDown();
        for (const char* directory : {"/tmp/tarnwick/RYX", "/tmp/tarnwick"}) {
            if (created.count(directory) != 0) rmdir(directory);
        }
    }
    std::set<std::string> created;
};

TEST_F(TmpFallbackTest, UnsetRuntimeDirectoryFallsBackToTmp) {
    for (const char* directory : {"/tmp/tarnwick", "/tmp/tarnwick/RYX"}) {
        struct stat status {};
        if (lstat(directory, &status) != 0) {
            created.insert(directory);
        } else if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
            GTEST_SKIP() << directory << " belongs to another user or is no directory";
        }
    }
    const std::string mountPoint = canonical("/tmp") + "/tarnwick/RYX/" + uuid();
    watchRoot(mountPoint);
    ProcessResult result = runLauncher(pack(), {}, {{"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "failed to get XDG_RUNTIME_DIR, fallback to /tmp\n");
    EXPECT_EQ(result.out, kHelloText + approotLine(mountPoint));
    EXPECT_FALSE(exists(mountPoint));
}

using UuidTest = MountFixtureForUsers;

TEST_P(UuidTest, UuidThatIsNoSinglePathComponentIsRefused) {
    for (const std::string uuid : {"", ".", "..", "a/b", "/"}) {
        SCOPED_TRACE(quotedPath(uuid));
        ProcessResult result = runLauncher(pack(PackOptions::withUuid(uuid)), {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err,
                  "invalid uuid " + quotedPath(uuid) + ": it must be a single path component\n");
        EXPECT_EQ(listAsUser(runtimeDirectory()), "");
    }
}

TEST_P(UuidTest, RequestedPathMakesTheUuidIrrelevant) {
    const std::string directory = makeUserDirectory("mnt");
    Subprocess launcher(launcherSpec(pack(PackOptions::withUuid("..")), {"--mount=" + directory}));
    ASSERT_TRUE(waitForMount(launcher, directory)) << launcher.currentErr();
    launcher.sendSignal(SIGINT);
    EXPECT_EQ(launcher.wait().status, 130);
}

INSTANTIATE_TEST_SUITE_P(Users, UuidTest, ::testing::Values(User::Root, User::Nobody), userName);

using RequestedPathTest = MountFixtureForUsers;

TEST_P(RequestedPathTest, MissingPathOrRegularFileIsRefused) {
    const std::string file = temp("file");
    std::ofstream(file) << "not a directory";
    struct Case {
        std::string path;
        std::string error;
    };
    const Case kCases[] = {
        {temp("missing"), "failed to status " + temp("missing") + ": No such file or directory\n"},
        {file, file + "is not a directory\n"},
    };
    const std::string bundle = pack();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        ProcessResult result = runLauncher(bundle, {"--mount=" + c.path});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, c.error);
        EXPECT_FALSE(exists(temp("missing")));
    }
}

INSTANTIATE_TEST_SUITE_P(Users, RequestedPathTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

/// A runtime directory that other users can write to: every level of the mount
/// point must be a real directory of the launcher's user.
using SharedRuntimeDirectoryTest = MountFixtureForUsers;

TEST_P(SharedRuntimeDirectoryTest, CreatesOwnDirectoriesAndMounts) {
    ASSERT_EQ(chmod(runtimeDirectory().c_str(), 01777), 0);
    ProcessResult result = runLauncher(pack(), {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kHelloText + approotLine(defaultMountPoint()));
    struct stat status {};
    ASSERT_EQ(lstat((runtimeDirectory() + "/tarnwick/RYX").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, unprivileged() ? nobodyUid() : 0u);
    EXPECT_FALSE(exists(defaultMountPoint()));
}

TEST_P(SharedRuntimeDirectoryTest, RefusesLinksAndDirectoriesOfOtherUsers) {
    const uid_t otherUser = unprivileged() ? 0 : nobodyUid();
    struct Case {
        const char* name;
        mode_t runtimeMode;
        const char* level;   ///< below the runtime directory
        bool link;           ///< a link to a directory of the user; else another user's directory
    };
    const Case kCases[] = {
        {"world-writable, tarnwick a link", 01777, "tarnwick", true},
        {"group-writable, tarnwick a link", 0770, "tarnwick", true},
        {"RYX of another user", 01777, "tarnwick/RYX", false},
        {"mount point a link", 01777, "tarnwick/RYX/uuid", true},
        {"mount point of another user", 01777, "tarnwick/RYX/uuid", false},
    };
    const std::string bundle = pack();
    const std::string elsewhere = makeUserDirectory("elsewhere");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(runtimeDirectory() + "/tarnwick");
        ASSERT_EQ(chmod(runtimeDirectory().c_str(), c.runtimeMode), 0);
        std::string level = c.level;
        if (level.size() > 4 && level.compare(level.size() - 4, 4, "uuid") == 0) {
            level.replace(level.size() - 4, 4, uuid());
        }
        const std::string path = runtimeDirectory() + "/" + level;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        for (std::filesystem::path p = std::filesystem::path(path).parent_path();
             p.string().size() > runtimeDirectory().size(); p = p.parent_path()) {
            if (unprivileged()) chown(p.c_str(), nobodyUid(), nogroupGid());
        }
        if (c.link) {
            ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
            ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
        }

        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, "refusing mount point directory " + quotedPath(path) + ": " +
                                  (c.link ? "it is a symbolic link"
                                          : "it is not owned by the current user") +
                                  " and " + quotedPath(runtimeDirectory()) +
                                  " can be written by other users\n");
        EXPECT_EQ(listAsUser(elsewhere), "");
    }
}

TEST_P(SharedRuntimeDirectoryTest, PrivateRuntimeDirectoryFollowsLinksAsBefore) {
    const std::string elsewhere = makeUserDirectory("elsewhere");
    ASSERT_EQ(symlink(elsewhere.c_str(), (runtimeDirectory() + "/tarnwick").c_str()), 0);
    ProcessResult result = runLauncher(pack(), {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(exists(elsewhere + "/RYX"));
    EXPECT_FALSE(exists(elsewhere + "/RYX/" + uuid()));
}

INSTANTIATE_TEST_SUITE_P(Users, SharedRuntimeDirectoryTest,
                         ::testing::Values(User::Root, User::Nobody), userName);

/// Runs on the default mount points take turns through the lock file beside
/// them; a lock file of another user is not used, so that user cannot hold up
/// the runs.
class MountLockTest : public MountFixtureForUsers {
protected:
    /// Makes the lock file, owned by `owner`, and holds its lock.
    UniqueFd holdLockFile(uid_t owner) {
        makeUserDirectory("runtime/tarnwick");
        makeUserDirectory("runtime/tarnwick/RYX");
        const std::string path = runtimeDirectory() + "/tarnwick/RYX/.lock";
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid()) << std::strerror(errno);
        EXPECT_EQ(fchown(fd.get(), owner, owner), 0);
        EXPECT_EQ(flock(fd.get(), LOCK_EX), 0);
        return fd;
    }
    uid_t launcherUid() const { return unprivileged() ? nobodyUid() : 0; }
    uid_t otherUid() const { return unprivileged() ? 0 : nobodyUid(); }
};

/// Waits until `pid` sleeps in flock(2), as /proc/PID/syscall shows.
bool waitUntilInFlock(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::ifstream in(path);
        std::string number;
        if (!(in >> number)) return false;
        if (number == std::to_string(SYS_flock)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_P(MountLockTest, RunWaitsForTheLockBeforeItMounts) {
    const std::string bundle = pack();
    UniqueFd held = holdLockFile(launcherUid());
    Subprocess launcher(launcherSpec(bundle, {}));
    ASSERT_TRUE(waitUntilInFlock(launcher.pid())) << launcher.currentErr();
    // The mount point is made before the lock is taken; the mount comes after.
    EXPECT_TRUE(exists(defaultMountPoint()));
    EXPECT_FALSE(isMountPoint(defaultMountPoint()));

    ASSERT_EQ(flock(held.get(), LOCK_UN), 0);
    ProcessResult result = launcher.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kHelloText + approotLine(defaultMountPoint()));
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(exists(defaultMountPoint()));
}

TEST_P(MountLockTest, LockFileOfAnotherUserIsNotWaitedFor) {
    const std::string bundle = pack();
    const UniqueFd held = holdLockFile(otherUid());
    ProcessResult result = runLauncher(bundle, {});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kHelloText + approotLine(defaultMountPoint()));
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Users, MountLockTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

}  // namespace
}  // namespace ryx::test
