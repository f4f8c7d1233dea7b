/*
 * Runs parseLaunchOptions over tables of command lines and checks both of its outcomes. Accepted
 * lines must return 0 and fill a LaunchOptions, which is compared field by field. Rejected lines
 * must return a nonzero status and write a diagnostic, so each of them runs in a child process
 * whose exit status and captured stderr are matched. Both tables leave out argv[0], and the loops
 * put it in front before they call the parser. A separate test checks that loader arguments refer
 * to the caller's characters.
 */
#include "launcher/launch_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ryx {
namespace {

using Arguments = std::vector<std::string_view>;

// The defaults describe a parse that selects nothing, so a case names only the fields it expects
// to differ and the test still compares all of them.
struct ParseCase {
    const char* name;
    Arguments arguments;  // without argv[0]
    bool help = false;
    bool printMeta = false;
    // Empty stands both for an option that was not given and for one given with an empty value.
    std::string extractPath{};
    std::string mountPath{};
    // Holds the words after the first "--", without that separator. A later "--" is an ordinary
    // word: "--", "a", "--", "--help" gives "a", "--", "--help".
    Arguments loaderArgs{};
};

// Consecutive cases leave getopt_long in different states (an option value taken
// from the next argument, a permuted word), so the table also shows that each parse
// starts afresh.
const ParseCase kParseCases[] = {
    {.name = "no arguments", .arguments = {}},
    {.name = "help", .arguments = {"--help"}, .help = true},
    {.name = "print-meta", .arguments = {"--print-meta"}, .printMeta = true},
    {.name = "extract value attached", .arguments = {"--extract=/out"}, .extractPath = "/out"},
    {.name = "mount value as next argument", .arguments = {"--mount", "/mnt/x"}, .mountPath = "/mnt/x"},
    {.name = "help after a value taken from the next argument", .arguments = {"--help"}, .help = true},
    {.name = "prefix of extract", .arguments = {"--e=x"}, .extractPath = "x"},
    {.name = "prefix of mount, value next", .arguments = {"--m", "dir"}, .mountPath = "dir"},
    {.name = "prefix of print-meta", .arguments = {"--p"}, .printMeta = true},
    {.name = "prefix of help", .arguments = {"--h"}, .help = true},
    {.name = "two dashes inside a value", .arguments = {"--extract=--x"}, .extractPath = "--x"},
    {.name = "value that looks like an option",
     .arguments = {"--extract", "--mount=/m"},
     .extractPath = "--mount=/m"},
    {.name = "empty mount value selects nothing", .arguments = {"--mount="}},
    {.name = "split at the first separator",
     .arguments = {"--mount=/m", "--", "a", "--", "--help"},
     .mountPath = "/m",
     .loaderArgs = {"a", "--", "--help"}},
    {.name = "separator last", .arguments = {"--extract=/e", "--"}, .extractPath = "/e"},
    {.name = "separator first", .arguments = {"--", "--extract=/e"}, .loaderArgs = {"--extract=/e"}},
    {.name = "help after the separator goes to the loader",
     .arguments = {"--", "--help"},
     .loaderArgs = {"--help"}},
    {.name = "help on both sides",
     .arguments = {"--help", "--", "--help"},
     .help = true,
     .loaderArgs = {"--help"}},
    {.name = "plain words ignored", .arguments = {"word", "--", "other"}, .loaderArgs = {"other"}},
    {.name = "plain words around an option",
     .arguments = {"word", "--print-meta", "more"},
     .printMeta = true},
    {.name = "single dash is a plain word", .arguments = {"-", "--extract=/e"}, .extractPath = "/e"},
    {.name = "loader words kept as they are",
     .arguments = {"--", "", "a b", "-x"},
     .loaderArgs = {"", "a b", "-x"}},
};

TEST(ParseLaunchOptions, AcceptedCommandLines) {
    for (const ParseCase& expected : kParseCases) {
        SCOPED_TRACE(expected.name);
        // getopt_long starts at index 1, so without a program name in front it would skip the
        // first real argument.
        Arguments arguments{"ryx-test"};
        arguments.insert(arguments.end(), expected.arguments.begin(), expected.arguments.end());

        LaunchOptions options;
        // A failed ASSERT leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(parseLaunchOptions(arguments, options), 0);

        EXPECT_EQ(options.help, expected.help);
        EXPECT_EQ(options.printMeta, expected.printMeta);
        EXPECT_EQ(options.extractPath, expected.extractPath);
        EXPECT_EQ(options.mountPath, expected.mountPath);
        EXPECT_EQ(options.loaderArgs, expected.loaderArgs);
    }
}

TEST(ParseLaunchOptions, LoaderArgumentsViewTheCallersStrings) {
    const char* words[] = {"ryx-test", "--", "first"};
    LaunchOptions options;
    ASSERT_EQ(parseLaunchOptions({words[0], words[1], words[2]}, options), 0);
    ASSERT_EQ(options.loaderArgs.size(), 1u);
    // Comparing data() checks the address; comparing the views themselves would compare characters
    // and also accept a copy. The caller's strings must therefore outlive the options.
    EXPECT_EQ(options.loaderArgs[0].data(), words[2]);
}

struct RejectCase {
    const char* name;
    Arguments arguments;  // without argv[0]
    // In this table 22 goes with errors in the options themselves and 255 with a combination of
    // exclusive options. A line with both ends with 22, as "--help --help --bogus" shows.
    int status;
    /// Everything the parser writes, standard output included (it is sent to stderr).
    const char* output;
};

// getopt_long's diagnostic wording belongs to the C library, so those lines are only
// required to name the program by argv[0] and the offending option.
const RejectCase kRejectCases[] = {
    {"unknown long option", {"--bogus"}, 22, "^ryx-test: [^\n]*--bogus[^\n]*\n$"},
    {"short option", {"-x"}, 22, "^ryx-test: [^\n]*x[^\n]*\n$"},
    {"missing value at the end", {"--extract"}, 22, "^ryx-test: [^\n]*--extract[^\n]*\n$"},
    {"separator taken before the value", {"--extract", "--", "dir"}, 22,
     "^ryx-test: [^\n]*--extract[^\n]*\n$"},
    {"value attached to help", {"--help=x"}, 22, "^ryx-test: [^\n]*--help[^\n]*\n$"},
    {"value attached to print-meta", {"--print-meta=x"}, 22, "^ryx-test: [^\n]*--print-meta[^\n]*\n$"},
    {"usage error wins over exclusive options", {"--help", "--help", "--bogus"}, 22,
     "^ryx-test: [^\n]*--bogus[^\n]*\n$"},
    {"help twice", {"--help", "--help"}, 255, "^exclusive options has been detected\n$"},
    {"help with print-meta", {"--help", "--print-meta"}, 255, "^exclusive options has been detected\n$"},
    {"mount twice", {"--mount=/a", "--mount=/b"}, 255, "^exclusive options has been detected\n$"},
    {"empty mount value still counts", {"--mount=", "--help"}, 255,
     "^exclusive options has been detected\n$"},
    {"extract and mount", {"--e=/x", "word", "--m", "/y", "--", "z"}, 255,
     "^exclusive options has been detected\n$"},
};

// The parser returns the status the run ends with; the child makes it the exit
// status, as the entry point does, so the diagnostics can be read.
TEST(ParseLaunchOptionsDeathTest, RejectedCommandLinesReturnTheRunsStatus) {
    for (const RejectCase& rejected : kRejectCases) {
        SCOPED_TRACE(rejected.name);
        Arguments arguments{"ryx-test"};
        arguments.insert(arguments.end(), rejected.arguments.begin(), rejected.arguments.end());
        // The parser runs in a child, so its exit and the redirected standard output leave the
        // test process alone. An exit status holds eight bits, hence the mask: a return of -1
        // would arrive as 255. The expected output is a regular expression anchored at both ends,
        // which rejects additional lines.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                LaunchOptions options;
                std::_Exit(parseLaunchOptions(arguments, options) & 0xff);
            },
            testing::ExitedWithCode(rejected.status), rejected.output);
    }
}

}  // namespace
}  // namespace ryx
