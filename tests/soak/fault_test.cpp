// Faults against real FUSE: a full destination, a read-only runtime directory, a
// truncated bundle, a killed image server or driver child, an unmount command
// that fails, a launcher killed outright, and a loader that leaves a child
// behind. Each ends with its own message and status and leaves only what the
// behaviour promises to leave.
#include <elf.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "soak_fixture.h"
#include "support/elf_writer.h"
#include "support/temp_dir.h"
#include "system/quoted_path.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

constexpr char kBundleSection[] = "tarnwick.bundle";

/// Bytes that no compression can shrink, the same for the same seed.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::string errorText(int error) { return std::strerror(error); }

class FaultTest : public SoakFixtureForUsers {
protected:
    std::string recordedDigest(const std::string& bundle) const {
        ProcessResult printed = runLauncher(bundle, {"--print-meta"});
        return nlohmann::json::parse(printed.out).at("digest").get<std::string>();
    }
};

using FullFilesystemTest = FaultTest;

TEST_P(FullFilesystemTest, ExtractionWithoutRoomWritesNothingAndSparesTheBundle) {
    // The image holds far more than the destination takes: the extraction is
    // refused before the destination is made.
    Tree extra;
    for (unsigned part = 1; part <= 4; ++part) {
        extra["big/part-" + std::to_string(part) + ".bin"] = TreeEntry::file(noise(96 * 1024, part));
    }
    const std::string bundle = packSoak(uuid(), extra);
    const std::string bundleBytes = readFile(bundle);
    std::string options = "size=256k,mode=0755";
    if (unprivileged()) {
        options += ",uid=" + std::to_string(nobodyUid()) + ",gid=" + std::to_string(nogroupGid());
    }
    const std::string disk = mountTmpfs("full", options);
    const std::string destination = disk + "/out";

    ProcessResult result = runLauncher(bundle, {"--extract=" + destination});
    EXPECT_EQ(result.status, ENOSPC);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "failed to extract bundle from " + quotedPath(bundle) +
                              " to " + destination + ": " + errorText(ENOSPC) + "\n");
    EXPECT_TRUE(fs::is_empty(disk)) << "something was written";
    expectNothingLeft();

    // The bundle is untouched and still runs.
    EXPECT_TRUE(readFile(bundle) == bundleBytes) << "the bundle file changed";
    ProcessResult again = runLauncher(bundle, {});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, kHelloText);
    expectNothingLeft();
}

using ReadOnlyRuntimeDirectoryTest = FaultTest;

