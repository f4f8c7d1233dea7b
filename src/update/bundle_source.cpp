/*
 * Reads a bundle by offset, from a local file or over HTTP. start() must succeed before read(): it
 * learns the size that read() checks against and settles where the bytes come from. Over HTTP, a
 * 206 to its first request leaves the first bytes in start_, while a 200 leaves the whole file in
 * the caller's descriptor. read() then uses that descriptor, or start_ followed by range requests.
 */
#include "update/bundle_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/full_io.h"

namespace ryx {
namespace {

/// The first request asks for this much: the ELF header and, in small bundles,
/// much of the rest of the head.
constexpr std::uint64_t kStartBytes = 64 * 1024;

// Waits longer after each failed try: 250 ms after the first, 750 ms after the third. nanosleep
// puts the time left back into delay, so a signal neither shortens nor restarts the wait.
void pauseBeforeTry(int attempt) {
    const long milliseconds = 250L * attempt;
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

bool isUrlText(const std::string& location) {
    return location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
}

}  // namespace

BundleSource::BundleSource(std::string location, FetchLimits limits) : location_(std::move(location)) {
    if (isUrlText(location_)) fetcher_ = std::make_unique<HttpFetcher>(location_, limits);
}

BundleSource::~BundleSource() = default;

SourceRead BundleSource::fail(const std::string& cause) {
    error_ = (isUrl() ? "cannot fetch " : "cannot read ") + location_ + ": " + cause;
    return SourceRead::Failed;
}

bool BundleSource::start(int wholeCopy) {
    if (!isUrl()) {
        file_.reset(open(location_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!file_.valid() || fstat(file_.get(), &status) != 0) {
            fail(std::strerror(errno));
            return false;
        }
        // Taking the size from st_size and reading by offset need a regular file, not a pipe or a
        // device.
        if (!S_ISREG(status.st_mode)) {
            fail("not a regular file");
            return false;
        }
        size_ = static_cast<std::uint64_t>(status.st_size);
        return true;
    }
    for (int attempt = 1;; ++attempt) {
        // Each try begins again at byte 0, so what a broken one left in start_ must go.
        start_.clear();
        std::uint64_t written = 0;
        int writeError = 0;
        // Every byte is kept where the bundle is built, at its own offset: a 200
        // is the whole file, and a 206 starts at the file's first byte too.
        const FetchResult result =
            fetcher_->get(ByteRequest{0, kStartBytes}, [&](const std::uint8_t* data, std::size_t size) {
                if (start_.size() < kStartBytes) {
                    start_.insert(start_.end(), data,
                                  data + std::min<std::uint64_t>(size, kStartBytes - start_.size()));
                }
                // The error is kept outside the lambda, because the fetcher learns only that the
                // sink stopped, not why.
                writeError = writeAllAt(wholeCopy, data, size, written);
                written += size;
                return writeError == 0;
            });
        received_ += result.received;
        if (result.ok && result.status == 206 && result.fileSize) {
            size_ = *result.fileSize;
            return true;
        }
        if (result.ok && result.status == 200) {
            // The descriptor stays the caller's: it is not closed here and must stay open as long
            // as read() is used.
            wholeFd_ = wholeCopy;
            size_ = written;
            start_.clear();
            // Cuts off what the file held beyond this answer, such as the tail of a longer earlier
            // try.
            if (ftruncate(wholeCopy, static_cast<off_t>(size_)) != 0) {
                fail(std::string("cannot keep the download: ") + std::strerror(errno));
                return false;
            }
            return true;
        }
        if (result.stoppedBySink) {
            fail(std::string("cannot keep the download: ") + std::strerror(writeError));
            return false;
        }
        if (result.ok) {
            fail("the server did not say the file's size");
            return false;
        }
        if (!result.transient || attempt == kAttempts) {
            fail(result.error);
            return false;
        }
        pauseBeforeTry(attempt);
    }
}

// Passes the range on in parts of at most 1 MiB. A length of 0 is Done without a call to the sink.
SourceRead BundleSource::readFile(int fd, std::uint64_t offset, std::uint64_t length, const BodySink& sink) {
    std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, 1 << 20));
    while (length > 0) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const ssize_t count = readFullAt(fd, buffer.data(), part, offset);
        if (count < 0) return fail(std::strerror(errno));
        if (static_cast<std::size_t>(count) != part) return fail("the file ends early");
        if (!sink(buffer.data(), part)) return SourceRead::Stopped;
        offset += part;
        length -= part;
    }
    return SourceRead::Done;
}

SourceRead BundleSource::read(std::uint64_t offset, std::uint64_t length, const BodySink& sink) {
    // Subtracting instead of adding keeps a huge offset or length from wrapping past the check.
    if (offset > size_ || length > size_ - offset) return fail("the file ends early");
    if (!isUrl()) return readFile(file_.get(), offset, length, sink);
    if (wholeDownload()) return readFile(wholeFd_, offset, length, sink);
    // What the first request brought already.
    if (offset < start_.size()) {
        // With 65536 bytes kept, a read of 10000 bytes at 60000 takes 5536 from here and leaves
        // 4464 at 65536 to be requested.
        const std::uint64_t part = std::min<std::uint64_t>(length, start_.size() - offset);
        if (!sink(start_.data() + offset, static_cast<std::size_t>(part))) return SourceRead::Stopped;
        offset += part;
        length -= part;
    }
    for (int attempt = 1; length > 0; ++attempt) {
        const FetchResult result = fetcher_->get(ByteRequest{offset, length}, sink);
        received_ += result.received;
        // Bytes the sink took are not asked for again: if 1000 bytes at 5000 break off after 400,
        // the next request is for 600 at 5400.
        offset += result.received;
        length -= result.received;
        if (result.stoppedBySink) return SourceRead::Stopped;
        if (result.ok && result.status == 206) continue;
        if (result.ok) return fail("the server answered a range request with the whole file");
        if (!result.transient || attempt == kAttempts) return fail(result.error);
        pauseBeforeTry(attempt);
    }
    return SourceRead::Done;
}

}  // namespace ryx
