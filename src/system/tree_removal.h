#pragma once

namespace ryx {

/// Removes `path` and everything below it with openat/getdents64/unlinkat only, so
/// it may run in a signal handler. Symbolic links are removed, never followed; a
/// path that does not exist counts as removed. 0, or the error number that stopped
/// the removal.
int removeTree(const char* path);

}  // namespace ryx
