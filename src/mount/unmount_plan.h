#pragma once

#include <filesystem>
#include <string>

namespace ryx {

/// Records everything unmountBundle needs for `mountPoint`: a copy of the path and
/// the places along PATH where "fusermount" and "fusermount3" may live. Must be
/// called while nothing is mounted; the mount step calls it once the mount point
/// is chosen, so that the cleanup allocates nothing, even in a signal handler.
/// `mountLockPath` names the lock that the unmount and the removal hold, "" for
/// none.
void prepareUnmount(const std::filesystem::path& mountPoint, const std::string& mountLockPath);

}  // namespace ryx
