#include "extract/file_writer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "system/full_io.h"

namespace ryx {
namespace {

/// Rooms in turn: enough that the reader rarely waits for the writer, few
/// enough that the bytes in flight stay small.
constexpr std::size_t kRooms = 8;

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
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

char* FileWriter::room() {
    std::unique_lock<std::mutex> guard(lock_);
    if (free_.empty() && buffers_.size() < kRooms) {
        buffers_.push_back(std::make_unique_for_overwrite<char[]>(chunkSize_));
        return buffers_.back().get();
    }
    changed_.wait(guard, [this] { return !free_.empty(); });
    char* bytes = free_.back();
    free_.pop_back();
    return bytes;
}

void FileWriter::giveBack(char* room) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        free_.push_back(room);
    }
    changed_.notify_all();
}

int FileWriter::perform(const Job& job) {
    if (job.bytes != nullptr) return writeAll(job.file, job.bytes, job.length);
    int error = ::fchmod(job.file, job.mode) == 0 ? 0 : errno;
    if (::close(job.file) != 0 && error == 0) error = errno;
    return error;
}

void FileWriter::handOver(const Job& job) {
    if (!thread_.joinable()) {
        // Done at once; after a failure only the file's end is, to close it.
        std::lock_guard<std::mutex> guard(lock_);
        if (failure_ == 0) {
            failure_ = perform(job);
        } else if (job.bytes == nullptr) {
            ::close(job.file);
        }
        if (job.bytes != nullptr) free_.push_back(job.bytes);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(job);
    }
    changed_.notify_all();
}

void FileWriter::write(int file, char* room, std::size_t length) { handOver(Job{file, room, length, 0}); }

void FileWriter::finish(UniqueFd file, mode_t mode) { handOver(Job{file.release(), nullptr, 0, mode}); }

void FileWriter::work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped, with nothing left
        const Job job = queue_.front();
        queue_.pop_front();
        const bool failed = failure_ != 0;
        busy_ = true;
        guard.unlock();
        int error = 0;
        if (!failed) {
            error = perform(job);
        } else if (job.bytes == nullptr) {
            ::close(job.file);  // dropped, but never left open
        }
        guard.lock();
        busy_ = false;
        if (failure_ == 0) failure_ = error;
        if (job.bytes != nullptr) free_.push_back(job.bytes);
        changed_.notify_all();
    }
}

int FileWriter::drain() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return queue_.empty() && !busy_; });
    return failure_;
}

int FileWriter::failure() {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
}

}  // namespace ryx
