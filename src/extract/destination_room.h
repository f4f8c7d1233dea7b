#pragma once

#include <string>

#include "extract/unpacked_size.h"

namespace ryx {

/// Whether the file system where `destination` is (or, for the levels of it
/// still missing, will be made) has the free blocks and inodes for `needed`
/// and for those levels: 0, or ENOSPC. A destination that cannot be looked at
/// passes: making it reports the error. A file system that reports no inodes
/// at all (some FUSE file systems, btrfs) has no inode limit.
int checkDestinationRoom(const std::string& destination, const UnpackedSize& needed);

}  // namespace ryx
