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
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/bundle_run_fixture.h"
#include "support/process_waits.h"
#include "system/quoted_path.h"
#include "system/unique_fd.h"

namespace ryx::test {
namespace {

// Throws when the path does not exist, so it is called on directories that are already there.
std::string canonical(const std::string& path) {
    return std::filesystem::canonical(path).string();
}

// The line the loader prints after hello.txt. For the mount point /run/u/id it is
// "approot=/run/u/id/layers/org.example.app/binary/files", so comparing it shows which mount point
// a run really used.
std::string approotLine(const std::string& mountPoint) {
    return "approot=" + mountPoint + "/layers/org.example.app/binary/files\n";
}

using RuntimeDirectoryTest = BundleRunFixtureForUsers;

TEST_P(RuntimeDirectoryTest, SymbolicLinkIsResolvedBeforeTheComponentsAreAdded) {
    const std::string link = temp("runtime-link");
    ASSERT_EQ(symlink(runtimeDirectory().c_str(), link.c_str()), 0);
    ProcessResult result = runLauncher(pack(), {}, {{"XDG_RUNTIME_DIR", link}});
    EXPECT_EQ(result.status, 0) << result.err;
    // The expected path is spelled through the link's target; a launcher that kept the link would
    // print a path with "runtime-link" in it.
    EXPECT_EQ(result.out, kHelloText + approotLine(canonical(runtimeDirectory()) +
                                                   "/tarnwick/RYX/" + uuid()));
    EXPECT_FALSE(exists(defaultMountPoint()));
}

TEST_P(RuntimeDirectoryTest, EmptyValueCannotBeResolved) {
    // An empty value is not the same as an unset one: unset falls back to /tmp and the run
    // succeeds, empty ends it with 255.
    ProcessResult result = runLauncher(pack(), {}, {{"XDG_RUNTIME_DIR", ""}});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "failed to resolve path:No such file or directory\n");
    EXPECT_EQ(result.out, "");
}

TEST_P(RuntimeDirectoryTest, MountPointThatCannotBeCreatedGivesTheErrorNumber) {
    // A regular file where the "tarnwick" directory belongs.
    std::ofstream(runtimeDirectory() + "/tarnwick") << "in the way";
    if (unprivileged()) {
        // The file is given to the launcher's user so that its type, not its owner, is what stands
        // in the way.
        ASSERT_EQ(chown((runtimeDirectory() + "/tarnwick").c_str(), nobodyUid(), nogroupGid()), 0);
    }
    ProcessResult result = runLauncher(pack(), {});
    // The exit status is the errno value itself here, not the 255 of the other refusals.
    EXPECT_EQ(result.status, ENOTDIR);
    EXPECT_EQ(result.err, "couldn't create mount point " + quotedPath(defaultMountPoint()) +
                              ": Not a directory\n");
}

INSTANTIATE_TEST_SUITE_P(Users, RuntimeDirectoryTest,
                         ::testing::Values(User::Root, User::Nobody), userName);

uid_t launcherUidFor(User user) { return user == User::Nobody ? nobodyUid() : 0; }
// For root the other user is nobody, and for nobody it is root, so each variant of a test has a
// real stranger to set against the launcher.
uid_t otherUidFor(User user) { return user == User::Nobody ? 0 : nobodyUid(); }

/// The directory below /tmp that holds the user's default mount points when no
/// usable runtime directory is given; the user's other runs on the machine may
/// use it at the same time. When the test made it, it goes again at the end,
/// unless another run has a mount point in it by then; a directory that was
/// already there is left as it is.
class TmpPlace {
public:
    // The path is resolved because it is compared with what the launcher prints; for root it ends
    // in "tarnwick-0". Whether the directory exists is noted now, so the object has to be made
    // before the first run of the launcher can create it.
    explicit TmpPlace(uid_t uid)
        : top_(canonical("/tmp") + "/tarnwick-" + std::to_string(uid)) {
        struct stat status {};
        existed_ = lstat(top_.c_str(), &status) == 0;
    }
    ~TmpPlace() {
        if (existed_) return;
        const std::string runs = top_ + "/RYX";
        const std::vector<std::string> left = directoryEntries(runs);
        // A lock file alone is what finished runs leave behind; another entry may be the mount
        // point of a run still going on, and then everything stays.
        if (!left.empty() && left != std::vector<std::string>{".lock"}) return;
        unlink((runs + "/.lock").c_str());
        // rmdir() refuses a directory that is not empty, so a mount point made since the listing
        // above is not lost. The inner directory has to go before the outer one.
        rmdir(runs.c_str());
        rmdir(top_.c_str());
    }
    // A copy would clean up the same directory a second time, perhaps while the other object is
    // still in use.
    TmpPlace(const TmpPlace&) = delete;
    TmpPlace& operator=(const TmpPlace&) = delete;

