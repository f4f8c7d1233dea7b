// A real program of the host, packed with the shared libraries it needs, runs
// from inside the bundle through its own dynamic loader.
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "no_fuse_fixture.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

// Packs the host's xz with the libraries that ldd reports and checks that the packed copy
// decompresses what the host's copy compressed. packProgram fills the image tree before it packs,
// and the loader script it writes relies on the file names that copyLibraries gives in lib. The
// first test runs the bundle through the mount and asks the dynamic loader where the libraries
// came from. The second takes status and output of such a run as the reference for runs where FUSE
// is blocked. Both are skipped where the host has no xz.
constexpr const char* kProgram = "/usr/bin/xz";

class RealProgramTest : public NoFuseRunTest {
protected:
    /// Copies every library that ldd lists for `program` into `libraryDir`,
    /// under the name the program asks for; the dynamic loader too.
    void copyLibraries(const std::string& program, const std::string& libraryDir) {
        // The argument list starts with argv[0], so the program's own name comes before the file
        // to inspect.
        ProcessSpec ldd;
        ldd.program = "/usr/bin/ldd";
        ldd.args = {"ldd", program};
        const ProcessResult listed = runProcess(ldd);
        ASSERT_EQ(listed.status, 0) << listed.err;
        fs::create_directories(libraryDir);
        // Takes "libc.so.6 => /lib/libc.so.6 (0x...)" apart: group 1 is the name asked for, group
        // 2 the file that serves it.
        const std::regex library(R"(^\s*(\S+) => (/\S+) \()");
        // The dynamic loader's line has a path and no arrow, as "/lib64/ld-linux-x86-64.so.2
        // (0x...)".
        const std::regex interpreter(R"(^\s*(/\S+) \()");
        std::istringstream lines(listed.out);
        std::string line;
        int copied = 0;
        while (std::getline(lines, line)) {
            std::smatch match;
            if (std::regex_search(line, match, library)) {
                // copy_file follows symlinks, so a name that links to a versioned file becomes a
                // regular file with that file's contents.
                fs::copy_file(match[2].str(), libraryDir + "/" + match[1].str());
            } else if (std::regex_search(line, match, interpreter)) {
                // No separate name is listed here, so the file's own name is kept; the loader
                // script calls it by that name.
                const fs::path path = match[1].str();
                fs::copy_file(path, libraryDir + "/" + path.filename().string());
            } else {
                // The kernel's linux-vdso.so.1 ends here: it has neither arrow nor slash, and
                // there is no file to copy.
                continue;
            }
            ++copied;
        }
        ASSERT_GE(copied, 3) << listed.out;  // liblzma, libc and the loader
    }

    /// Packs the host's xz with its libraries; its loader starts it through the
    /// bundled dynamic loader, so no library of the host is taken, and
    /// "--list-libraries" shows the resolution.
    std::string packProgram() {
        // The application layer's files directory, which the loader script sees as
        // $TARNWICK_RYX_APPROOT.
        const std::string files =
            image(std::string("layers/") + kAppId + "/" + kAppModule + "/files");
        fs::create_directories(files + "/bin");
        fs::copy_file(kProgram, files + "/bin/xz");
        copyLibraries(kProgram, files + "/lib");
        // $run stays unquoted so that the shell splits it into the dynamic loader, its option and
        // the library path; the root must therefore hold no white space. With --list the dynamic
        // loader prints the libraries it resolved and does not start xz. Through exec, xz takes
        // the shell's place, so its exit status is the loader's.
        writeLoaderScript(
            "root=\"$TARNWICK_RYX_APPROOT\"\n"
            "run=\"$root/lib/ld-linux-x86-64.so.2 --library-path $root/lib\"\n"
            "if [ \"${1-}\" = --list-libraries ]; then exec $run --list \"$root/bin/xz\"; fi\n"
            "exec $run \"$root/bin/xz\" \"$@\"");
        return pack();
    }

