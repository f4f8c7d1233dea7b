/*
 * Checks the launcher's exit status and output, once by calling launcherMain in a child process
 * and otherwise by running the built program. The table test starts the program with its own path
 * as argv[0] and compares status, stdout and stderr. The last test passes misleading names as
 * argv[0] and expects the same verification failure as a plain run.
 */
#include "launcher/launcher_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/launch_options.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace ryx {
namespace {

using testing::Eq;
using testing::Matcher;
using testing::StartsWith;

TEST(LauncherMainDeathTest, WithoutArgumentZeroEndsWithSetupFailure) {
    // With argc 0 the array holds just the terminating null pointer, so there is no name to read
    // from it.
    char* noArguments[] = {nullptr};
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            std::exit(launcherMain(0, noArguments));
        },
        testing::ExitedWithCode(1), Eq("no argument zero: cannot locate this ryx file\n"));
}

// The launcher as built carries an all-zero signature note and no metadata.
const std::string kUnverified =
    "RYX signature section contains an invalid meta digest\n"
    "couldn't verify metaInfo of this ryx file\n";
const std::string kHelpOutput = std::string(kHelpText) + "\n";

struct BinaryCase {
    const char* name;
    std::vector<std::string> arguments;  // after argv[0], which names the launcher
    int status;
    std::string out;
    // A matcher rather than a string, because the unknown option case can only fix the start of
    // the line; the rest is worded by the C library.
    Matcher<const std::string&> err;
};

// kUnverified and kHelpOutput must stay above this table, since objects in one source file are
// initialised in order of definition. Help succeeds on a launcher that fails verification, while
// the mount case reports that failure and nothing about the path.
const BinaryCase kBinaryCases[] = {
    {"help", {"--help"}, 0, kHelpOutput, Eq("")},
    {"help with loader arguments", {"--h", "--", "x"}, 0, kHelpOutput, Eq("")},
    {"no options", {}, 255, "", Eq(kUnverified)},
    {"print-meta", {"--print-meta"}, 255, "", Eq(kUnverified)},
    {"mount", {"--mount=/nonexistent"}, 255, "", Eq(kUnverified)},
    {"help after the separator", {"--", "--help"}, 255, "", Eq(kUnverified)},
    {"exclusive options", {"--help", "--print-meta"}, 255, "",
     Eq("exclusive options has been detected\n")},
    {"unknown option", {"--bogus"}, 22, "", StartsWith(test::launcherPath() + ": ")},
};

TEST(LauncherBinary, ModesOfTheUnpackagedLauncher) {
    for (const BinaryCase& expected : kBinaryCases) {
        SCOPED_TRACE(expected.name);
        test::ProcessSpec recipe;
        recipe.program = test::launcherPath();
        recipe.args = {test::launcherPath()};
        recipe.args.insert(recipe.args.end(), expected.arguments.begin(), expected.arguments.end());

        const test::ProcessResult result = test::runProcess(recipe);

        EXPECT_FALSE(result.signaled);
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(result.out, expected.out);
        EXPECT_THAT(result.err, expected.err);
    }
}

TEST(LauncherBinary, OpensTheRunningFileWhateverArgumentZeroNames) {
    // A name found through the search path means nothing in the working
    // directory, and a file of that name there must not be read in its place.
    const test::TempDir work("ryx-argv0");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the launcher starts.
    std::ofstream(work.file("ryx-launcher")) << "planted, not an ELF file";
    for (const char* name : {"ryx-launcher", "ryx-launcher-nowhere"}) {
        SCOPED_TRACE(name);
        test::ProcessSpec recipe;
        recipe.program = test::launcherPath();
        // The program field decides which file is executed; this only sets the name the launcher
        // sees. The first name matches the planted file, the second matches nothing in the
        // directory.
        recipe.args = {name};
        recipe.cwd = work.path();
        const test::ProcessResult result = test::runProcess(recipe);
        // The unpackaged launcher itself was read: it carries no metadata.
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kUnverified);
    }
}

}  // namespace
}  // namespace ryx
