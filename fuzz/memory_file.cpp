#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ryx::fuzz {
namespace {

[[noreturn]] void fail(const char* operation) {
    const int error = errno;
    std::fprintf(stderr, "fuzz input file: %s: %s\n", operation, std::strerror(error));
    std::abort();
}

/// Writes all bytes at `offset`, looping on short writes and EINTR.
void writeAll(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("pwrite");
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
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
    if (::ftruncate(descriptor_.get(), 0) != 0) {
        fail("ftruncate");
    }
    writeAll(descriptor_.get(), data, size, 0);
}

void MemoryFile::patch(std::uint64_t offset, const void* data, std::size_t size) {
    writeAll(descriptor_.get(), data, size, static_cast<off_t>(offset));
}

}  // namespace ryx::fuzz
