/*
 * Builds the quoted form byte by byte, escaping as it goes: a"b becomes "a\"b", quotes included.
 */
#include "system/quoted_path.h"

namespace ryx {

std::string quotedPath(std::string_view path) {
    std::string quoted;
    quoted.reserve(path.size() + 2);
    quoted.push_back('"');
    for (char c : path) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace ryx
