/*
 * Compares the space and inodes an extraction needs with what the destination's file system
 * offers, creating nothing.
 */
#include "extract/destination_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace ryx {

int checkDestinationRoom(const std::string& destination, const UnpackedSize& needed) {
    // The deepest level that exists, and how many are to be made below it.
    std::filesystem::path existing(destination);
    // "a/b/" has an empty last component; cut to "a/b", it is not counted as one level too many.
    if (!existing.has_filename()) existing = existing.parent_path();
    std::uint64_t missing = 0;
    struct stat status {};
    while (::stat(existing.c_str(), &status) != 0) {
        if (errno != ENOENT) return 0;
        existing = existing.parent_path();
        ++missing;
        // A relative "new/sub" goes to "new", then to an empty path, which stands for the working
        // directory: two levels missing.
        if (existing.empty()) existing = ".";
    }
    struct statvfs room {};
    if (::statvfs(existing.c_str(), &room) != 0) return 0;

    const std::uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
    if (unit == 0) return 0;
    const std::uint64_t bytes = needed.bytes + missing * 4096;
    // Rounded up without a sum that could overflow: 4097 bytes in units of 4096 give 1 + 1 = 2
    // blocks.
    const std::uint64_t blocks = bytes / unit + (bytes % unit != 0);
    const std::uint64_t inodes = needed.entries + missing;
    if (blocks > room.f_bavail) return ENOSPC;
    if (room.f_files != 0 && inodes > room.f_favail) return ENOSPC;
    return 0;
}

}  // namespace ryx
