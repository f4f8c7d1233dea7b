#pragma once

// Private to src/mount. Runs of one bundle by one user share the mount at its
// default place. Beside the mount point "<uuid>", the users file "<uuid>.users"
// holds two things:
//  - the mount's record (MountRecord): the identity of the image, the image
//    server's process id and the monotonic millisecond until which the mount is
//    kept after its last user, written whole at the start of the file;
//  - the tokens: every run that uses the mount holds a shared flock on the file,
//    given back when the run ends, however it ends.
// The image server holds, for its whole life, an open-file-description lock on
// one byte of that file (its life lock): a run proves the server lives by
// finding that lock held, never by its process id.
// The record is written, and tokens are taken and counted, only under the mount
// lock, so at any moment either some run holds a token or the mount is free to
// be ended: by the last run out, or by its server when every run was killed
// before its cleanup.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "meta/meta_info.h"
#include "mount/mount_probe.h"

namespace ryx {

/// "<mountPoint>.users".
std::string usersFilePath(const std::string& mountPoint);

/// The record as it lies in the users file: a fixed-size structure written by
/// one pwrite over the whole of it, never truncated, with a check over its
/// bytes, so a record cut short reads as unreadable, never as another one.
struct MountRecord {
    char identity[232] = {};     ///< "" once the mount has been ended
    std::int64_t keepUntil = 0;  ///< monotonic milliseconds
    std::int32_t server = 0;     ///< 0 until the server has mounted
    std::uint32_t check = 0;
};
static_assert(sizeof(MountRecord) == 248);

/// A record for `identity` (false when it does not fit).
bool makeMountRecord(std::string_view identity, pid_t server, long keepUntil, MountRecord& record);

/// What a users file was found to hold.
enum class RecordFound {
    None,        ///< no users file
    Unreadable,  ///< empty, cut short or damaged
    Ended,       ///< the record of a mount that has been ended
    Valid,
};
RecordFound readMountRecord(int fd, MountRecord& record);

/// Writes the whole record over the start of the file: 0, or the error (a
/// short write counts as ENOSPC). Safe in a signal handler; errno is kept.
int writeMountRecord(int fd, const MountRecord& record);
/// Writes the record of an ended mount.
int writeEndedRecord(int fd);

/// Opens the users file read-write (made, 0600, when `create`), refusing a link
/// or a file of another user: -1 then. Safe in a signal handler.
int openUsersFile(const char* path, bool create);

/// Unlinks `path` only while it still names the file open as `fd` (a later run
/// may have made a new one there). Safe in a signal handler.
void removeUsersFile(const char* path, int fd);

/// The server's life lock on its users file: taken once, held until the process
/// ends. False when it cannot be taken.
bool holdServerLifeLock(int fd);
/// True while some process holds the life lock of the users file `fd`.
bool serverLifeLockHeld(int fd);

/// Whether `server` is stopped (SIGSTOP, a debugger): a stopped server answers
/// nothing, so a run must not join its mount.
bool serverStopped(pid_t server);

/// Milliseconds on the monotonic clock; safe in a signal handler.
long monotonicMilliseconds();

/// The longest RYX_KEEP_MOUNTED honoured; larger values are clamped to it.
inline constexpr long kKeepMountedLimitSeconds = 7 * 24 * 3600;

/// How long the mount stays after its last user: RYX_KEEP_MOUNTED in whole
/// seconds (decimal digits only; clamped to kKeepMountedLimitSeconds), 0 when
/// unset or empty. Any other value is said on standard error, once a run, and
/// keeps nothing.
long keepMountedSeconds();

// ---- The decision -------------------------------------------------------------

/// Who looks at the shared mount.
enum class Looker {
    Run,     ///< a run about to use the default mount point (under the mount lock)
    Server,  ///< the mount's image server, for its mount (under the mount lock)
};

/// What was found at the mount point and in its users file.
struct SharedMountFound {
    MountFound mount = MountFound::Nothing;
    RecordFound record = RecordFound::None;
    /// A valid record is "ours": for a run, of the very same image; for the
    /// server, naming this server.
    bool recordOurs = false;
    bool tokensHeld = false;     ///< some run holds a token
    bool serverAlive = false;    ///< the server's life lock is held
    bool serverStopped = false;  ///< ... and that server is stopped
    bool keptTimeOver = false;   ///< the record's kept time has passed
};

/// What to do about it.
enum class SharedMove {
    Join,         ///< take a token for the live mount and use it
    MountAfresh,  ///< mount at the default mount point (a stale record is replaced)
    Reclaim,      ///< detach what is left there, then mount afresh (else beside)
    Beside,       ///< mount in a directory of this run's own beside it
    Stay,         ///< (server) go on serving
    End,          ///< (server) detach the mount; its record goes once it is gone
};

/// The one decision of the shared mount's life; pure, tested by a table.
SharedMove decideSharedMount(Looker looker, const SharedMountFound& found);

const char* sharedMoveName(SharedMove move);

}  // namespace ryx
