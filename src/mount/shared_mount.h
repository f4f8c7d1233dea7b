#pragma once

// Private to src/mount. Runs of one bundle by one user share the mount at its
// default place. Beside the mount point "<uuid>", the file "<uuid>.users" holds
// the mount's record, one line: the identity of the image (its digests from the
// metadata), the image server's process id and the monotonic millisecond until which
// the mount is kept after its last user. Every run that uses the mount holds a
// shared lock on that file: its token, given back when the run ends, however it
// ends. The record is written, and the tokens are taken and counted, only under
// the mount lock, so at any moment either some run holds a token or the mount is
// free to be ended: by the last run out, or by its server when every run was
// killed before its cleanup.

#include <sys/types.h>

#include <optional>
#include <string>

#include "meta/meta_info.h"

namespace ryx {

/// "<mountPoint>.users".
std::string usersFilePath(const std::string& mountPoint);

/// The record read from an open users file.
struct MountRecord {
    std::string identity;
    pid_t server = 0;
    long keepUntil = 0;
};
std::optional<MountRecord> readMountRecord(int fd);

/// Opens the users file of `mountPoint` read-write (made, 0600, when `create`),
/// refusing a link or a file of another user: -1 then. Safe in a signal handler.
int openUsersFile(const char* path, bool create);

/// Milliseconds on the monotonic clock; safe in a signal handler.
long monotonicMilliseconds();

/// Writes "<prefix><keepUntil>\n" as the whole file; safe in a signal handler.
void writeMountRecord(int fd, const char* prefix, long keepUntil);

/// Detaches the mount on `mountPoint` lazily: root itself, anyone else through
/// FUSERMOUNT_PROG, else fusermount or fusermount3 from PATH. Not for a signal
/// handler (it starts the helper with posix_spawn).
void detachLazily(const char* mountPoint);

/// How long the mount stays after its last user: RYX_KEEP_MOUNTED in whole
/// seconds, 0 when unset or not a plain number.
long keepMountedSeconds();

}  // namespace ryx
