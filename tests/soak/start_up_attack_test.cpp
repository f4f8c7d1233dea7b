// Attacks during a bundle's start-up by someone who can write where the bundle
// lies or into /tmp, and faults of the image itself, against real FUSE: a file
// planted or renamed at the bundle's path after it was opened, a directory of
// another user's at /tmp/tarnwick-<uid>, a signal during the first milliseconds,
// an image whose first block fails its check. Each run must serve the genuine
// image or end with its own status, and leave nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "soak_fixture.h"
#include "support/bundle_fixture.h"
#include "support/test_files.h"
#include "system/quoted_path.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

constexpr char kPlantedText[] = "planted\n";

class StartUpAttackTest : public SoakFixtureForUsers {
protected:
    /// A valid bundle whose image says kPlantedText instead of hello.txt's text.
    std::string packPlanted(bool verity) {
        return packSoak(uuid(), {{"hello.txt", TreeEntry::file(kPlantedText)}}, verity);
    }

    /// How to run a shell `script` as the test's user, with the launcher's
    /// environment; "$1".. are `words`.
    ProcessSpec shellSpec(const std::string& script, const std::vector<std::string>& words) const {
        std::vector<std::string> args = {"-c", script, "sh"};
        args.insert(args.end(), words.begin(), words.end());
        return launcherSpec("/bin/sh", args);
    }
};

// The bundle is started through a descriptor and its path changes before the
// image is mounted: the kernel then names the running file "<path> (deleted)",
// a name anyone who can write the directory may plant a file at.
TEST_P(StartUpAttackTest, ImageIsServedFromTheCheckedFileWhateverLiesAtItsPathLater) {
    struct Case {
        const char* name;
        const char* script;  // $1: the bundle, $2: the other bundle
    };
    const Case kCases[] = {
        {"another bundle planted at the name of the deleted one",
         "exec 3<\"$1\" && rm -f \"$1\" && mv \"$2\" \"$1 (deleted)\" && exec /proc/self/fd/3"},
        {"a FIFO planted at the name of the deleted one",
         "exec 3<\"$1\" && rm -f \"$1\" && mkfifo \"$1 (deleted)\" && exec /proc/self/fd/3"},
        {"another bundle renamed over it",
         "exec 3<\"$1\" && mv -f \"$2\" \"$1\" && exec /proc/self/fd/3"},
    };
    for (const bool verity : {true, false}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (verity ? ", with a tree" : ", without a tree"));
            const std::string directory = makeUserDirectory("swap-" + std::to_string(verity) + "-" +
                                                            std::to_string(&c - kCases));
            const std::string bundle = directory + "/app.ryx";
            fs::rename(packSoak(uuid(), {}, verity), bundle);
            const std::string other = directory + "/other.ryx";
            fs::rename(packPlanted(verity), other);

            Subprocess launcher(shellSpec(c.script, {bundle, other}));
            ProcessResult result = launcher.wait(std::chrono::seconds(30));
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, kHelloText);
            EXPECT_EQ(result.err, "");
            cleanUpNow();
        }
    }
    expectNothingLeft();
}

// A signal during the first milliseconds (the mount point is made after about
// one) ends the run with 128 + N and never leaves the mount point behind.
TEST_P(StartUpAttackTest, EarlySignalNeverLeavesAnEmptyMountPoint) {
    const std::string bundle = packSoak();
    int left = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        Subprocess launcher(launcherSpec(bundle, {}));
        std::this_thread::sleep_for(std::chrono::microseconds(60 * attempt));
        launcher.sendSignal(attempt % 2 == 0 ? SIGTERM : SIGINT);
        ProcessResult result = launcher.wait();
        const int expected = 128 + (attempt % 2 == 0 ? SIGTERM : SIGINT);
        EXPECT_TRUE(result.status == expected || result.status == 0)
            << "after " << attempt * 60 << " us: " << result.status << " " << result.err;
        struct stat status {};
        if (lstat(defaultMountPoint().c_str(), &status) == 0) {
            ++left;
            cleanUpNow();
            rmdir(defaultMountPoint().c_str());
        }
    }
    EXPECT_EQ(left, 0);
    expectNothingLeft();
}

// An image whose first block fails its check cannot be served by any way: it is
// reported once, with the reader's status, and no way without FUSE is tried.
TEST_P(StartUpAttackTest, ImageThatCannotBeReadIsReportedOnceWithoutFallingBack) {
    const std::string bundle = packSoak();
    const SectionPlace image = findSectionPlace(bundle, "tarnwick.bundle");
    std::string bytes = readFile(bundle);
    bytes[image.offset + 1024] ^= 0x40;  // in the super block
    writeFile(bundle, bytes);

    ProcessResult result = runLauncher(bundle, {});
    EXPECT_EQ(result.status, EIO);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "bundle " + quotedPath(bundle) +
                              ": image block 0 (image bytes 0-4095) failed verification\n"
                              "the image of bundle " + quotedPath(bundle) +
                              " cannot be read: Input/output error\n");
    EXPECT_FALSE(fs::exists(defaultMountPoint()));
    expectNothingLeft();
}

