/*
 * Splits a list at its colons, keeping empty pieces: "/bin::/opt:" gives "/bin", "", "/opt" and
 * "", and an empty list gives one empty piece.
 */
#include "system/search_path.h"

namespace ryx {

std::vector<std::string> searchPathDirectories(const char* list) {
    std::string_view rest = list != nullptr ? list : "/bin:/usr/bin";
    std::vector<std::string> directories;
    for (;;) {
        const std::size_t colon = rest.find(':');
        directories.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) return directories;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace ryx
