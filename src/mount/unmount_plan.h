#pragma once

#include <filesystem>

namespace ryx {

/// Records everything unmountBundle needs for `mountPoint`: a copy of the path and
/// the places along PATH where "fusermount" and "fusermount3" may live. Must be
/// called while nothing is mounted; the mount step calls it once the mount point
/// is chosen, so that the cleanup allocates nothing, even in a signal handler.
void prepareUnmount(const std::filesystem::path& mountPoint);

}  // namespace ryx
