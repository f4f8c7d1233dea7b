#pragma once

#include <sys/types.h>

#include <optional>

namespace ryx {

/// Waits for the child `pid` to end, again when interrupted: its wait status, or
/// nullopt with errno set when it cannot be waited for.
std::optional<int> waitForChild(pid_t pid);

/// The status a shell reports for a wait status: the exit code, or 128 + N for
/// an end by signal N; -1 for anything else.
int exitStatusOf(int waitStatus);

}  // namespace ryx