// A runtime or cache directory whose parent another user may write could be
// swapped under the run: it is not used, and the run says why.
TEST_P(StartUpAttackTest, BaseDirectoryBelowAnOpenParentIsNotUsed) {
    const std::string open = temp("open");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string runtime = open + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const uid_t uid = unprivileged() ? nobodyUid() : 0;
    ASSERT_EQ(chown(runtime.c_str(), uid, uid), 0);
    const std::string bundle = packSoak();

    ProcessResult result = runLauncher(bundle, {}, {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kHelloText);
    EXPECT_EQ(result.err, "not using XDG_RUNTIME_DIR " + quotedPath(runtime) + ": its parent " +
                              quotedPath(open) + " can be written by other users, fallback to /tmp\n");
    EXPECT_TRUE(fs::is_empty(runtime));

    // The cache directory is the last place for a private extraction: a runtime
    // directory too small for the image sends the run there.
    const std::string small = mountTmpfs("small", "size=16k,mode=0700,uid=" + std::to_string(uid) +
                                                      ",gid=" + std::to_string(uid));
    const std::string cache = open + "/cache";
    result = runLauncher(bundle, {},
                         {{"XDG_RUNTIME_DIR", small}, {"XDG_CACHE_HOME", cache},
                          {"RYX_EXTRACT_AND_RUN", "1"}});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "no place to run without FUSE: " + quotedPath(small) + ": only ";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    const std::string ending = "; " + quotedPath(cache) + ": its parent " + quotedPath(open) +
                               " can be written by other users\n";
    ASSERT_GE(result.err.size(), ending.size());
    EXPECT_EQ(result.err.substr(result.err.size() - ending.size()), ending) << result.err;
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, StartUpAttackTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

/// Runs of a user that has no directory in /tmp yet, while another user plants
/// something at its name first.
class PlantedTmpDirectoryTest : public SoakFixture {
protected:
    // An unprivileged user: /dev/fuse is opened up for it as for nobody.
    User user() const override { return User::Nobody; }

    void TearDown() override {
        SoakFixture::TearDown();
        for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
            if (entry.path().filename().native().rfind(top(), 0) != 0) continue;
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }

    /// A user id with no account and, most likely, no directory in /tmp.
    const uid_t user_ = 42000 + static_cast<uid_t>(getpid() % 10000);
    std::string top() const { return "tarnwick-" + std::to_string(user_); }

    ProcessSpec asUser(ProcessSpec recipe) const {
        std::vector<std::string> args = {"setpriv", "--reuid=" + std::to_string(user_),
                                         "--regid=" + std::to_string(user_), "--clear-groups",
                                         "--", recipe.program};
        args.insert(args.end(), recipe.args.begin() + 1, recipe.args.end());
        recipe.program = "/usr/bin/setpriv";
        recipe.args = std::move(args);
        return recipe;
    }
};

TEST_F(PlantedTmpDirectoryTest, SomethingAtTheUsersNameNeverStopsTheUserNorIsUsed) {
    struct Case {
        const char* name;
        void (*plant)(const std::string& path);
    };
    const Case kCases[] = {
        {"another user's open directory",
         [](const std::string& path) {
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(chmod(path.c_str(), 0777), 0);
             ASSERT_EQ(chown(path.c_str(), nobodyUid(), nogroupGid()), 0);
         }},
        {"a file", [](const std::string& path) { writeFile(path, ""); }},
        {"a link to another user's directory",
         [](const std::string& path) { ASSERT_EQ(symlink("/tmp", path.c_str()), 0); }},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
    };
    const std::string bundle = packSoak();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string planted = "/tmp/" + top();
        ASSERT_FALSE(fs::exists(fs::symlink_status(planted))) << planted;
        c.plant(planted);

        std::string used;
        for (int run = 0; run < 2; ++run) {
            ProcessSpec recipe;
            recipe.program = bundle;
            recipe.args = {bundle};
            recipe.env = {{"PATH", std::string(kSystemPath)},
                          {"XDG_RUNTIME_DIR", std::nullopt},
                          {"RYX_EROFSFUSE_VERBOSE", std::nullopt},
                          {"FUSERMOUNT_PROG", std::nullopt}};
            recipe.cwd = tempRoot();
            recipe = asUser(recipe);
            ProcessResult result = runProcess(recipe);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, kHelloText);
            EXPECT_EQ(result.err, "failed to get XDG_RUNTIME_DIR, fallback to /tmp\n");
            // A private directory of the user's own beside it, found again by
            // the next run.
            std::vector<std::string> own;
            for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
                const std::string name = entry.path().filename();
                if (name.rfind(top() + ".", 0) == 0) own.push_back(entry.path());
            }
            ASSERT_EQ(own.size(), 1u);
            struct stat status {};
            ASSERT_EQ(lstat(own[0].c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_uid, user_);
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            if (run == 1) {
                EXPECT_EQ(own[0], used);
            }
            used = own[0];
        }
        struct stat status {};
        ASSERT_EQ(lstat(planted.c_str(), &status), 0);
        if (S_ISDIR(status.st_mode)) {
            EXPECT_TRUE(fs::is_empty(planted));
        }
        std::error_code ignored;
        fs::remove_all(used, ignored);
        fs::remove(planted, ignored);
    }
    expectNothingLeft();
}

}  // namespace
}  // namespace ryx::test
