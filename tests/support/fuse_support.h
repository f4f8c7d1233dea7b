#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace ryx::test {

/// Why FUSE mounts cannot be made here (no /dev/fuse, no FUSE in the kernel, no
/// permission to mount); empty when they can. Probed once per test process.
std::string fuseUnavailableReason();

/// Why an unprivileged user cannot mount here (no "nobody" user, no set-user-ID
/// fusermount3, no setpriv); empty when it can.
std::string unprivilegedFuseUnavailableReason();

/// For SetUp: skips the test when FUSE is unusable; with CI=true in the
/// environment the test fails instead, since CI must run the FUSE tests.
void requireFuse();

/// As requireFuse, for tests that mount as "nobody".
void requireUnprivilegedFuse();

/// One line of /proc/mounts, with the octal escapes (\040 and the like) decoded.
struct MountEntry {
    std::string source;
    std::string target;
    std::string type;
    std::string options;
};

std::vector<MountEntry> readMountTable();

/// Mounts whose target is `path` or lies below it.
std::vector<MountEntry> mountsUnder(const std::string& path);

/// Live processes (zombies excluded) whose executable, or whose argv[0], is `prefix`
/// or lies below it. The image server is a fork of the bundle, so it shows up under
/// the directory that holds the bundle.
std::vector<pid_t> processesUnder(const std::string& prefix);

/// Waits, up to a generous limit, until no process lies under `prefix` (the image
/// server ends shortly after a lazy unmount, not at once); returns those left.
std::vector<pid_t> waitForProcessesUnder(const std::string& prefix);

/// Makes /dev/fuse readable and writable by every user while it lives, then gives
/// it back its mode. Holders in other test processes wait for each other (an
/// exclusive lock on a file in /tmp), so no one restores the mode under another.
class DevFuseAccess {
public:
    DevFuseAccess();
    ~DevFuseAccess();
    DevFuseAccess(const DevFuseAccess&) = delete;
    DevFuseAccess& operator=(const DevFuseAccess&) = delete;

private:
    int lock_ = -1;
    mode_t originalMode_ = 0;
    bool changed_ = false;
};

/// User and group ids of "nobody" and "nogroup".
uid_t nobodyUid();
gid_t nogroupGid();

/// The same process run as nobody:nogroup with no supplementary groups, through
/// setpriv (which execs the program, so the process id stays the program's).
ProcessSpec asNobody(ProcessSpec recipe);

}  // namespace ryx::test
