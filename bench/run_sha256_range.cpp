// The hashing part of the run benchmark's floor: SHA-256 of a byte range of a
// file with the project's own Sha256, mapped and hashed in one pass as the
// launcher does on its mapped path.
// Usage: run_sha256_range FILE OFFSET SIZE
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "integrity/sha256.h"
#include "integrity/unique_fd.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE OFFSET SIZE\n", argv[0]);
        return 2;
    }
    const off_t offset = std::strtoll(argv[2], nullptr, 10);
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    ryx::UniqueFd file(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        const int error = errno;
        std::fprintf(stderr, "open(%s): %s\n", argv[1], std::strerror(error));
        return 1;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), offset);
    if (mapped == MAP_FAILED) {
        const int error = errno;
        std::fprintf(stderr, "mmap(%s): %s\n", argv[1], std::strerror(error));
        return 1;
    }
    ::posix_madvise(mapped, size, POSIX_MADV_WILLNEED);
    ryx::Sha256 context;
    context.update(mapped, size);
    ryx::Sha256Digest digest;
    context.finish(digest);
    ::munmap(mapped, size);
    std::printf("%s\n", ryx::toHexDigest(digest).c_str());
    return 0;
}