    bool existed() const { return existed_; }
    const std::string& top() const { return top_; }
    std::string mountPoint(const std::string& uuid) const { return top_ + "/RYX/" + uuid; }

private:
    std::string top_;
    bool existed_ = false;
};

mode_t modeOf(const std::string& path) {
    // The status starts zeroed, so a failed lstat() is recorded as a failure and the function
    // returns 0. The mask keeps the set-id and sticky bits as well as the permissions.
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

/// Runs without a usable runtime directory: each user's mount points go below
/// a directory of their own in /tmp.
class TmpFallbackTest : public BundleRunFixtureForUsers {
protected:
    void SetUp() override {
        BundleRunFixtureForUsers::SetUp();
        // GoogleTest does not run the test body after a skip or a fatal failure in SetUp(), but it
        // does call TearDown(). place_ is then empty, which reset() accepts and place() would not.
        if (IsSkipped() || HasFatalFailure()) return;
        place_.emplace(launcherUidFor(user()));
        // Only the mount points of the test's own bundle there are checked and
        // cleaned like those of the fixture.
        watchRunDirectory(place_->top() + "/RYX");
    }
    void TearDown() override {
        // The fixture cleans up the watched mount points first; a mount point still there when
        // TmpPlace is destroyed would make it leave the whole directory behind.
        BundleRunFixtureForUsers::TearDown();
        place_.reset();
    }
    const TmpPlace& place() const { return *place_; }

private:
    std::optional<TmpPlace> place_;
};

TEST_P(TmpFallbackTest, EachUserGetsAPrivateDirectoryOfTheirOwn) {
    // The launcher inherits the umask. With 0 nothing is masked out, so the 0700 checked below has
    // to come from the launcher itself. The old value is put back before the first expectation.
    const mode_t previousUmask = umask(0);
    ProcessResult result = runLauncher(pack(), {}, {{"XDG_RUNTIME_DIR", std::nullopt}});
    umask(previousUmask);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "failed to get XDG_RUNTIME_DIR, fallback to /tmp\n");
    EXPECT_EQ(result.out, kHelloText + approotLine(place().mountPoint(uuid())));
    EXPECT_FALSE(exists(place().mountPoint(uuid())));
    // The mode of a directory that was there before says nothing about this run, so it is checked
    // only when the run made it.
    if (!place().existed()) {
        struct stat status {};
        ASSERT_EQ(lstat(place().top().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, launcherUidFor(user()));
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(modeOf(place().top() + "/RYX"), 0700u);
    }
}

TEST_P(TmpFallbackTest, DirectoryOfThatNameOfAnotherUserIsNeverUsed) {
    if (place().existed()) GTEST_SKIP() << place().top() << " is already there";
    ASSERT_EQ(mkdir(place().top().c_str(), 0777), 0);
    // mkdir() applies the umask, which with the usual 022 would turn 0777 into 0755; chmod() does
    // not.
    ASSERT_EQ(chmod(place().top().c_str(), 0777), 0);
    ASSERT_EQ(chown(place().top().c_str(), otherUidFor(user()), otherUidFor(user())), 0);
    ProcessResult result = runLauncher(pack(), {}, {{"XDG_RUNTIME_DIR", std::nullopt}});
    // The run goes on in a directory "tarnwick-<uid>.XXXXXX" of the user's own.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "failed to get XDG_RUNTIME_DIR, fallback to /tmp\n");
    // The end of the directory name is random, so only the output up to the dot before it is
    // compared.
    const std::string prefix = kHelloText + std::string("approot=") + place().top() + ".";
    EXPECT_EQ(result.out.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::filesystem::is_empty(place().top()));
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        // The dot keeps the other user's directory itself out of the match; place() removes that
        // one.
        if (entry.path().native().rfind(place().top() + ".", 0) != 0) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

TEST_P(TmpFallbackTest, RunBesideAMountedRunOfTheSameBundleJoinsItsMount) {
    // A live mount point belongs to the image's owner: it is in use, not foreign.
    const std::string bundle = pack();
    // The loader runs as the launcher's user and creates this file, so it needs a directory that
    // this user may write to.
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    Subprocess first(launcherSpec(bundle, {}, {{"XDG_RUNTIME_DIR", std::nullopt},
                                               {"RYX_TEST_PIDFILE", pidFile}}));
    // The loader lives in the image, so once it has written its process id the mount is up, and
    // its sleep holds the mount while the second run comes and goes.
    const std::string loader = waitForLine(pidFile, &first);
    ASSERT_FALSE(loader.empty()) << first.currentErr();

    ProcessResult second = runLauncher(bundle, {}, {{"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "failed to get XDG_RUNTIME_DIR, fallback to /tmp\n");
    EXPECT_EQ(second.out, kHelloText + approotLine(place().mountPoint(uuid())));
    // The second run has ended and must not have taken the mount away from the first one.
    EXPECT_TRUE(isMountPoint(place().mountPoint(uuid())));

    // The signal goes to the loader, not to the launcher. The launcher survives to report 128 + 9
    // = 137 and, as the last run on the mount, to remove it.
    ASSERT_EQ(kill(std::stoi(loader), SIGKILL), 0);
    EXPECT_EQ(first.wait().status, 128 + SIGKILL);
    EXPECT_FALSE(exists(place().mountPoint(uuid())));
}

INSTANTIATE_TEST_SUITE_P(Users, TmpFallbackTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

using UuidTest = BundleRunFixtureForUsers;

TEST_P(UuidTest, UuidThatIsNoSinglePathComponentIsRefused) {
    // Added to the path, ".." would lead out of the RYX directory, "a/b" would make two levels,
    // and "" or "." would name the RYX directory itself.
    for (const std::string uuid : {"", ".", "..", "a/b", "/"}) {
        SCOPED_TRACE(quotedPath(uuid));
        ProcessResult result = runLauncher(pack(PackOptions::withUuid(uuid)), {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err,
                  "invalid uuid " + quotedPath(uuid) + ": it must be a single path component\n");
        // Nothing at all was created, not even "tarnwick", so the uuid is judged before the first
        // directory is made.
        EXPECT_EQ(listAsUser(runtimeDirectory()), "");
    }
}

TEST_P(UuidTest, RequestedPathMakesTheUuidIrrelevant) {
    const std::string directory = makeUserDirectory("mnt");
    // The same uuid ends a run with 255 in the test above; here it has no part in the path and the
    // mount succeeds.
    Subprocess launcher(launcherSpec(pack(PackOptions::withUuid("..")), {"--mount=" + directory}));
    ASSERT_TRUE(waitForMount(launcher, directory)) << launcher.currentErr();
    launcher.sendSignal(SIGINT);
    // An interrupted launcher reports 128 + SIGINT, which is 128 + 2.
    EXPECT_EQ(launcher.wait().status, 130);
}

INSTANTIATE_TEST_SUITE_P(Users, UuidTest, ::testing::Values(User::Root, User::Nobody), userName);

using RequestedPathTest = BundleRunFixtureForUsers;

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
        // A requested path has to exist already; unlike the default mount point it is not created.
        EXPECT_FALSE(exists(temp("missing")));
    }
}

INSTANTIATE_TEST_SUITE_P(Users, RequestedPathTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

/// Another user who owns, or may write to, the runtime directory or any level
/// below it could swap the image's tree (its loader) while it is mounted. Such a
/// runtime directory is not used; such a level is refused.
class MountPointChainTest : public TmpFallbackTest {};

TEST_P(MountPointChainTest, RuntimeDirectoryOfAnotherUserOrWritableByOthersIsNotUsed) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        const char* problem;
    };
    // Each row breaks one rule only: the first directory is private but has a foreign owner, the
    // others have the right owner but a write bit too many. The sticky bit in 01777, which is also
    // how /tmp is usually set up, does not excuse the write bit for everyone.
    const Case kCases[] = {
        {"owned by another user", 0700, true, "it is not owned by the current user"},
        {"writable by everyone", 01777, false, "it can be written by other users"},
        {"writable by the group", 0770, false, "it can be written by other users"},
    };
    const std::string bundle = pack();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const uid_t owner = c.otherOwner ? otherUidFor(user()) : launcherUidFor(user());
        ASSERT_EQ(chown(runtimeDirectory().c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(runtimeDirectory().c_str(), c.mode), 0);

        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "not using XDG_RUNTIME_DIR " + quotedPath(runtimeDirectory()) + ": " +
                                  c.problem + ", fallback to /tmp\n");
        EXPECT_EQ(result.out, kHelloText + approotLine(place().mountPoint(uuid())));
        // The runtime directory that was turned down is left untouched: no level was begun in it
        // before the fallback.
        EXPECT_TRUE(std::filesystem::is_empty(runtimeDirectory()));
    }
    const uid_t self = launcherUidFor(user());
    ASSERT_EQ(chown(runtimeDirectory().c_str(), self, self), 0);
    ASSERT_EQ(chmod(runtimeDirectory().c_str(), 0700), 0);
}

TEST_P(MountPointChainTest, LevelsAreMadeOwnerOnlyWhateverTheUmask) {
    const std::string bundle = pack();
    // With the umask at 0, a level made with a wider mode would show it in the checks below.
    const mode_t previousUmask = umask(0);
    ProcessResult result = runLauncher(bundle, {});
    umask(previousUmask);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kHelloText + approotLine(defaultMountPoint()));
    EXPECT_EQ(modeOf(runtimeDirectory() + "/tarnwick"), 0700u);
    EXPECT_EQ(modeOf(runtimeDirectory() + "/tarnwick/RYX"), 0700u);
    EXPECT_EQ(modeOf(runtimeDirectory() + "/tarnwick/RYX/.lock"), 0600u);
}

TEST_P(MountPointChainTest, RefusesLinksAndLevelsThatAreNotTheUsersOwn) {
    struct Case {
        const char* name;
        const char* level;  ///< below the runtime directory
        enum { Link, OtherOwner, OthersWrite } kind;
        const char* problem;
    };
    const Case kCases[] = {
        {"tarnwick a link", "tarnwick", Case::Link, "it is a symbolic link"},
        {"RYX of another user", "tarnwick/RYX", Case::OtherOwner,
         "it is not owned by the current user"},
        {"RYX writable by others", "tarnwick/RYX", Case::OthersWrite,
         "it can be written by other users"},
        {"mount point a link", "tarnwick/RYX/uuid", Case::Link, "it is a symbolic link"},
        {"mount point of another user", "tarnwick/RYX/uuid", Case::OtherOwner,
         "it is not owned by the current user"},
        {"mount point writable by the group", "tarnwick/RYX/uuid", Case::OthersWrite,
         "it can be written by other users"},
    };
    const std::string bundle = pack();
    const std::string elsewhere = makeUserDirectory("elsewhere");
    const uid_t self = launcherUidFor(user());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the levels of the one before, whose wrong owner or link would
        // otherwise be met first.
        std::filesystem::remove_all(runtimeDirectory() + "/tarnwick");
        std::string level = c.level;
        // The table is written without the fixture's uuid, so a final "uuid" stands for it.
        // "tarnwick/RYX/uuid" has 17 characters and is replaced from position 13; "tarnwick/RYX"
        // ends in "/RYX" and stays as it is.
        if (level.size() > 4 && level.compare(level.size() - 4, 4, "uuid") == 0) {
            level.replace(level.size() - 4, 4, uuid());
        }
        const std::string path = runtimeDirectory() + "/" + level;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The levels above the tested one are made correct, so that only the tested one can be
        // refused. The loop climbs until the path is no longer than the runtime directory: for the
        // mount point it handles RYX and then tarnwick, for "tarnwick" itself it does nothing.
        for (std::filesystem::path p = std::filesystem::path(path).parent_path();
             p.string().size() > runtimeDirectory().size(); p = p.parent_path()) {
            ASSERT_EQ(chown(p.c_str(), self, self), 0);
            ASSERT_EQ(chmod(p.c_str(), 0700), 0);
        }
        if (c.kind == Case::Link) {
            ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            const uid_t owner = c.kind == Case::OtherOwner ? otherUidFor(user()) : self;
            ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
            // The level of another user gets 0777 and so breaks both rules, yet the expected
            // message names the owner: ownership is judged before the mode. For the mode alone,
            // write permission for the group is enough.
            ASSERT_EQ(chmod(path.c_str(), c.kind == Case::OthersWrite ? 0770 : 0777), 0);
        }

        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err,
                  "refusing mount point directory " + quotedPath(path) + ": " + c.problem + "\n");
        // The launcher did not follow the link and make something in the directory behind it.
        EXPECT_EQ(listAsUser(elsewhere), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Users, MountPointChainTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

/// Runs on the default mount points take turns through the lock file beside
/// them; a lock file of another user is not used, so that user cannot hold up
/// the runs.
class MountLockTest : public BundleRunFixtureForUsers {
protected:
    /// Makes the lock file, owned by `owner`, and holds its lock.
    UniqueFd holdLockFile(uid_t owner) {
        // Both levels have to belong to the launcher's user, or the run would be refused for them
        // before it came to the lock.
        makeUserDirectory("runtime/tarnwick");
        makeUserDirectory("runtime/tarnwick/RYX");
        const std::string path = runtimeDirectory() + "/tarnwick/RYX/.lock";
        // Close-on-exec keeps the launcher from inheriting the descriptor that holds the lock. The
        // checks that follow are EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid()) << std::strerror(errno);
        EXPECT_EQ(fchown(fd.get(), owner, owner), 0);
        EXPECT_EQ(flock(fd.get(), LOCK_EX), 0);
        // The lock lasts as long as the returned object, since closing the descriptor releases it;
        // a caller has to keep the result in a variable.
        return fd;
    }
    uid_t launcherUid() const { return unprivileged() ? nobodyUid() : 0; }
    uid_t otherUid() const { return unprivileged() ? 0 : nobodyUid(); }
};

/// Waits until `pid` waits for the lock, as /proc/PID/syscall shows: in flock(2),
/// or asleep between its tries.
bool waitUntilInFlock(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string waits[] = {std::to_string(SYS_flock), std::to_string(SYS_nanosleep),
                                 std::to_string(SYS_clock_nanosleep)};
    // At most 2000 tries of 10 ms, about 20 seconds. The first word of the file is compared as
    // text, so the "running" of a process that is not blocked simply matches nothing and leads to
    // another try.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::ifstream in(path);
        std::string number;
        // Nothing to read means that the process is gone, and waiting longer would not help.
        if (!(in >> number)) return false;
        for (const std::string& wait : waits) {
            if (number == wait) return true;
        }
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

    // Unlocking is enough to let the launcher go on; the lock file stays in place with its owner
    // unchanged.
    ASSERT_EQ(flock(held.get(), LOCK_UN), 0);
    ProcessResult result = launcher.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kHelloText + approotLine(defaultMountPoint()));
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(exists(defaultMountPoint()));
}

TEST_P(MountLockTest, LockFileOfAnotherUserIsNotWaitedFor) {
    const std::string bundle = pack();
    // The lock is held until the test ends, so a launcher that waited for it could not finish by
    // itself and would run into the time limit checked below.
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
