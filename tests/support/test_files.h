#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ryx::test {

/// The bytes of `path`; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);

/// The bytes of `path`, or "" when it cannot be read (a process that is gone).
std::string readFileOrEmpty(const std::string& path);

/// Writes `bytes` to `path`, replacing it, and makes the directories above it
/// that are missing; throws std::runtime_error on failure.
void writeFile(const std::string& path, std::string_view bytes);
/// The same, then the permission bits set to `mode` whatever the umask.
void writeFile(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace ryx::test
