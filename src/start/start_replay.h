#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "start/start_profile.h"

namespace ryx {

/// Asks the kernel to read `reads` into its cache, in order, from the
/// directory `rootFd` (readahead, in pieces of at most 128 KiB, a few pieces
/// ahead of one this waits for; a piece that cannot be asked for so is read),
/// until all are asked for or `stop` is set (looked at before every piece).
/// Each file is opened below the root only: no symbolic link, no other mount
/// and no ".." on the way, and only a regular file is read. Returns the bytes
/// asked for, up to each file's end.
std::uint64_t replayReads(int rootFd, const std::vector<StartRead>& reads,
                          const std::atomic<bool>& stop);

/// A start profile read again from the image mounted at `root`, on a thread of
/// its own with every signal blocked, while the loader starts: the kernel then
/// has what the application will ask for cached, or on its way. The thread ends
/// when all is read; once the object goes, at the next piece (the destructor
/// waits for it). An empty profile starts no thread.
class StartReplay {
public:
    StartReplay(const std::string& root, std::vector<StartRead> reads);
    ~StartReplay();
    StartReplay(const StartReplay&) = delete;
    StartReplay& operator=(const StartReplay&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ryx
