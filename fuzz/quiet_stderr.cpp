/*
 * Redirects ryx::standardError to one /dev/null stream, opened once and never closed.
 */
#include "quiet_stderr.h"

#include <cstdio>

#include "console/console.h"

namespace ryx::fuzz {

void silenceStandardErrorStream() {
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) standardError.sendTo(sink);
}

}  // namespace ryx::fuzz
