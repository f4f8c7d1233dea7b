// Running a bundle end to end: the launcher mounts the image through real FUSE,
// starts the image's loader and ends with the loader's status.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_tree_fixture.h"
#include "support/test_files.h"
#include "support/text_edit.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

// The image's loader is either the probe program, which reports what it was handed, or a short
// shell script. Tests compare the loader's output and the launcher's status and messages exactly,
// then check that the run left nothing behind.
class LoaderRunTest : public ImageTreeFixture {
protected:
    /// The probe program as the image's loader, and the app layer it reads.
    std::string packProbe() {
        std::error_code ec;
        // Without options, copy_file refuses to overwrite, so call this at most once for an image
        // that has no loader yet.
        fs::copy_file(RYX_LOADER_PROBE, image("loader"), ec);
        // An ASSERT would not compile here, as it returns without a value and this function
        // returns a string.
        EXPECT_FALSE(ec) << ec.message();
        addAppFiles();
        return pack();
    }

    // The directory the launcher must announce as TARNWICK_RYX_APPROOT: the app layer's files as
    // seen through the mount.
    std::string appRoot() const {
        return mountPoint() + "/layers/" + kAppId + "/" + kAppModule + "/files";
    }

    /// The probe's report for the given loader words, as the test runs it.
    std::string probeReport(const std::vector<std::string>& words) const {
        // The loader's path counts as argv[0], so the words {"x"} give argc=2 and argv[1]=[x]. The
        // text ends before the probe's line for RYX_PROBE_PASSED_ON; callers cut the real output
        // there or append the rest.
        std::string report = "argc=" + std::to_string(words.size() + 1) + "\n";
        report += "argv[0]=[" + mountPoint() + "/loader]\n";
        for (std::size_t i = 0; i < words.size(); ++i) {
            report += "argv[" + std::to_string(i + 1) + "]=[" + words[i] + "]\n";
        }
        report += "TARNWICK_RYX_APPROOT=[" + appRoot() + "]\n";
        report += "TARNWICK_RYX_LOADER_ONLY_APP=[true]\n";
        return report;
    }
};

