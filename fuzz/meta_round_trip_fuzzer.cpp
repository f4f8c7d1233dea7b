// The metadata binding on arbitrary text. Rejection must be an exception of the
// standard family; for every accepted document the printed form must parse
// again and print as itself, so printing can never drift between runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "meta/meta_json.h"

namespace {

[[noreturn]] void failRoundTrip(const char* what, const std::string& detail) {
    std::fprintf(stderr, "metadata round trip: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ryx::MetaInfo info;
    try {
        info = ryx::parseMetaInfo(text);
    } catch (const std::exception&) {
        return 0;
    }

    std::string printed;
    try {
        printed = ryx::formatMetaInfo(info);
    } catch (const std::exception& e) {
        failRoundTrip("formatting an accepted document threw", e.what());
    }
    ryx::MetaInfo reread;
    try {
        reread = ryx::parseMetaInfo(printed);
    } catch (const std::exception& e) {
        failRoundTrip("the printed form does not parse", std::string(e.what()) + "\n" + printed);
    }
    std::string reprinted;
    try {
        reprinted = ryx::formatMetaInfo(reread);
    } catch (const std::exception& e) {
        failRoundTrip("formatting the reparsed document threw", e.what());
    }
    if (reprinted != printed) {
        failRoundTrip("the printed form drifted", printed + "\n---\n" + reprinted);
    }
    return 0;
}
