#include "extract/file_writer.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "system/full_io.h"

namespace ryx {
namespace {

// The two sides wait on a counter of the other's steps: a futex word, which
// needs no more than the kernel's wait and wake, and only when the other side
// sleeps: a step reads whether anyone waits after it changed the word, a
// waiter says it waits before it sleeps, so one of them sees the other.
void waitWhileEqual(FileWriter::WakeWord& word, std::uint32_t seen) {
    word.sleepers.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word.steps), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    word.sleepers.fetch_sub(1);
}

void step(FileWriter::WakeWord& word) {
    word.steps.fetch_add(1);
    if (word.sleepers.load() == 0) return;
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word.steps), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

FileWriter::FileWriter(std::size_t chunkSize) : chunkSize_(chunkSize) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // The thread takes no signal: they stay the launcher's main thread's.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread: write and finish do their work at once.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

FileWriter::~FileWriter() {
    drain();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    step(handedOver_);
    if (thread_.joinable()) thread_.join();
}

template <typename Done>
void FileWriter::waitFor(std::unique_lock<std::mutex>& guard, WakeWord& changes, Done done) {
    while (!done()) {
        // Read under the lock: a step after it changes the word, and the wait
        // returns at once.
        const std::uint32_t seen = changes.steps.load();
        guard.unlock();
        waitWhileEqual(changes, seen);
        guard.lock();
    }
}

char* FileWriter::room() {
    std::unique_lock<std::mutex> guard(lock_);
    if (freeCount_ == 0 && madeRooms_ < kRooms) {
        buffers_[madeRooms_] = std::make_unique_for_overwrite<char[]>(chunkSize_);
        return buffers_[madeRooms_++].get();
    }
    waitFor(guard, finished_, [this] { return freeCount_ > 0; });
    return free_[--freeCount_];
}

void FileWriter::giveBack(char* room) {
    std::lock_guard<std::mutex> guard(lock_);
    free_[freeCount_++] = room;
}

int FileWriter::perform(const Job& job, bool failed) {
    if (failed) {
        if (job.bytes == nullptr) ::close(job.file);  // dropped, but never left open
        return 0;
    }
    if (job.bytes != nullptr) return writeAll(job.file, job.bytes, job.length);
    int error = ::fchmod(job.file, job.mode) == 0 ? 0 : errno;
    if (::close(job.file) != 0 && error == 0) error = errno;
    return error;
}

void FileWriter::handOver(const Job& job) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!thread_.joinable()) {
        // Done at once.
        const int error = perform(job, failure_ != 0);
        if (failure_ == 0) failure_ = error;
        if (job.bytes != nullptr) free_[freeCount_++] = job.bytes;
        return;
    }
    waitFor(guard, finished_, [this] { return queued_ < kJobs; });
    jobs_[(firstJob_ + queued_) % kJobs] = job;
    ++queued_;
    guard.unlock();
    step(handedOver_);
}

void FileWriter::write(int file, char* room, std::size_t length) { handOver(Job{file, room, length, 0}); }

void FileWriter::finish(UniqueFd file, mode_t mode) { handOver(Job{file.release(), nullptr, 0, mode}); }

void FileWriter::work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        waitFor(guard, handedOver_, [this] { return stop_ || queued_ > 0; });
        while (queued_ > 0) {
            const Job job = jobs_[firstJob_];
            firstJob_ = (firstJob_ + 1) % kJobs;
            --queued_;
            const bool failed = failure_ != 0;
            busy_ = true;
            guard.unlock();
            const int error = perform(job, failed);
            guard.lock();
            busy_ = false;
            if (failure_ == 0) failure_ = error;
            if (job.bytes != nullptr) free_[freeCount_++] = job.bytes;
            step(finished_);
        }
        if (stop_) return;
    }
}

int FileWriter::drain() {
    std::unique_lock<std::mutex> guard(lock_);
    waitFor(guard, finished_, [this] { return queued_ == 0 && !busy_; });
    return failure_;
}

int FileWriter::failure() {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
}

}  // namespace ryx
