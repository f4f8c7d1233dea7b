// Attacks on the run's lifetime, against real FUSE: signals that land while the
// image is being mounted or that the launcher does not handle by name, a write
// into a closed pipe, an image whose server dies at once, an unmount command
// that never ends, and a bundle started through PATH from a directory that holds
// a planted file of its name. Each must end with its own status and leave
// nothing mounted.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "soak_fixture.h"
#include "support/bundle_fixture.h"
#include "support/elf_writer.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "system/quoted_path.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

using SignalAttackTest = SoakFixtureForUsers;

TEST_P(SignalAttackTest, SignalWhileTheImageIsBeingMountedNeverLeavesItMounted) {
    const std::string bundle = packSoak();
    const std::string directory = makeUserDirectory("mnt");
    // The signal lands at every moment of the first 30 ms, the whole start
    // (as root the image is mounted after about 5 ms, as nobody after about 15).
    int leftMounted = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        Subprocess launcher(launcherSpec(bundle, {"--mount=" + directory}));
        std::this_thread::sleep_for(std::chrono::microseconds(500 * attempt));
        launcher.sendSignal(SIGTERM);
        ProcessResult result = launcher.wait();
        EXPECT_EQ(result.status, 143) << "after " << attempt * 500 << " us: " << result.err;
        if (isMountPoint(directory)) {
            ++leftMounted;
            cleanUpNow();
        }
    }
    EXPECT_EQ(leftMounted, 0);
    expectNothingLeft();
}

TEST_P(SignalAttackTest, EveryOtherTerminatingSignalUnmountsAndEndsWith128PlusItsNumber) {
    const std::string bundle = packSoak();
    const std::string directory = makeUserDirectory("mnt");
    for (int signal : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGRTMIN + 2}) {
        SCOPED_TRACE(strsignal(signal));
        Subprocess launcher(launcherSpec(bundle, {"--mount=" + directory}));
        ASSERT_TRUE(waitForMount(launcher, directory)) << launcher.currentErr();
        launcher.sendSignal(signal);
        ProcessResult result = launcher.wait();
        EXPECT_FALSE(result.signaled);
        EXPECT_EQ(result.status, 128 + signal);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(isMountPoint(directory));
    }
    expectNothingLeft();
}

TEST_P(SignalAttackTest, WriteIntoAClosedPipeFailsWithoutEndingTheRun) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case kCases[] = {
        // The image is mounted when "This RYX is not support for running" is written.
        {{}, 0, ""},
        {{"--print-meta"}, 1, "failed to write standard output: " + std::string(strerror(EPIPE)) + "\n"},
        {{"--help"}, 1, "failed to write standard output: " + std::string(strerror(EPIPE)) + "\n"},
    };
    const std::string bundle = pack(PackOptions::notRunnable());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args.empty() ? "run" : c.args[0]);
        ProcessSpec recipe = launcherSpec(bundle, c.args);
        recipe.outputIntoClosedPipe = true;
        ProcessResult result = runProcess(recipe);
        EXPECT_FALSE(result.signaled) << result.signal;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(exists(defaultMountPoint()));
    }
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, SignalAttackTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

using RunningFileTest = SoakFixtureForUsers;

