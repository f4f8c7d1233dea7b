/*
 * Keeps one memfd whose contents are replaced per input; any failing step aborts the process.
 */
#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/full_io.h"

namespace ryx::fuzz {
namespace {

[[noreturn]] void fail(const char* operation) {
    // Saved first, because fprintf may change errno.
    const int error = errno;
    std::fprintf(stderr, "fuzz input file: %s: %s\n", operation, std::strerror(error));
    std::abort();
}

/// Writes all bytes at `offset`.
void writeAll(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    if (const int error = writeAllAt(fd, data, size, offset); error != 0) {
        // writeAllAt returns its error, while fail() reads errno.
        errno = error;
        fail("pwrite");
    }
}

}  // namespace

MemoryFile::MemoryFile() : descriptor_(::memfd_create("ryx-fuzz-input", MFD_CLOEXEC)) {
    if (!descriptor_.valid()) {
        fail("memfd_create");
    }
    path_ = "/proc/self/fd/" + std::to_string(descriptor_.get());
}

void MemoryFile::assign(const std::uint8_t* data, std::size_t size) {
    // Emptied first: 40 bytes written over an earlier 100 would otherwise leave 60 old ones at the
    // end.
    if (::ftruncate(descriptor_.get(), 0) != 0) {
        fail("ftruncate");
    }
    writeAll(descriptor_.get(), data, size, 0);
}

void MemoryFile::patch(std::uint64_t offset, const void* data, std::size_t size) {
    writeAll(descriptor_.get(), data, size, offset);
}

}  // namespace ryx::fuzz
