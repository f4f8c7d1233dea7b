#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace ryx {

/// The process that made a piece of process-wide state. State that a cleanup
/// undoes (a mount, a directory) is undone only by the process that recorded it:
/// a forked child inherits a copy, and must never act on it. getpid is
/// async-signal-safe, so the check may run in a signal handler.
struct ProcessOwner {
    pid_t pid = ::getpid();

    bool isCurrent() const { return ::getpid() == pid; }
};

}  // namespace ryx
