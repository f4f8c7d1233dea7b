// Runs where FUSE cannot be used as usual: a mount inside a namespace of the
// run's own where only the helper is missing, else the image extracted into a
// private directory. Output and status stay those of a run through the mount,
// and nothing of the run stays behind.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "no_fuse_fixture.h"
#include "support/elf_writer.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

/// The loader's words and a file of the application go to standard output; where
/// it runs from and its user id map to standard error.
constexpr const char* kReportingLoader =
    "printf '[%s]\\n' \"$@\"\n"
    "cat \"$TARNWICK_RYX_APPROOT/marker.txt\"\n"
    "read inside outside count < /proc/self/uid_map\n"
    "echo \"root=$TARNWICK_RYX_APPROOT map=$inside $outside $count\" >&2\n"
    "exit 3";

const std::vector<std::string> kLoaderWords = {"--", "first word", "", "x"};
constexpr const char* kLoaderOutput = "[first word]\n[]\n[x]\napp files\n";

std::string appRootIn(const std::string& imageRoot) {
    return imageRoot + "/layers/org.test.app/main/files";
}

class RunWithoutFuseTest : public NoFuseRunTest {
protected:
    void SetUp() override {
        NoFuseRunTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        writeLoaderScript(kReportingLoader);
        addAppFiles();
        // Read-only directories, which an ordinary user's cleanup must open up
        // before it can empty them.
        writeImageFile("locked/inner/file.txt", "inside\n", 0444);
        makeImageDirectory("locked/inner", 0555);
        makeImageDirectory("locked", 0500);
        bundle_ = pack();
    }

    std::string bundle_;
};

struct RouteCase {
    const char* name;
    FuseBlock block;
    /// "" for the namespace route (no line of its own); else the text of the line
    /// before ": running from".
    std::string fallbackLine;
    /// The user id map the loader sees.
    const char* map;
};

const FuseBlock kNoHelper{.helperOnPath = false};
const FuseBlock kNoHelperNoNamespaces{.helperOnPath = false, .denyUserNamespaces = true};
const FuseBlock kDeviceClosed{.device = FuseBlock::Device::ClosedToUser};
const FuseBlock kFailingHelper{.env = {{"FUSERMOUNT_PROG", "/bin/false"}}};
const FuseBlock kFailingHelperNoNamespaces{.denyUserNamespaces = true,
                                           .env = {{"FUSERMOUNT_PROG", "/bin/false"}}};
const FuseBlock kRootDeviceNotFuse{.asNobody = false, .device = FuseBlock::Device::ClosedToUser};
const FuseBlock kRootAsked{.asNobody = false, .env = {{"RYX_EXTRACT_AND_RUN", ""}}};
const FuseBlock kNobodyAsked{.env = {{"RYX_EXTRACT_AND_RUN", "1"}}};

const RouteCase kRouteCases[] = {
    {"no helper: mounted in a namespace of its own", kNoHelper, "", "65534 65534 1"},
    {"no helper, namespaces refused", kNoHelperNoNamespaces,
     "FUSE could not be used (no set-user-ID fusermount, and user namespaces are refused: "
     "Operation not permitted)",
     "0 0 4294967295"},
    {"device closed to the user", kDeviceClosed,
     "FUSE could not be used (/dev/fuse: Permission denied)", "0 0 4294967295"},
    {"failing helper: mounted in a namespace of its own", kFailingHelper, "", "65534 65534 1"},
    {"failing helper, namespaces refused", kFailingHelperNoNamespaces,
     "FUSE could not be used (the FUSE mount failed, and user namespaces are refused: "
     "Operation not permitted)",
     "0 0 4294967295"},
    // Root opens any file, but the kernel mounts nothing on a device that is not
    // FUSE's, in a namespace of its own neither.
    {"root, the device is no FUSE device", kRootDeviceNotFuse,
     "FUSE could not be used (the FUSE mount failed, also inside a namespace of its own)",
     "0 0 1"},
    {"root, RYX_EXTRACT_AND_RUN", kRootAsked, "RYX_EXTRACT_AND_RUN is set", "0 0 4294967295"},
    {"nobody, RYX_EXTRACT_AND_RUN", kNobodyAsked, "RYX_EXTRACT_AND_RUN is set",
     "0 0 4294967295"},
};

