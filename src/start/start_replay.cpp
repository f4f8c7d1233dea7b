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
    const std::unique_ptr<char[]> buffer(new char[kPiece]);
    std::uint64_t total = 0;
    const std::string* openPath = nullptr;
    UniqueFd file;
    for (const StartRead& read : reads) {
        if (openPath == nullptr || *openPath != read.path) {
            file = openBelow(rootFd, read.path);
            openPath = &read.path;
        }
        if (!file.valid()) continue;
        for (std::uint64_t done = 0; done < read.length;) {
            if (stop.load(std::memory_order_relaxed)) return total;
            const std::size_t piece = std::min<std::uint64_t>(kPiece, read.length - done);
            const ssize_t got = readAt(file.get(), buffer.get(), piece, read.offset + done);
            if (got < 0 && errno == ENOTCONN) return total;  // the mount is gone
            if (got <= 0) break;
            total += static_cast<std::uint64_t>(got);
            done += static_cast<std::uint64_t>(got);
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