    /// The bundle run with `input` as its standard input.
    ProcessResult runWithInput(const std::string& bundle, const std::vector<std::string>& args,
                               const std::string& input) const {
        ProcessSpec recipe = launcherSpec(bundle, args);
        recipe.input = input;
        return runProcess(recipe);
    }

    /// Text and its xz-compressed form, made by the host's xz.
    static std::string compressed(const std::string& text) {
        // The text stands between single quotes and so must not contain one. The pipeline's status
        // is that of xz, its last command.
        const ProcessResult result =
            runShell("printf '%s' '" + text + "' | " + kProgram + " --compress --stdout");
        EXPECT_EQ(result.status, 0);
        return result.out;
    }
};

TEST_F(RealProgramTest, PackedProgramRunsWithItsOwnLibraries) {
    if (!fs::exists(kProgram)) {
        GTEST_SKIP() << kProgram << " is not installed";
    }
    const std::string bundle = packProgram();
    const std::string text = "text that went through the packed xz\n";
    const std::string input = compressed(text);

    // The "--" is for the launcher and does not reach the loader script, whose first word here is
    // --decompress.
    const ProcessResult result = runWithInput(bundle, {"--", "--decompress", "--stdout"}, input);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, text);
    expectNothingLeft();

    const ProcessResult libraries = runLauncher(bundle, {"--", "--list-libraries"});
    EXPECT_EQ(libraries.status, 0) << libraries.err;
    const std::string bundled = mountPoint() + "/layers/" + kAppId + "/" + kAppModule + "/files/lib/";
    // The path after the arrow must lie below the mount point; a library taken from the host would
    // show a host path and fail the search.
    EXPECT_NE(libraries.out.find("liblzma.so.5 => " + bundled + "liblzma.so.5"), std::string::npos)
        << libraries.out;
    EXPECT_NE(libraries.out.find("libc.so.6 => " + bundled + "libc.so.6"), std::string::npos)
        << libraries.out;
    expectNothingLeft();
}

TEST_F(RealProgramTest, PackedProgramRunsWhereFuseCannotBeUsed) {
    if (!fs::exists(kProgram)) {
        GTEST_SKIP() << kProgram << " is not installed";
    }
    const std::string bundle = packProgram();
    const std::string text = "text that went through the packed xz\n";
    const std::string input = compressed(text);
    const ProcessResult mounted = runWithInput(bundle, {"--", "--decompress", "--stdout"}, input);
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    ASSERT_EQ(mounted.out, text);
    // Input that is no xz data makes the program itself fail, which gives a reference for passing
    // on a failure status.
    const ProcessResult failing = runWithInput(bundle, {"--", "--decompress", "--stdout"}, "no xz");
    ASSERT_NE(failing.status, 0);

    // Both blocks run as nobody. A device closed to that user rules out a mount in a namespace
    // too, so the image is extracted; with only the helper missing, the namespace mount still
    // works.
    const FuseBlock extracted{.device = FuseBlock::Device::ClosedToUser};
    const FuseBlock inNamespace{.helperOnPath = false};
    for (const FuseBlock& block : {extracted, inNamespace}) {
        SCOPED_TRACE(block.helperOnPath ? "extracted" : "mounted in a namespace of its own");
        if (!block.helperOnPath && !userNamespacesUsable()) continue;
        const ProcessResult result =
            runBlocked(bundle, {"--", "--decompress", "--stdout"}, block, input);
        // Standard error serves only as the failure message: an extracted run adds a line there
        // that says where it runs from, so it differs from the mounted run.
        EXPECT_EQ(result.status, mounted.status) << result.err;
        EXPECT_EQ(result.out, mounted.out);
        expectNothingLeft();

        const ProcessResult failed =
            runBlocked(bundle, {"--", "--decompress", "--stdout"}, block, "no xz");
        EXPECT_EQ(failed.status, failing.status);
        EXPECT_EQ(failed.out, failing.out);
        expectNothingLeft();
    }
}

}  // namespace
}  // namespace ryx::test