TEST_P(ReadOnlyRuntimeDirectoryTest, MountPointCannotBeCreatedAndNothingIsMade) {
    // Root passes over permission bits, so it gets a read-only file system;
    // nobody gets a directory without write permission.
    std::string runtime;
    int error = 0;
    if (unprivileged()) {
        runtime = makeUserDirectory("read-only-runtime", 0555);
        error = EACCES;
    } else {
        runtime = mountTmpfs("read-only-runtime", "size=64k,mode=0755", true);
        error = EROFS;
    }
    ProcessResult result = runLauncher(packSoak(), {}, {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_EQ(result.status, error);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "couldn't create mount point " +
                              quotedPath(runtime + "/tarnwick/RYX/" + uuid()) + ": " +
                              errorText(error) + "\n");
    EXPECT_TRUE(directoryEntries(runtime).empty());
    expectNothingLeft();
}

using TruncatedBundleTest = FaultTest;

TEST_P(TruncatedBundleTest, CutInsideTheImageTakesTheSectionTableWithIt) {
    // The packer puts the section table after the image, so the reader fails on
    // the missing table before anything is made or mounted.
    const std::string bundle = packSoak();
    const std::string bytes = readFile(bundle);
    const SectionPlace image = findSectionPlace(bundle, kBundleSection);
    ASSERT_GT(image.headerPosition, image.offset + image.size);
    for (std::uint64_t cut : {image.offset + 1, image.offset + image.size / 2,
                              image.offset + image.size - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        writeFile(bundle, std::string_view(bytes).substr(0, cut));
        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "incomplete read section header string table of" + bundle + "\n");
        EXPECT_TRUE(directoryEntries(runtimeDirectory()).empty());
    }
    expectNothingLeft();
}

TEST_P(TruncatedBundleTest, ImageCutShortAtTheEndOfTheFileIsAFailedRead) {
    // A bundle whose image is the last thing in the file: the image is copied
    // past the end, its header pointed at the copy, and the copy cut in half.
    // With a Merkle tree the launcher sees that before it reads anything.
    struct Case {
        bool aligned;
        bool verity;
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        const bool aligned = c.aligned;
        SCOPED_TRACE(aligned ? "page-aligned image (mapped)" : "unaligned image (read)");
        SCOPED_TRACE(c.verity ? "with tree" : "without tree");
        const std::string bundle = packSoak(uuid(), {}, c.verity);
        const std::string digest = recordedDigest(bundle);
        const SectionPlace image = findSectionPlace(bundle, kBundleSection);
        std::string bytes = readFile(bundle);
        const std::string imageBytes = bytes.substr(image.offset, image.size);
        const std::uint64_t moved = (bytes.size() + 4095) / 4096 * 4096 + (aligned ? 0 : 1);
        bytes.resize(moved, '\0');
        bytes += imageBytes.substr(0, imageBytes.size() / 2);
        std::memcpy(bytes.data() + image.headerPosition + offsetof(Elf64_Shdr, sh_offset), &moved,
                    sizeof moved);
        writeFile(bundle, bytes);

        ProcessResult result = runLauncher(bundle, {});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.verity ? "unexpected end of RYX section\n"
                                       : "unexpected end of RYX section\n"
                                         "bundle digest mismatched, expected: " + digest + " calculated: \n");
        // The image is checked before any mount point is made.
        EXPECT_FALSE(exists(defaultMountPoint()));
        expectNothingLeft();
    }
}

using DriverFaultTest = FaultTest;

TEST_P(DriverFaultTest, ImageServerKilledWhileTheLoaderRuns) {
    const std::string bundle = packSoak();
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    Subprocess launcher(launcherSpec(bundle, {"--", "wait", pidFile}));
    const std::string loader = waitForLine(pidFile);
    ASSERT_FALSE(loader.empty()) << launcher.currentErr();
    const std::vector<pid_t> servers = imageServers(bundle, launcher.pid());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(kill(servers[0], SIGKILL), 0);
    ASSERT_TRUE(waitUntilGone(servers[0]));

    // The loader's next read fails on the aborted connection; the launcher ends
    // with the loader's status and still detaches and removes the mount point.
    ASSERT_EQ(kill(std::stoi(loader), SIGUSR1), 0);
    ProcessResult result = launcher.wait();
    // Which error the read meets depends on timing: "aborted" while the kernel
    // tears the connection down, "not connected" after, and a plain I/O error
    // when a server thread that has not yet died answered it (its own read of
    // the bundle file is cut short by the pending kill). The server counts as
    // gone once its main thread is a zombie, so all three can happen.
    EXPECT_TRUE(result.status == ECONNABORTED || result.status == ENOTCONN || result.status == EIO)
        << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "read " + defaultMountPoint() + "/hello.txt: " +
                              errorText(result.status) + "\n");
    expectNothingLeft();
}

TEST_P(DriverFaultTest, LauncherKilledOutrightIsUnmountedByItsImageServer) {
    const std::string bundle = packSoak();
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    Subprocess launcher(launcherSpec(bundle, {"--", "wait", pidFile}));
    const std::string loaderText = waitForLine(pidFile);
    ASSERT_FALSE(loaderText.empty()) << launcher.currentErr();
    const pid_t loader = std::stoi(loaderText);
    launcher.sendSignal(SIGKILL);
    ProcessResult killed = launcher.wait();
    EXPECT_EQ(killed.signal, SIGKILL);

    // No cleanup ran, and no run holds the mount any more: its server detaches
    // it and removes the mount point. The loader runs on.
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    EXPECT_EQ(mountCount(defaultMountPoint()), 0u);
    EXPECT_TRUE(isRunning(loader));

    // The next run mounts afresh.
    ProcessResult next = runLauncher(bundle, {"--", "status", "4"});
    EXPECT_EQ(next.status, 4);
    EXPECT_EQ(next.out, kHelloText);
    EXPECT_EQ(next.err, "");

    ASSERT_EQ(kill(loader, SIGUSR1), 0);
    EXPECT_TRUE(waitUntilGone(loader));
    expectNothingLeft();
}

