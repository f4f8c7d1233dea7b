#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "system/unique_fd.h"

namespace ryx {

/// Writes the extracted files' bytes on a thread of its own while the image is
/// read, checked and decompressed on the caller's: the caller fills the room it
/// is given, hands it over in order, and after a file's last bytes hands the
/// file itself over, which then gets its mode and is closed. The first failure
/// ends the writing: what was handed over after it is dropped, its files closed.
/// Without a thread (one could not be started), every hand-over is done at once
/// on the caller's.
class FileWriter {
public:
    /// `chunkSize`: the most bytes one hand-over carries.
    explicit FileWriter(std::size_t chunkSize);
    /// Waits for what was handed over, then ends the thread.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    /// Room for a chunk, chunkSize bytes; waits while every room is with the
    /// thread. It stays the caller's until handed back by `write` or `giveBack`.
    char* room();
    /// Hands `room` over: its first `length` bytes go to the end of `file`.
    void write(int file, char* room, std::size_t length);
    /// Takes back a room that carries nothing to write.
    void giveBack(char* room);
    /// Hands `file` over, after its bytes: its mode becomes `mode`, then it is
    /// closed.
    void finish(UniqueFd file, mode_t mode);
    /// Waits until everything handed over is done: 0, or the error number of
    /// the first failure.
    int drain();
    /// 0, or the error number of the first failure seen so far.
    int failure();

    /// A count of one side's steps that the other side can sleep on.
    struct WakeWord {
        std::atomic<std::uint32_t> steps{0};
        std::atomic<std::uint32_t> sleepers{0};
    };

private:
    struct Job {
        int file = -1;
        char* bytes = nullptr;  ///< a write; null for a file's end
        std::size_t length = 0;
        mode_t mode = 0;
    };
    /// Rooms in turn: enough that the reader rarely waits for the writer, few
    /// enough that the bytes in flight stay small. Jobs: rooms and the ends of
    /// the files they belong to, most files being small.
    static constexpr std::size_t kRooms = 8;
    static constexpr std::size_t kJobs = 32;

    /// Runs one job, or drops it once the writing `failed`; the file of a
    /// file's end is closed either way. 0 or an error number.
    static int perform(const Job& job, bool failed);
    void handOver(const Job& job);
    void work();
    /// Waits, with lock_ held on entry and on return, until `done` holds;
    /// `changes` counts the other side's steps.
    template <typename Done>
    void waitFor(std::unique_lock<std::mutex>& guard, WakeWord& changes, Done done);

    std::size_t chunkSize_;
    std::array<std::unique_ptr<char[]>, kRooms> buffers_;
    std::size_t madeRooms_ = 0;
    std::array<char*, kRooms> free_{};  ///< rooms not handed over, freeCount_ of them
    std::size_t freeCount_ = 0;
    std::array<Job, kJobs> jobs_{};     ///< queued_ jobs from firstJob_ on, in a ring
    std::size_t firstJob_ = 0;
    std::size_t queued_ = 0;
    bool busy_ = false;  ///< the thread runs a job taken from the ring
    bool stop_ = false;
    int failure_ = 0;
    std::mutex lock_;
    WakeWord handedOver_;  ///< steps of the reader: jobs, the stop
    WakeWord finished_;    ///< steps of the thread: jobs done
    std::thread thread_;
};

}  // namespace ryx
