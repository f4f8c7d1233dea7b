/*
 * Parses the arguments of the update command into an UpdateRequest and hands it to updateBundle(),
 * whose status it returns. Options may stand before or after the bundle, and a usage error ends
 * the command before any file is opened.
 */
#include "update/update_command.h"

#include <getopt.h>

#include <string>

#include "console/console.h"
#include "update/update_bundle.h"

namespace ryx {
namespace {

constexpr int kUsageStatus = 2;

// Starts above the range of a character, so no id can equal the ':' or '?' that getopt_long
// returns.
enum OptionId { kFrom = 256, kCheck };

const option kOptions[] = {
    {"from", required_argument, nullptr, kFrom},
    {"check", no_argument, nullptr, kCheck},
    {nullptr, 0, nullptr, 0},
};

int usageError(const std::string& text) {
    standardError << "ryx: " << text << " (usage: ryx update BUNDLE [--from=URL|FILE] [--check])" << endLine;
    return kUsageStatus;
}

}  // namespace

int runUpdateCommand(int argc, char** argv) {
    UpdateRequest request;
    opterr = 0;
    optind = 1;
    int id;
    while ((id = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1) {
        switch (id) {
        case kFrom:
            if (optarg == nullptr || *optarg == '\0') return usageError("option --from needs a value");
            request.from = optarg;
            break;
        case kCheck: request.checkOnly = true; break;
        case ':': return usageError(std::string("option ") + argv[optind - 1] + " needs a value");
        default: return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long moves operands behind the options, so exactly one must remain at optind.
    if (optind != argc - 1) return usageError(optind == argc ? "missing BUNDLE" : "more than one BUNDLE");
    request.bundlePath = argv[optind];
    return updateBundle(request);
}

}  // namespace ryx
