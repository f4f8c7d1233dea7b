// The mount helper: its search along PATH in the driver child, a preset
// FUSERMOUNT_PROG, the hidden driver output, a driver child that is killed or that
// mounts nothing, and the unmount command when only fusermount3 exists.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/bundle_run_fixture.h"
#include "system/quoted_path.h"

namespace ryx::test {
namespace {

constexpr char kSystemHelper[] = "/usr/bin/fusermount3";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using HelperSearchTest = BundleRunFixtureForUsers;

TEST_P(HelperSearchTest, VerboseSearchReportsEachStepAndTakesTheFirstRootHelper) {
    const std::string missing = temp("missing");
    // Listing it is denied to nobody, which passes it over without a word.
    const std::string denied = temp("denied");
    ASSERT_EQ(mkdir(denied.c_str(), 0700), 0);
    ASSERT_EQ(symlink(kSystemHelper, (denied + "/fusermount3").c_str()), 0);
    // A user's own "fusermount" qualifies by name but not by owner; it stays
    // usable for the unmount, which takes the first "fusermount" on PATH.
    const std::string fake = makeUserDirectory("fake");
    writeUserExecutable(fake + "/fusermount",
                        std::string("#!/bin/sh\nexec ") + kSystemHelper + " \"$@\"\n");
    writeUserExecutable(fake + "/fusermount-x", "#!/bin/sh\n");
    const std::string dangling = makeUserDirectory("dangling");
    ASSERT_EQ(symlink(temp("nowhere").c_str(), (dangling + "/fusermount9").c_str()), 0);
    const std::string good = makeUserDirectory("good");
    ASSERT_EQ(symlink(kSystemHelper, (good + "/fusermount3").c_str()), 0);

    std::string path = missing + "::";
    if (unprivileged()) path += denied + ":";
    path += fake + ":" + dangling + ":" + good;
    const std::string directory = makeUserDirectory("mnt");
    ProcessResult result = mountUntilInterrupted(pack(), {"--mount=" + directory}, directory,
                                                 {{"PATH", path}, {"RYX_EROFSFUSE_VERBOSE", ""}});

    const std::string expected = "failed to open directory " + quotedPath(missing) +
                                 ": No such file or directory\n"
                                 "failed to open directory \"\": No such file or directory\n"
                                 "skip " + quotedPath(fake + "/fusermount") + "\n"
                                 "stat error: No such file or directory\n"
                                 "use fusermount:" + good + "/fusermount3\n";
    EXPECT_EQ(result.err.substr(0, expected.size()), expected) << result.err;
}

TEST_P(HelperSearchTest, PresetHelperOrOnlyFusermount3MountsAndUnmounts) {
    const std::string only3 = makeUserDirectory("only3");
    ASSERT_EQ(symlink(kSystemHelper, (only3 + "/fusermount3").c_str()), 0);
    struct Case {
        const char* what;
        EnvChanges env;
        bool verbose;  // the driver's output is shown: only what must not be said is checked
    };
    const Case kCases[] = {
        {"a preset helper is used without a search",
         {{"RYX_EROFSFUSE_VERBOSE", "1"}, {"FUSERMOUNT_PROG", std::string(kSystemHelper)}}, true},
        {"the unmount takes fusermount3 when there is no fusermount", {{"PATH", only3}}, false},
    };
    const std::string bundle = pack();
    const std::string directory = makeUserDirectory("mnt");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ProcessResult result = mountUntilInterrupted(bundle, {"--mount=" + directory}, directory, c.env);
        if (!c.verbose) {
            EXPECT_EQ(result.err, "");
            continue;
        }
        EXPECT_FALSE(contains(result.err, "use fusermount:")) << result.err;
        EXPECT_FALSE(contains(result.err, "fusermount not found")) << result.err;
    }
}

TEST_P(HelperSearchTest, WithoutUnmountProgramRootDetachesTheImageAndOtherwiseItsServerDoes) {
    const std::string empty = makeUserDirectory("empty");
    ProcessResult result = runLauncher(
        pack(PackOptions::notRunnable()), {},
        {{"PATH", empty}, {"FUSERMOUNT_PROG", std::string(kSystemHelper)}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "This RYX is not support for running\n");
    if (!unprivileged()) {
        // Root needs no program to unmount.
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(exists(defaultMountPoint()));
        return;
    }
    // The run leaves the image mounted; its server, which has the helper it
    // mounted with, ends the mount that no run holds.
    EXPECT_EQ(result.err,
              "fusermount error: No such file or directory\n"
              "the image at \"" + defaultMountPoint() + "\" is still mounted: left in place\n");
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
}

INSTANTIATE_TEST_SUITE_P(Users, HelperSearchTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

/// Cases that only an unprivileged mount reaches: root mounts without a helper.
class UnprivilegedDriverTest : public BundleRunFixture {
protected:
    User user() const override { return User::Nobody; }
};

TEST_F(UnprivilegedDriverTest, DriverOutputIsHiddenUnlessVerbose) {
    // Without a helper the FUSE library cannot mount; the driver says why, and
    // still ends with 0, so only the launcher's own check reports the failure.
    const std::string bundle = pack();
    const std::string directory = makeUserDirectory("mnt");
    const EnvChanges noHelper = {{"PATH", makeUserDirectory("empty")}};
    const std::string nothingMounted = "nothing was mounted at " + quotedPath(directory) +
                                       ": the driver could not set up the FUSE mount\n";

    ProcessResult quiet = runLauncher(bundle, {"--mount=" + directory}, noHelper);
    EXPECT_EQ(quiet.status, 255);
    EXPECT_EQ(quiet.err, nothingMounted);

    EnvChanges verbose = noHelper;
    verbose["RYX_EROFSFUSE_VERBOSE"] = "";
    ProcessResult loud = runLauncher(bundle, {"--mount=" + directory}, verbose);
    EXPECT_EQ(loud.status, 255);
    EXPECT_TRUE(contains(loud.err, "fusermount not found\n")) << loud.err;
    EXPECT_TRUE(contains(loud.err, "Error: $FUSERMOUNT_PROG not set\n")) << loud.err;
    EXPECT_TRUE(loud.err.size() > nothingMounted.size() &&
                loud.err.compare(loud.err.size() - nothingMounted.size(), nothingMounted.size(),
                                 nothingMounted) == 0)
        << loud.err;
    EXPECT_FALSE(isMountPoint(directory));
}

TEST_F(UnprivilegedDriverTest, DriverChildKilledBySignal) {
    // The FUSE library starts the helper from the driver child itself, so a
    // helper that kills its parent kills the driver child.
    const std::string killer = temp("kill-parent");
    writeUserExecutable(killer, "#!/bin/sh\nkill -KILL $PPID\n");
    const std::string directory = makeUserDirectory("mnt");
    ProcessResult result =
        runLauncher(pack(), {"--mount=" + directory}, {{"FUSERMOUNT_PROG", killer}});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, std::string("erofsfuse terminated due to signal ") + strsignal(SIGKILL) +
                              "\n");
    EXPECT_FALSE(isMountPoint(directory));
    EXPECT_TRUE(exists(directory));
}

TEST_F(UnprivilegedDriverTest, DriverThatEndsWellWithoutAMountIsAFailure) {
    // This helper hands back a FUSE device that was never mounted: the driver
    // detaches its server and ends with 0, yet nothing is mounted.
    const std::string directory = makeUserDirectory("mnt");
    ProcessResult result = runLauncher(pack(), {"--mount=" + directory},
                                       {{"FUSERMOUNT_PROG", std::string(RYX_FAKE_FUSERMOUNT)}});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "nothing was mounted at " + quotedPath(directory) +
                              ": the driver could not set up the FUSE mount\n");
    EXPECT_FALSE(isMountPoint(directory));
}

}  // namespace
}  // namespace ryx::test
