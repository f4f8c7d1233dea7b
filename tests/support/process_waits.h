#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/subprocess.h"

namespace ryx::test {

/// Whether the process exists and is not a zombie.
bool isRunning(pid_t pid);

/// Polls until `done` says so; false when it still does not after the patience.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds patience = std::chrono::seconds(20));

/// Polls until the process (not necessarily a child of ours) has ended; false
/// when it is still there after the patience.
bool waitUntilGone(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(20));

/// Polls until `path` exists and holds a complete line; returns that line, or
/// empty text once the patience is spent or, when `writer` is given, at once
/// when that process has ended (it or its children were to write the line).
std::string waitForLine(const std::string& path, const Subprocess* writer = nullptr,
                        std::chrono::milliseconds patience = std::chrono::seconds(60));

}  // namespace ryx::test
