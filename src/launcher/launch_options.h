#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ryx {

/// The launcher's command line. At most one of the four launcher options is set;
/// an option given with an empty value (`--mount=`) leaves its path empty.
struct LaunchOptions {
    bool help = false;
    bool printMeta = false;
    std::string extractPath;
    std::string mountPath;
    /// Every argument after the first "--", unchanged; views into the process's argv.
    std::vector<std::string_view> loaderArgs;
};

/// The usage text, ending with a newline; written followed by one more line end.
inline constexpr std::string_view kHelpText =
    "Tarnwick Ryx\n"
    "\n"
    "An offline distribution executable bundle of tarnwick.\n"
    "\n"
    "Usage:\n"
    "ryxBundle [ryxOptions...] [-- loaderOptions...]\n"
    "\n"
    "Options:\n"
    "    --extract=PATH extract the read-only filesystem image which is in the 'tarnwick.bundle' "
    "segment of ryx to PATH. [exclusive]\n"
    "    --mount=PATH mount the read-only filesystem image which is in the 'tarnwick.bundle' "
    "segment of ryx to PATH, use ctrl+c to stop. [exclusive]\n"
    "    --print-meta print content of json which from the 'tarnwick.meta' segment of ryx to "
    "STDOUT [exclusive]\n"
    "    --help print usage of ryx [exclusive]\n";

/// Exit status after an option syntax error reported by getopt_long.
inline constexpr int kUsageErrorStatus = 22;

/// Splits `arguments` (argv[0] first) at the first "--" and parses the part before
/// it with getopt_long into `options`. Every element must be NUL-terminated, as
/// argv strings are. 0 when the command line is usable; after getopt_long's own
/// diagnostic of a usage error 22, and with two or more launcher options -1 (255)
/// after "exclusive options has been detected": the run ends with that status.
int parseLaunchOptions(const std::vector<std::string_view>& arguments, LaunchOptions& options);

}  // namespace ryx
