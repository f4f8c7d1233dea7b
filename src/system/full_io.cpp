/*
 * Loops over pread, write and pwrite until the request is done or a call fails. Reads go through
 * readAt, which repeats an interrupted call; readFullAt and readToEnd move the offset on by each
 * count, so the descriptor's own position stays as it was. Both writers share writeLoop.
 */
#include "system/full_io.h"

#include <unistd.h>

#include <cerrno>

namespace ryx {
namespace {

/// write or pwrite (offset >= 0) until all is written.
int writeLoop(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A negative offset stands for the file position, which write moves on by itself; writeAll
        // passes -1 for that.
        const ssize_t count = offset < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, offset);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (count == 0) return ENOSPC;
        bytes += count;
        size -= static_cast<std::size_t>(count);
        if (offset >= 0) offset += count;
    }
    return 0;
}

}  // namespace

ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    ssize_t count;
    while ((count = ::pread(fd, data, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {}
    return count;
}

ssize_t readFullAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = readAt(fd, bytes + done, size - done, offset + done);
        if (count < 0) return -1;
        // With 10 bytes asked for and 6 left in the file, the first pass gets 6, the next gets 0,
        // and 6 is returned.
        if (count == 0) break;
        done += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

int readToEnd(int fd, std::string& text, std::uint64_t offset) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = readAt(fd, buffer, sizeof buffer, offset);
        // What was appended before the failure stays in `text`.
        if (count < 0) return errno;
        if (count == 0) return 0;
        text.append(buffer, static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
}

int writeAll(int fd, const void* data, std::size_t size) { return writeLoop(fd, data, size, -1); }

int writeAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return writeLoop(fd, data, size, static_cast<off_t>(offset));
}

}  // namespace ryx
