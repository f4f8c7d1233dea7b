#pragma once

#include <string_view>

namespace ryx {

/// True when `name` names exactly one entry of a directory: not empty, not "."
/// or "..", without "/" and without a NUL byte (which would cut the path short
/// at the system call).
constexpr bool isSinglePathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace ryx
