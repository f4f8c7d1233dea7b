#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ryx {

// Reads and writes that carry on after an interruption (EINTR) and a short count.
// Each returns 0 or the errno value of the failed call; none writes a message.

/// pread of up to `size` bytes at `offset`, again when interrupted: the count
/// (0 at the end of the file), or -1 with errno set.
ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset);

/// Reads all of `size` bytes at `offset`: the count, short only where the file
/// ends, or -1 with errno set.
ssize_t readFullAt(int fd, void* data, std::size_t size, std::uint64_t offset);

/// Appends everything from `offset` to the end of the file to `text`.
int readToEnd(int fd, std::string& text, std::uint64_t offset = 0);

/// Writes all of `size` bytes at the file position, or at `offset`. A write that
/// takes nothing would never finish: it fails with ENOSPC.
int writeAll(int fd, const void* data, std::size_t size);
int writeAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace ryx
