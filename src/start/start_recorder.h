#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ryx {

// The image server's side of a start profile. The server of a fresh mount,
// when no profile of its image stands yet, keeps the names the kernel looked up
// and the reads it asked for in the first seconds after the mount, and saves
// them as the profile when it ends. Only the thread that serves requests calls
// recordLookup and recordRead.

/// Reads are kept for this long after beginStartRecording.
inline constexpr int kStartRecordSeconds = 20;

/// Starts keeping lookups and reads, to be saved as the profile `file`.
void beginStartRecording(std::string file);

/// The kernel learnt `name` in the directory `parent` as `inode` (FUSE inode
/// numbers; the root is 1): a lookup found it, or a READDIRPLUS reply carried
/// it. "." and ".." are not names of their own and are passed over.
void recordLookup(std::uint64_t parent, const char* name, std::uint64_t inode);

/// The kernel asked for `size` bytes at `offset` of `inode`.
void recordRead(std::uint64_t inode, std::uint64_t offset, std::size_t size);

/// Saves the reads kept, by path, unless none was made or a profile stands at
/// the file by now (another run's). Called as the server ends; says nothing.
void finishStartRecording();

}  // namespace ryx