TEST_F(RunWithoutFuseTest, EveryRouteGivesTheOutputAndStatusOfTheMountedRun) {
    const ProcessResult mounted = runLauncher(bundle_, kLoaderWords);
    ASSERT_EQ(mounted.status, 3) << mounted.err;
    ASSERT_EQ(mounted.out, kLoaderOutput);
    expectNothingLeft();

    for (const RouteCase& route : kRouteCases) {
        SCOPED_TRACE(route.name);
        if (route.fallbackLine.empty() && !userNamespacesUsable()) continue;
        const std::string home = homeOf(route.block.asNobody);

        const ProcessResult result = runBlocked(bundle_, kLoaderWords, route.block);

        EXPECT_EQ(result.status, mounted.status) << result.err;
        EXPECT_EQ(result.out, mounted.out);
        std::string imageRoot = "(" + privateDirectoryPattern(home) + ")";
        std::string expected;
        if (!route.fallbackLine.empty()) {
            expected = std::regex_replace(route.fallbackLine, std::regex(R"([()])"), R"(\$&)") +
                       ": running from \"" + imageRoot + "\"\n";
            imageRoot = "\\1";
        }
        expected += "root=" + appRootIn(imageRoot) + " map=" + route.map + "\n";
        EXPECT_TRUE(std::regex_match(result.err, std::regex(expected)))
            << result.err << "does not match\n"
            << expected;
        expectNothingLeft();
    }
}

TEST_F(RunWithoutFuseTest, MountModeHasNoFallback) {
    const std::string target = homeOf(true) + "/target";
    fs::create_directories(target);
    ASSERT_EQ(::chown(target.c_str(), nobodyUid(), nogroupGid()), 0);

    const ProcessResult result = runBlocked(bundle_, {"--mount=" + target}, kDeviceClosed);

    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "nothing was mounted at \"" + target +
                              "\": the driver could not set up the FUSE mount\n");
    expectNothingLeft();
}

TEST_F(RunWithoutFuseTest, ExtractionNeedsNoFuse) {
    const std::string destination = homeOf(true) + "/out";

    const ProcessResult result = runBlocked(bundle_, {"--extract=" + destination}, kDeviceClosed);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(destination + "/layers/org.test.app/main/files/marker.txt"),
              "app files\n");
    expectNothingLeft();
}

/// Where the private directory goes: the runtime directory when it has room and
/// runs programs, else the cache directory; a full disk during the extraction
/// leaves nothing. Each case mounts small file systems in the run's own
/// namespace and lists, from there, what the run left.
TEST_F(RunWithoutFuseTest, PlaceOfThePrivateDirectory) {
    // 40 files of 16 KiB that do not compress: about 700 KiB unpacked.
    std::string noise;
    for (std::uint32_t x = 12345; noise.size() < 16384;) {
        x = x * 1103515245 + 12345;
        noise += static_cast<char>(x >> 16);
    }
    for (int i = 0; i < 40; ++i) writeImageFile("data/" + std::to_string(i), noise + char(i));
    const std::string bundle = pack();
    const std::string home = homeOf(false);
    const std::string cache = cacheOf(false);
    const std::string listing = temp("left.txt");
    const auto tmpfs = [](const std::string& options, const std::string& at) {
        return "/bin/mount -t tmpfs -o mode=700," + options + " none '" + at + "' || exit 98\n";
    };
    struct PlaceCase {
        const char* name;
        std::string setup;
        int status;
        std::string err;  // a pattern
    };
    const std::string runDirectory = "(" + privateDirectoryPattern(home) + ")";
    const std::string cacheDirectory = "(" + privateDirectoryPattern(cache) + ")";
    const PlaceCase cases[] = {
        {"runtime directory with room", tmpfs("size=4m", home), 3,
         "RYX_EXTRACT_AND_RUN is set: running from \"" + runDirectory + "\"\nroot=" +
             appRootIn("\\1") + " map=0 0 4294967295\n"},
        {"runtime directory noexec", tmpfs("size=4m,noexec", home), 3,
         "RYX_EXTRACT_AND_RUN is set: running from \"" + cacheDirectory + "\"\nroot=" +
             appRootIn("\\1") + " map=0 0 4294967295\n"},
        {"runtime directory too small, cache directory too",
         tmpfs("size=256k", home) + tmpfs("size=128k", cache), 255,
         "no place to run without FUSE: \"" + home + "\": only \\d+ bytes free, \\d+ needed; \"" +
             cache + "\": only \\d+ bytes free, \\d+ needed\n"},
        // Room enough by bytes, but the files run out of inodes half way.
        {"full disk during the extraction", tmpfs("size=4m,nr_inodes=24", home), 28,
         "RYX_EXTRACT_AND_RUN is set: running from \"" + runDirectory +
             "\"\nfailed to extract bundle from \"" + bundle + "\" to \\1: "
             "No space left on device.*\n"},
    };
    for (const PlaceCase& item : cases) {
        SCOPED_TRACE(item.name);
        FuseBlock block = kRootAsked;
        block.setup = item.setup;
        block.afterwards = "ls -A '" + home + "/tarnwick/RYX' '" + cache +
                           "/tarnwick/RYX' > '" + listing + "' 2>/dev/null";
        fs::remove(listing);

        const ProcessResult result = runBlocked(bundle, kLoaderWords, block);

        EXPECT_EQ(result.status, item.status) << result.err;
        EXPECT_EQ(result.out, item.status == 3 ? kLoaderOutput : "");
        EXPECT_TRUE(std::regex_match(result.err, std::regex(item.err)))
            << result.err << "does not match\n" << item.err;
        std::ifstream left(listing);
        std::string line;
        while (std::getline(left, line)) {
            EXPECT_TRUE(line.empty() || line.back() == ':' || line.rfind(uuid(), 0) != 0)
                << "left behind: " << line;
        }
        expectNothingLeft();
    }
}

