#include "launcher/launch_options.h"

#include <getopt.h>

#include <algorithm>

#include "console/console.h"

namespace ryx {
namespace {

enum OptionCode : int { kHelpCode = 1, kExtractCode = 2, kMountCode = 3, kPrintMetaCode = 4 };

const option kLongOptions[] = {
    {"print-meta", no_argument, nullptr, kPrintMetaCode},
    {"extract", required_argument, nullptr, kExtractCode},
    {"mount", required_argument, nullptr, kMountCode},
    {"help", no_argument, nullptr, kHelpCode},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int parseLaunchOptions(const std::vector<std::string_view>& arguments, LaunchOptions& options) {
    options = LaunchOptions{};

    auto separator = std::find(arguments.begin(), arguments.end(), std::string_view("--"));
    if (separator != arguments.end()) options.loaderArgs.assign(separator + 1, arguments.end());

    // getopt_long permutes the array it is given, so it gets its own copy of the
    // pointers rather than the process's argv.
    std::vector<char*> parserArguments;
    parserArguments.reserve(arguments.size() + 1);
    for (auto argument = arguments.begin(); argument != separator; ++argument) {
        parserArguments.push_back(const_cast<char*>(argument->data()));
    }
    const int parserCount = static_cast<int>(parserArguments.size());
    parserArguments.push_back(nullptr);

    // 0 rather than 1 makes glibc reinitialise its internal scanning state as well.
    optind = 0;
    int occurrences = 0;
    for (;;) {
        const int code = getopt_long(parserCount, parserArguments.data(), "", kLongOptions, nullptr);
        if (code == -1) break;
        switch (code) {
        case kHelpCode:
            options.help = true;
            break;
        case kPrintMetaCode:
            options.printMeta = true;
            break;
        case kExtractCode:
            options.extractPath = optarg;
            break;
        case kMountCode:
            options.mountPath = optarg;
            break;
        default:
            // getopt_long has already described the error on stderr.
            return kUsageErrorStatus;
        }
        ++occurrences;
    }

    if (occurrences >= 2) {
        standardError << "exclusive options has been detected" << endLine;
        return -1;
    }
    return 0;
}

}  // namespace ryx
