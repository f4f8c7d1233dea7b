#pragma once

namespace ryx {

/// Opens `path` with `flags` (plus O_NOFOLLOW and O_CLOEXEC; mode 0600 when it
/// is made) and keeps it only when it is a regular file of the effective user
/// that nobody else may write: -1 otherwise, since someone else's file could be
/// locked or written to stop or steer this user's runs. errno is left as it
/// was. Uses only open, fstat and close, so it may run in a signal handler.
int openOwnFile(const char* path, int flags);

}  // namespace ryx
