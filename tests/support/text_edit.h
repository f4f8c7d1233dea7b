#pragma once

#include <string>

namespace ryx::test {

/// `text` with every occurrence of `from` replaced by `to`, scanning left to right.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace ryx::test
