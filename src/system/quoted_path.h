#pragma once

#include <string>
#include <string_view>

namespace ryx {

/// The path in double quotes, with a backslash before every '"' and '\'.
std::string quotedPath(std::string_view path);

}  // namespace ryx