TEST_F(LoaderRunTest, LoaderGetsItsArgumentsWordForWord) {
    const std::string bundle = packProbe();
    struct Case {
        const char* name;
        std::vector<std::string> commandLine;
        std::vector<std::string> loaderWords;
    };
    // Only the first "--" separates. What follows it, even a second "--" or a launcher option such
    // as "--help", belongs to the loader; what precedes it never reaches the loader.
    const Case kCases[] = {
        {"no separator", {}, {}},
        {"separator last", {"--"}, {}},
        {"spaces and empty words",
         {"--", "two words", "", " lead", "trail ", "\t"},
         {"two words", "", " lead", "trail ", "\t"}},
        {"launcher options after the separator", {"--", "--help", "--", "--extract=x", "-z"},
         {"--help", "--", "--extract=x", "-z"}},
        {"plain word before the separator is ignored", {"ignored", "--", "kept"}, {"kept"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = runLauncher(bundle, c.commandLine);
        EXPECT_EQ(result.status, 0) << result.err;
        // Cuts off what depends on the surroundings, such as the working directory. If the name is
        // missing, find gives npos, the whole output stays and the comparison fails.
        EXPECT_EQ(result.out.substr(0, result.out.find("RYX_PROBE_PASSED_ON")),
                  probeReport(c.loaderWords));
        expectNothingLeft();
    }
}

TEST_F(LoaderRunTest, LoaderGetsEnvironmentWorkingDirectoryAndStreams) {
    const std::string bundle = packProbe();
    fs::create_directories(temp("work dir"));
    ProcessSpec recipe = launcherSpec(bundle, {"--", "x"});
    // Both variables are preset to wrong values: the launcher must replace them, not just fill
    // them in when unset.
    recipe.env["TARNWICK_RYX_LOADER_ONLY_APP"] = "false";
    recipe.env["TARNWICK_RYX_APPROOT"] = "/preset/by/caller";
    // The double space would shrink to one if the value were ever split into words and joined
    // again.
    recipe.env["RYX_PROBE_PASSED_ON"] = "kept  as is";
    recipe.cwd = temp("work dir");
    recipe.input = "line from the caller\n";

    const ProcessResult result = runProcess(recipe);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, probeReport({"x"}) +
                              "RYX_PROBE_PASSED_ON=[kept  as is]\n"
                              "cwd=[" + temp("work dir") + "]\n"
                              "marker=[app files]\n"
                              "stdin=[line from the caller]\n");
    EXPECT_EQ(result.err, "probe writes to stderr\n");
    expectNothingLeft();
}

/// Runs started with standard streams closed (as cron jobs, daemons and some
/// IDEs start programs), as root and as nobody.
class ClosedStreamsTest : public LoaderRunTest, public ::testing::WithParamInterface<User> {
protected:
    // Makes the fixture's helpers run each test as the user given by the parameter.
    User user() const override { return GetParam(); }
};

TEST_P(ClosedStreamsTest, MountAtTheDefaultPlaceAndTheLoaderGetsTheStreamsAsLeft) {
    const std::string bundle = packProbe();
    // The probe writes its report as the tested user, so nobody needs a directory it may write to.
    const std::string reports = makeUserDirectory("reports");
    // A newly opened descriptor takes the lowest free number. With stream 0 closed, a file the
    // launcher opens could become the loader's standard input; the probe would then not report 0
    // as closed.
    const std::vector<std::vector<int>> kClosed = {{0}, {1}, {2}, {0, 1, 2}};
    for (const std::vector<int>& closed : kClosed) {
        // For {0, 1, 2} this gives "012", which serves as trace text, as report file name and as
        // the list the probe should print.
        std::string names;
        for (const int stream : closed) names += std::to_string(stream);
        SCOPED_TRACE("closed " + names);
        const std::string report = reports + "/" + names;
        ProcessSpec recipe = launcherSpec(bundle, {}, {{"RYX_PROBE_REPORT", report}});
        recipe.closedStreams = closed;

        const ProcessResult result = runProcess(recipe);

        EXPECT_EQ(result.status, 0) << result.err;
        // No fallback and no word of one: the image is served from the default place.
        const bool errorClosed = names.find('2') != std::string::npos;
        EXPECT_EQ(result.err, errorClosed ? "" : "probe writes to stderr\n");
        const std::string text = readFileOrEmpty(report);
        // The path in argv[0] shows where the image was mounted, so this also proves the default
        // place was used.
        EXPECT_EQ(text.substr(0, text.find("TARNWICK_RYX_APPROOT")),
                  "closed=[" + names + "]\nargc=1\nargv[0]=[" + mountPoint() + "/loader]\n");
        expectNothingLeft();
    }
}

INSTANTIATE_TEST_SUITE_P(Users, ClosedStreamsTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

TEST_F(LoaderRunTest, OutcomesOfTheRunStep) {
    enum class Loader { Script, Directory, NotExecutable, Missing, DanglingLink, LinkLoop };
    struct Case {
        const char* name;
        Loader loader;
        const char* script;
        // Three states: true and false are written to the metadata, nullopt stands for a bundle
        // that lacks the field.
        std::optional<bool> onlyApp;
        std::vector<LayerSpec> layers;
        int status;
        const char* out;  // "{mp}" stands for the mount point
        const char* err;
    };
    const std::vector<LayerSpec> app = {{"app", "a", "m"}};
    // 143 is 128 + 15 for SIGTERM, 13 is EACCES, and 255 is what a status of -1 looks like to the
    // parent. Scripts that echo "started" are there to be refused: the word is absent from the
    // expected output. The search for the app ends at the first layer of kind "app", compared with
    // case, even if that layer is incomplete and a later one is not.
    const Case kCases[] = {
        {"loader exits 3", Loader::Script, "exit 3", true, app, 3, "", ""},
        {"loader killed by SIGTERM", Loader::Script, "kill -TERM $$", true, app, 143, "", ""},
        {"loader is a directory", Loader::Directory, "", true, app, 13, "",
         "execv(\"{mp}/loader\") error: Permission denied\n"},
        {"loader not executable", Loader::NotExecutable, "", true, app, 13, "",
         "execv(\"{mp}/loader\") error: Permission denied\n"},
        {"no loader", Loader::Missing, "", true, app, 0,
         "This RYX is not support for running\n", ""},
        {"loader a dangling link", Loader::DanglingLink, "", true, app, 0,
         "This RYX is not support for running\n", ""},
        {"loader status cannot be queried", Loader::LinkLoop, "", true, app, 255, "",
         "failed to get loader status\n"},
        {"onlyApp absent", Loader::Script, "echo started", std::nullopt, app, 0,
         "This RYX is not support for running\n", ""},
        {"onlyApp false", Loader::Script, "echo started", false, app, 0,
         "This RYX is not support for running\n", ""},
        {"no layers", Loader::Script, "echo started", true, {}, 1, "",
         "failed to find appID and module\n"},
        {"kind in other case", Loader::Script, "echo started", true, {{"App", "a", "m"}}, 1, "",
         "failed to find appID and module\n"},
        {"empty module", Loader::Script, "echo started", true, {{"app", "a", ""}}, 1, "",
         "failed to find appID and module\n"},
        {"empty id", Loader::Script, "echo started", true, {{"app", "", "m"}}, 1, "",
         "failed to find appID and module\n"},
        {"first app layer incomplete, second complete", Loader::Script, "echo started", true,
         {{"runtime", "r", "m"}, {"app", "a", ""}, {"app", "b", "m"}}, 1, "",
         "failed to find appID and module\n"},
        {"first app layer wins", Loader::Script, "echo \"$TARNWICK_RYX_APPROOT\"", true,
         {{"base", "r", "x"}, {"app", "first", "m1"}, {"app", "second", "m2"}}, 0,
         "{mp}/layers/first/m1/files\n", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The loader changes its kind from case to case, and a directory or link left over would
        // get in the way of the next.
        fs::remove_all(image("loader"), ec);
        switch (c.loader) {
        case Loader::Script: writeLoaderScript(c.script); break;
        case Loader::Directory: makeImageDirectory("loader", 0755); break;
        case Loader::NotExecutable: writeImageFile("loader", "#!/bin/sh\nexit 0\n", 0644); break;
        case Loader::Missing: break;
        // Its target does not exist, so the launcher treats it like a missing loader and ends with
        // 0.
        case Loader::DanglingLink: makeImageSymlink("loader", "nowhere/loader"); break;
        // Following a link to itself fails with ELOOP, which is a failed query and not the answer
        // "does not exist"; hence an outcome of its own.
        case Loader::LinkLoop: makeImageSymlink("loader", "loader"); break;
        }
        const std::string bundle = pack(metaDocument(c.layers, c.onlyApp, uuid()));

        const ProcessResult result = runLauncher(bundle, {});

        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, replaceAll(c.out, "{mp}", mountPoint()));
        EXPECT_EQ(result.err, replaceAll(c.err, "{mp}", mountPoint()));
        expectNothingLeft();
    }
}

/// Polls the child's output until `text` shows up; the bound only keeps a
/// broken run from hanging the suite.
bool waitForOutput(const Subprocess& child, const std::string& text) {
    // 600 rounds of 50 ms give up after about 30 seconds. Each round searches all output so far,
    // so text arriving in pieces is found too.
    for (int attempt = 0; attempt < 600; ++attempt) {
        if (child.currentOut().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(LoaderRunTest, SigtermEndsTheLauncherAtOnceAndDetachesTheImage) {
    addAppFiles();
    // exec keeps the process number, so the number printed is that of the sleeping loader.
    writeLoaderScript("echo \"loader $$\"\nexec sleep 600");
    const std::string bundle = pack();
    Subprocess launcher(launcherSpec(bundle, {}));
    // Waits for the newline and not just for "loader", so that the number is complete when it is
    // parsed below.
    ASSERT_TRUE(waitForOutput(launcher, "\n"));
    const pid_t loader = std::stoi(launcher.currentOut().substr(std::string("loader ").size()));

    launcher.sendSignal(SIGTERM);
    const ProcessResult result = launcher.wait();

    // The launcher does not wait for its loader: the loader is still there.
    EXPECT_EQ(::kill(loader, 0), 0);
    ::kill(loader, SIGKILL);
    // The launcher must exit by itself with 128 + 15 and not be killed by the signal, since only
    // then can it still detach the image.
    EXPECT_FALSE(result.signaled);
    EXPECT_EQ(result.status, 143);
    expectNothingLeft();
}

TEST_F(LoaderRunTest, LoaderStartsWithNoSignalIgnoredOrBlocked) {
    // The launcher ignores some signals and blocks others around its forks; none
    // of that may reach the loader, which starts as it would from a shell.
    writeLoaderScript("exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
    addAppFiles();
    const ProcessResult result = runLauncher(pack(), {});
    EXPECT_EQ(result.status, 0) << result.err;
    // Signals 32 and 33 belong to the C library's threads: the launcher leaves
    // them as it found them (the sanitizer runtime may have them ignored).
    const std::string ignoredLine = "\nSigIgn:\t";
    const std::size_t at = result.out.find(ignoredLine);
    ASSERT_NE(at, std::string::npos) << result.out;
    // The kernel prints the mask as 16 hexadecimal digits, too wide for 32 bits; stoull stops at
    // the end of the line.
    const std::uint64_t ignored = std::stoull(result.out.substr(at + ignoredLine.size()), nullptr, 16);
    // Signal n is bit n - 1, so these are bits 31 and 32, together 0x180000000.
    const std::uint64_t libraryOwn = (1ull << (32 - 1)) | (1ull << (33 - 1));
    // SigBlk comes first in the status file, so everything before the SigIgn line is this one
    // line. No signal is exempt here.
    EXPECT_EQ(result.out.substr(0, at), "SigBlk:\t0000000000000000");
    EXPECT_EQ(ignored & ~libraryOwn, 0u) << result.out;
    expectNothingLeft();
}

TEST_F(LoaderRunTest, TwoRunsOfOneBundleAtOnce) {
    addAppFiles();
    // Each loader waits until both have started, so the two runs overlap.
    writeLoaderScript(
        "touch \"$RYX_RENDEZVOUS/$1\"\n"
        "i=0\n"
        "until [ -e \"$RYX_RENDEZVOUS/first\" ] && [ -e \"$RYX_RENDEZVOUS/second\" ]; do\n"
        "  i=$((i + 1)); [ $i -gt 600 ] && exit 9\n"
        "  sleep 0.05\n"
        "done\n"
        "cat \"$TARNWICK_RYX_APPROOT/marker.txt\"");
    const std::string bundle = pack();
    fs::create_directories(temp("rendezvous"));

    std::vector<std::unique_ptr<Subprocess>> runs;
    // Both runs must be started before either is waited for. Alone, the first loader would never
    // see the other's file and would give up with status 9 after some 30 seconds.
    for (const char* name : {"first", "second"}) {
        ProcessSpec recipe = launcherSpec(bundle, {"--", name});
        recipe.env["RYX_RENDEZVOUS"] = temp("rendezvous");
        runs.push_back(std::make_unique<Subprocess>(recipe));
    }
    for (auto& run : runs) {
        const ProcessResult result = run->wait();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "app files\n");
        // Neither run may complain that the other has the same bundle mounted.
        EXPECT_EQ(result.err, "");
    }
    expectNothingLeft();
}

}  // namespace
}  // namespace ryx::test
