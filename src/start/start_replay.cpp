#include "start/start_replay.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "system/full_io.h"
#include "system/unique_fd.h"

namespace ryx {
namespace {

constexpr std::size_t kPiece = 128u << 10;
/// Pieces asked for ahead of the one waited for (measured: with 8, pandoc's
/// first start takes 0.67 of its time with one piece read at a time, Python's
/// the same; with no bound Python's takes up to 4 % longer).
constexpr std::size_t kAhead = 8;

/// `path` opened for reading below `rootFd` only; a FIFO or device does not
/// block the open (O_NONBLOCK) and is refused after it.
UniqueFd openBelow(int rootFd, const std::string& path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    UniqueFd fd(static_cast<int>(syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how)));
    struct stat status {};
    if (fd.valid() && (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) fd.reset();
    return fd;
}

}  // namespace

std::uint64_t replayReads(int rootFd, const std::vector<StartRead>& reads,
                          const std::atomic<bool>& stop) {
    std::uint64_t total = 0;
    const std::string* openPath = nullptr;
    UniqueFd file;
    std::uint64_t fileSize = 0;
    // Pieces asked for and not yet waited for, oldest first, each with a
    // descriptor of its own file.
    struct Asked {
        UniqueFd file;
        std::uint64_t offset = 0;
    };
    Asked asked[kAhead];
    std::size_t next = 0;
    std::unique_ptr<char[]> buffer;
    for (const StartRead& read : reads) {
        if (openPath == nullptr || *openPath != read.path) {
            file = openBelow(rootFd, read.path);
            openPath = &read.path;
            struct stat status {};
            fileSize = file.valid() && fstat(file.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        }
        if (!file.valid() || read.offset >= fileSize) continue;
        const std::uint64_t end = read.offset + std::min<std::uint64_t>(read.length, fileSize - read.offset);
        for (std::uint64_t at = read.offset; at < end;) {
            if (stop.load(std::memory_order_relaxed)) return total;
            const std::size_t piece = std::min<std::uint64_t>(kPiece, end - at);
            // Asked for, not copied: the kernel reads it into its cache while
            // this thread asks for the next ones. Where it cannot be asked for
            // so, it is read.
            if (::readahead(file.get(), static_cast<off64_t>(at), piece) != 0) {
                if (!buffer) buffer.reset(new char[kPiece]);
                const ssize_t got = readAt(file.get(), buffer.get(), piece, at);
                if (got < 0 && errno == ENOTCONN) return total;  // the mount is gone
                if (got <= 0) break;
                total += static_cast<std::uint64_t>(got);
                at += static_cast<std::uint64_t>(got);
                continue;
            }
            total += piece;
            // The image server takes requests one at a time, in order: a few
            // pieces ahead keep it busy, more would make the application's own
            // requests wait behind them. A read of the oldest piece's first
            // byte waits until the kernel has it.
            Asked& oldest = asked[next];
            if (oldest.file.valid()) {
                char byte;
                if (readAt(oldest.file.get(), &byte, 1, oldest.offset) < 0 && errno == ENOTCONN) {
                    return total;  // the mount is gone
                }
            }
            oldest.file.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
            oldest.offset = at;
            next = (next + 1) % kAhead;
            at += piece;
        }
    }
    return total;
}

StartReplay::StartReplay(const std::string& root, std::vector<StartRead> reads) {
    if (reads.empty()) return;
    UniqueFd rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) return;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        thread_ = std::thread([this, rootFd = std::move(rootFd), reads = std::move(reads)] {
            replayReads(rootFd.get(), reads, stop_);
        });
    } catch (const std::system_error&) {
        // No thread: the run goes on without the replay.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

StartReplay::~StartReplay() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

}  // namespace ryx