/// A loader that notes its process id in `pidFile`, then sleeps; the launcher
/// neither forwards signals nor waits for it after one.
class SignalWithoutFuseTest : public NoFuseRunTest {
protected:
    std::string packSleepingLoader(const std::string& pidFile) {
        writeLoaderScript("echo $$ > '" + pidFile + "'\nexec sleep 60");
        addAppFiles();
        return pack();
    }

    /// Waits until the loader noted its process id; 0 when it never did.
    static pid_t waitForLoader(const std::string& pidFile) {
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(pidFile);
            pid_t pid = 0;
            if (in >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
};

struct SignalCase {
    const char* name;
    FuseBlock block;
    int signal;
};

TEST_F(SignalWithoutFuseTest, HandledSignalsRemoveThePrivateDirectory) {
    const SignalCase cases[] = {
        {"SIGINT, extracted", kDeviceClosed, SIGINT},
        {"SIGTERM, extracted", kRootAsked, SIGTERM},
        {"SIGTERM, mounted in a namespace of its own", kNoHelper, SIGTERM},
        {"SIGINT, mounted in a namespace of its own", kNoHelper, SIGINT},
    };
    for (const SignalCase& item : cases) {
        SCOPED_TRACE(item.name);
        if (item.block.env.empty() && !item.block.helperOnPath && !userNamespacesUsable()) continue;
        const std::string pidFile = homeOf(item.block.asNobody) + "/loader.pid";
        fs::remove(pidFile);
        const std::string bundle = packSleepingLoader(pidFile);
        Subprocess run(blockedSpec(bundle, {}, item.block));
        const pid_t loader = waitForLoader(pidFile);
        ASSERT_NE(loader, 0) << run.currentErr();
        EXPECT_EQ(leftPrivateDirectories(homeOf(item.block.asNobody)).size(), 1u);

        run.sendSignal(item.signal);
        const ProcessResult result = run.wait();
        ::kill(loader, SIGKILL);

        EXPECT_EQ(result.status, 128 + item.signal) << result.err;
        expectNothingLeft();
    }
}

TEST_F(SignalWithoutFuseTest, SigkillLeavesNoImageServerInTheNamespace) {
    if (!userNamespacesUsable()) return;
    const std::string pidFile = homeOf(true) + "/loader.pid";
    const std::string bundle = packSleepingLoader(pidFile);
    Subprocess run(blockedSpec(bundle, {}, kNoHelper));
    const pid_t loader = waitForLoader(pidFile);
    ASSERT_NE(loader, 0) << run.currentErr();
    ASSERT_FALSE(processesUnder(bundle).empty()) << "the image server should be running";

    run.sendSignal(SIGKILL);
    run.wait();

    // The server dies with the launcher; the mount lives only in the namespace,
    // which ends with the loader. The empty directory stays, as a mount point does.
    EXPECT_TRUE(waitForProcessesUnder(bundle).empty());
    ::kill(loader, SIGKILL);
    const std::vector<std::string> left = leftPrivateDirectories(homeOf(true));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(directoryEntries(homeOf(true) + "/tarnwick/RYX/" + left[0]),
              std::vector<std::string>{});
    EXPECT_TRUE(mountsUnder(tempRoot()).empty());
}

}  // namespace
}  // namespace ryx::test