TEST_P(RunningFileTest, RunFromPathReadsTheRunningFileAndNeverOneInTheWorkingDirectory) {
    const std::string bin = makeUserDirectory("bin");
    const std::string bundle = bin + "/app.ryx";
    fs::rename(packSoak(), bundle);
    // A valid bundle, not meant for running, planted where argv[0] would lead.
    fs::rename(pack(PackOptions::notRunnable()), temp("app.ryx"));

    ProcessSpec recipe = launcherSpec(bundle, {"--", "status", "6"}, {{"PATH", bin + ":" + kSystemPath}});
    // Started by name, as a shell finds it through PATH (setpriv searches PATH too).
    for (std::string& word : recipe.args) {
        if (word == bundle) word = "app.ryx";
    }
    ProcessResult result = runProcess(recipe);
    EXPECT_EQ(result.status, 6) << result.err;
    EXPECT_EQ(result.out, kHelloText);
    EXPECT_EQ(result.err, "");
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, RunningFileTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

/// Faults of the driver and the unmount command; they are the same for every user.
class CleanupAttackTest : public SoakFixture {};

/// The unmount command hangs; only nobody's runs use it (root detaches the image itself).
class UnmountCommandAttackTest : public SoakFixture {
protected:
    User user() const override { return User::Nobody; }
};

TEST_F(UnmountCommandAttackTest, UnmountCommandThatNeverEndsIsGivenUpAfterTenSeconds) {
    const std::string bundle = packSoak();
    const std::string fake = makeUserDirectory("fake");
    writeUserExecutable(fake + "/fusermount",
                        "#!/bin/sh\necho $$ > " + fake + "/pid\nexec sleep 600\n");
    // Without the bound the run would wait for ever, until the 60 s limit of the
    // test's own wait kills it.
    ProcessResult result = runLauncher(bundle, {"--", "status", "3"},
                                       {{"PATH", fake + ":" + kSystemPath}});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, kHelloText);
    // The image is still mounted, so the mount point stays as it is.
    EXPECT_EQ(result.err, "fusermount did not end within 10 s: it was stopped\n"
                          "the image at \"" + defaultMountPoint() +
                              "\" is still mounted: left in place\n");
    const std::string hung = readFile(fake + "/pid");
    ASSERT_FALSE(hung.empty());
    EXPECT_TRUE(waitUntilGone(std::stoi(hung)));

    // No run holds the mount any more: its server ends it.
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    expectNothingLeft();
}

TEST_F(CleanupAttackTest, ImageWhoseServerEndsAtOnceCountsAsMountedAndIsUnmounted) {
    // A root inode of an unknown format: the image passes its digest and its super
    // block reads, so the driver mounts it and ends with 0, but the server ends at
    // the first look at the root and leaves a mount that answers nothing.
    const std::string tree = makeUserDirectory("tree");
    createTree(tree, {{"loader", TreeEntry::executable("#!/bin/sh\n")}});
    const std::string image = temp("broken.img");
    ProcessSpec mkfs;
    mkfs.program = mkfsErofsPath();
    mkfs.args = {"mkfs.erofs", image, tree};
    ProcessResult made = runProcess(mkfs);
    ASSERT_EQ(made.status, 0) << made.err;
    std::string bytes = readFile(image);
    ASSERT_GT(bytes.size(), 1024u + 44u);
    const auto little = [&bytes](std::size_t at, int size) {
        std::uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    const std::uint64_t blockSize = std::uint64_t{1} << little(1024 + 12, 1);
    const std::uint64_t rootInode = little(1024 + 40, 4) * blockSize + little(1024 + 14, 2) * 32;
    ASSERT_LT(rootInode + 2, bytes.size());
    bytes[rootInode] = '\xff';
    bytes[rootInode + 1] = '\xff';
    writeFile(image, bytes);

    BundleSpec recipe;
    recipe.imagePath = image;
    MetaSpec meta;
    meta.uuid = uuid();
    recipe.metaJson = minimalMeta(meta);
    recipe.outputPath = temp("broken.ryx");
    const std::string bundle = packBundle(recipe);
    ASSERT_EQ(chmod(bundle.c_str(), 0755), 0);

    ProcessResult result = runLauncher(bundle, {});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "the image mounted at " + quotedPath(defaultMountPoint()) +
                              " could not be served\n");
    // The dead mount was detached and its directory removed: the next run of the
    // bundle meets the same fault, not a leftover.
    EXPECT_FALSE(isMountPoint(defaultMountPoint()));
    EXPECT_FALSE(exists(defaultMountPoint()));
    EXPECT_EQ(runLauncher(bundle, {}).err, result.err);
    expectNothingLeft();
}

}  // namespace
}  // namespace ryx::test
