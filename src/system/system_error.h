#pragma once

#include <string>

namespace ryx {

/// The one form of a failed system call in messages: "<operation> <object>:
/// <text of error>", e.g. "cannot open /x: No such file or directory".
std::string systemError(const std::string& operation, const std::string& object, int error);

}  // namespace ryx
