// The hashing part of the benchmarks' floors: SHA-256 of a byte range of a
// file with the project's own Sha256 over a read-only mapping, the cheapest way
// to see every byte once.
// Usage: sha256_range FILE OFFSET SIZE
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "integrity/sha256.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE OFFSET SIZE\n", argv[0]);
        return 2;
    }
    const off_t offset = std::strtoll(argv[2], nullptr, 10);
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const off_t mapStart = offset & ~off_t(sysconf(_SC_PAGESIZE) - 1);
    const std::size_t lead = static_cast<std::size_t>(offset - mapStart);
    int file = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        const int error = errno;
        std::fprintf(stderr, "open(%s): %s\n", argv[1], std::strerror(error));
        return 1;
    }
    void* mapped = mmap(nullptr, lead + size, PROT_READ, MAP_PRIVATE, file, mapStart);
    if (mapped == MAP_FAILED) {
        const int error = errno;
        std::fprintf(stderr, "mmap(%s): %s\n", argv[1], std::strerror(error));
        return 1;
    }
    posix_madvise(mapped, lead + size, POSIX_MADV_WILLNEED);
    ryx::Sha256 context;
    context.update(static_cast<const char*>(mapped) + lead, size);
    ryx::Sha256Digest digest;
    context.finish(digest);
    munmap(mapped, lead + size);
    close(file);
    std::printf("%s\n", ryx::toHexDigest(digest).c_str());
    return 0;
}