TEST_P(DriverFaultTest, ServerThatDiedLeavesAMountThatTheNextRunReplaces) {
    const std::string bundle = packSoak();
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    Subprocess launcher(launcherSpec(bundle, {"--", "wait", pidFile}));
    const std::string loaderText = waitForLine(pidFile);
    ASSERT_FALSE(loaderText.empty()) << launcher.currentErr();
    const std::vector<pid_t> servers = imageServers(bundle, launcher.pid());
    ASSERT_EQ(servers.size(), 1u);
    // Server and launcher killed: a mount that answers ENOTCONN, and nobody to end it.
    ASSERT_EQ(kill(servers[0], SIGKILL), 0);
    launcher.sendSignal(SIGKILL);
    EXPECT_EQ(launcher.wait().signal, SIGKILL);
    ASSERT_TRUE(waitUntilGone(servers[0]));
    EXPECT_EQ(mountCount(defaultMountPoint()), 1u);

    // It is detached, and the image mounted there afresh.
    ProcessResult next = runLauncher(bundle, {"--", "status", "4"});
    EXPECT_EQ(next.status, 4);
    EXPECT_EQ(next.out, kHelloText);
    EXPECT_EQ(next.err, "");

    kill(std::stoi(loaderText), SIGKILL);
    EXPECT_TRUE(waitUntilGone(std::stoi(loaderText)));
    expectNothingLeft();
}

TEST_P(DriverFaultTest, LoaderLeavesAChildThatKeepsReadingAfterTheLazyUnmount) {
    const std::string bundle = packSoak();
    const std::string reports = makeUserDirectory("reports");
    ProcessResult result = runLauncher(bundle, {"--", "fork-child", reports, "7"});
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::string childText = waitForLine(reports + "/child.pid");
    ASSERT_FALSE(childText.empty());
    const pid_t child = std::stoi(childText);

    // Detached and removed, while the image server goes on serving the child.
    EXPECT_FALSE(isMountPoint(defaultMountPoint()));
    EXPECT_FALSE(exists(defaultMountPoint()));
    EXPECT_TRUE(isRunning(child));
    EXPECT_EQ(imageServers(bundle, 0).size(), 1u);

    ASSERT_EQ(kill(child, SIGUSR1), 0);
    EXPECT_EQ(waitForLine(reports + "/child.report") + "\n", std::string("read: ") + kHelloText);
    EXPECT_TRUE(waitUntilGone(child));
    // The server ends with its last user.
    expectNothingLeft();
}

/// The unmount command fails while the server answers nothing. Only nobody's runs
/// use the command: root detaches the image itself.
using UnmountCommandFaultTest = FaultTest;

TEST_P(UnmountCommandFaultTest, FailedUnmountNeverWalksIntoAServerThatDoesNotAnswer) {
    const std::string bundle = packSoak();
    const std::string fake = makeUserDirectory("fake");
    const std::string pidFile = makeUserDirectory("pids") + "/loader";
    // The unmount fails, and the image server stops answering just before.
    writeUserExecutable(fake + "/fusermount",
                        "#!/bin/sh\nkill -STOP $(cat " + fake + "/server)\nexit 1\n");
    Subprocess launcher(
        launcherSpec(bundle, {"--", "wait", pidFile}, {{"PATH", fake + ":" + kSystemPath}}));
    const std::string loader = waitForLine(pidFile);
    ASSERT_FALSE(loader.empty()) << launcher.currentErr();
    const std::vector<pid_t> servers = imageServers(bundle, launcher.pid());
    ASSERT_EQ(servers.size(), 1u);
    writeFile(fake + "/server", std::to_string(servers[0]) + "\n");
    ASSERT_EQ(kill(std::stoi(loader), SIGUSR1), 0);

    // Removing the mount point would have to list the stopped server's root and
    // would wait for ever.
    ProcessResult result = launcher.wait(std::chrono::seconds(30));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "the image at \"" + defaultMountPoint() +
                              "\" is still mounted: left in place\n");
    EXPECT_EQ(mountCount(defaultMountPoint()), 1u);

    // Once it answers again, the server ends the mount that no run holds.
    kill(servers[0], SIGCONT);
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    expectNothingLeft();
}

