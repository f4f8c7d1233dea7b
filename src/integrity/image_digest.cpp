/*
 * Turns a byte range of an open file into SHA-256 text, in one of two ways. The range is first
 * hashed through a memory mapping; when that yields nothing, it is hashed from its start by
 * positioned reads into an aligned buffer. A refused mapping is not reported, and the result is
 * empty only when the reads fail too. Each attempt has its own hash context, so nothing of an
 * abandoned one reaches the digest.
 */
#include "integrity/image_digest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "console/console.h"
#include "integrity/sha256.h"
#include "system/byte_range.h"
#include "system/full_io.h"

namespace ryx {
namespace {

constexpr std::uint64_t kSmallImage = 10 * 1024 * 1024;
constexpr std::uint64_t kMediumImage = 100 * 1024 * 1024;

// sysconf returns -1 when it cannot tell, and 4096 then stands in. The value is also the alignment
// given to posix_memalign, which must be a power of two.
std::size_t pageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

/// The larger of the page size and the block size of the working directory's
/// filesystem.
std::size_t chunkBase() {
    std::size_t base = pageSize();
    struct statvfs info {};
    if (statvfs(".", &info) == 0) base = std::max<std::size_t>(base, info.f_bsize);
    return base;
}

/// A read-only private mapping of part of a file, unmapped on destruction.
class FileMapping {
public:
    // mmap refuses a length of zero and an offset that is not a multiple of the page size. A
    // refusal leaves address_ null, which tells the caller through data() and keeps the destructor
    // from unmapping.
    FileMapping(int descriptor, std::uint64_t offset, std::uint64_t length) {
        void* address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, descriptor,
                             static_cast<off_t>(offset));
        if (address != MAP_FAILED) {
            address_ = address;
            length_ = length;
        }
    }
    ~FileMapping() {
        if (address_ != nullptr && munmap(address_, length_) != 0) {
            // Saved first, since writing to the stream may change errno.
            int error = errno;
            standardError << "munmap error:" << strerror(error) << endLine;
        }
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const void* data() const { return address_; }
    std::size_t size() const { return length_; }

private:
    void* address_ = nullptr;
    std::size_t length_ = 0;
};

// Memory from posix_memalign must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};

/// Hashes the range through a mapping. Empty when the range cannot be mapped, so
/// that the caller reads it instead; a range that does not lie wholly inside the
/// file is never mapped, since touching pages past its end would raise SIGBUS.
std::optional<Sha256Digest> hashMapped(int descriptor, std::uint64_t offset,
                                       std::uint64_t size) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0 ||
        !rangeFits(offset, size, static_cast<std::uint64_t>(status.st_size))) {
        return std::nullopt;
    }
    FileMapping mapping(descriptor, offset, size);
    if (mapping.data() == nullptr) return std::nullopt;
    posix_madvise(const_cast<void*>(mapping.data()), mapping.size(), POSIX_MADV_WILLNEED);
    Sha256 context;
    context.update(mapping.data(), mapping.size());
    Sha256Digest digest;
    context.finish(digest);
    return digest;
}

std::optional<Sha256Digest> hashRead(int descriptor, std::uint64_t offset,
                                     std::uint64_t size) {
    posix_fadvise(descriptor, static_cast<off_t>(offset), static_cast<off_t>(size),
                  POSIX_FADV_WILLNEED);
    const std::size_t chunk = hashChunkSize(size, chunkBase());
    void* memory = nullptr;
    if (posix_memalign(&memory, pageSize(), chunk) != 0) {
        standardError << "failed to allocate aligned memory" << endLine;
        return std::nullopt;
    }
    std::unique_ptr<void, FreeDeleter> buffer(memory);

    Sha256 context;
    std::uint64_t done = 0;
    while (done < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, chunk));
        const ssize_t got = readAt(descriptor, buffer.get(), want, offset + done);
        if (got < 0) {
            int error = errno;
            standardError << "read ryx error:" << strerror(error) << endLine;
            return std::nullopt;
        }
        if (got == 0) {
            standardError << "unexpected end of RYX section" << endLine;
            return std::nullopt;
        }
        // A read may bring less than was wanted, so both the hash and the next offset go by the
        // count that arrived.
        context.update(buffer.get(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
    }
    Sha256Digest digest;
    context.finish(digest);
    return digest;
}

}  // namespace

// Both limits are inclusive: with a base of 4096, an image of exactly 10 MiB is read 256 KiB at a
// time, one byte more makes it 512 KiB, and above 100 MiB it is 1 MiB.
std::size_t hashChunkSize(std::uint64_t imageSize, std::size_t base) {
    if (imageSize <= kSmallImage) return base * 64;
    if (imageSize <= kMediumImage) return base * 128;
    return base * 256;
}

std::string imageDigestText(int descriptor, std::uint64_t offset, std::uint64_t size) {
    std::optional<Sha256Digest> digest = hashMapped(descriptor, offset, size);
    // An empty range also comes here, since mmap takes no zero length. The read loop then does not
    // run, and the result is the digest of the empty message, not an empty string.
    if (!digest) digest = hashRead(descriptor, offset, size);
    return digest ? toHexDigest(*digest) : std::string();
}

}  // namespace ryx