TEST_P(DriverFaultTest, UnmountCommandThatFailsLeavesTheStatusAloneAndTheMountToItsServer) {
    const std::string bundle = packSoak();
    const std::string fake = makeUserDirectory("fake");
    writeUserExecutable(fake + "/fusermount",
                        "#!/bin/sh\necho \"$@\" > " + fake + "/arguments\nexit 1\n");
    ProcessResult result = runLauncher(bundle, {"--", "status", "3"},
                                       {{"PATH", fake + ":" + kSystemPath}});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, kHelloText);
    if (!unprivileged()) {
        // Root detaches the image itself and never runs the command.
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(exists(fake + "/arguments"));
        EXPECT_FALSE(exists(defaultMountPoint()));
        expectNothingLeft();
        return;
    }
    // The image is still attached: the cleanup leaves the mount point alone.
    EXPECT_EQ(result.err, "the image at \"" + defaultMountPoint() +
                              "\" is still mounted: left in place\n");
    EXPECT_EQ(readFile(fake + "/arguments"), "-z -u " + defaultMountPoint() + "\n");
    // No run holds the mount any more: its server ends it with the helper it
    // mounted with.
    EXPECT_TRUE(waitForMountEnd(defaultMountPoint()));
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, FullFilesystemTest, ::testing::Values(User::Root, User::Nobody),
                         userName);
INSTANTIATE_TEST_SUITE_P(Users, ReadOnlyRuntimeDirectoryTest,
                         ::testing::Values(User::Root, User::Nobody), userName);
INSTANTIATE_TEST_SUITE_P(Users, TruncatedBundleTest, ::testing::Values(User::Root), userName);
INSTANTIATE_TEST_SUITE_P(Users, DriverFaultTest, ::testing::Values(User::Root, User::Nobody),
                         userName);
INSTANTIATE_TEST_SUITE_P(Users, UnmountCommandFaultTest, ::testing::Values(User::Nobody), userName);

/// The driver child ends before the mount only as nobody, whose mount goes
/// through a helper that the test can replace.
class UnprivilegedDriverFaultTest : public SoakFixture {
protected:
    User user() const override { return User::Nobody; }
};

TEST_F(UnprivilegedDriverFaultTest, DriverChildKilledEndsMountModeAndRunsFallBack) {
    // The FUSE library starts the helper from the driver child, so a helper
    // that kills its parent kills the driver child.
    const std::string killer = temp("kill-parent");
    writeUserExecutable(killer, "#!/bin/sh\nkill -KILL $PPID\n");
    const std::string bundle = packSoak();
    const std::string target = makeUserDirectory("target");

    // Mount mode exists to mount: the driver's end is its end.
    ProcessResult mounting =
        runLauncher(bundle, {"--mount=" + target}, {{"FUSERMOUNT_PROG", killer}});
    EXPECT_EQ(mounting.status, 255);
    EXPECT_EQ(mounting.out, "");
    EXPECT_EQ(mounting.err, "erofsfuse terminated due to signal " +
                                std::string(strsignal(SIGKILL)) + "\n");
    EXPECT_FALSE(isMountPoint(target));

    // A run mounts in a namespace of its own instead, with no helper, and
    // removes the default mount point made for the failed mount.
    ProcessResult running = runLauncher(bundle, {}, {{"FUSERMOUNT_PROG", killer}});
    EXPECT_EQ(running.status, 0) << running.err;
    EXPECT_EQ(running.out, "hello from the image\n");
    EXPECT_EQ(running.err, "");
    EXPECT_FALSE(fs::exists(defaultMountPoint()));
    expectNothingLeft();
}

}  // namespace
}  // namespace ryx::test
