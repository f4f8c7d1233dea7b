/*
 * Draws a one-line progress bar on standard error. start() resets the count and the clock, add()
 * counts new bytes and redraws, and end() closes the line. When standard error is no terminal, or
 * the total is 0, bytes are counted but nothing is drawn.
 */
#include "update/transfer_progress.h"

#include <unistd.h>

#include <cstdio>

namespace ryx {

void TransferProgress::start(std::uint64_t totalBytes) {
    active_ = totalBytes > 0 && isatty(STDERR_FILENO) == 1;
    drawn_ = false;
    total_ = totalBytes;
    done_ = 0;
    started_ = std::chrono::steady_clock::now();
    lastDrawn_ = started_;
}

void TransferProgress::add(std::uint64_t bytes) {
    done_ += bytes;
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    // Draws at most once per 100 ms, except when the total is reached, so that the full bar is
    // shown.
    if (now - lastDrawn_ < std::chrono::milliseconds(100) && done_ < total_) return;
    lastDrawn_ = now;
    draw();
}

void TransferProgress::draw() {
    constexpr int kWidth = 30;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    const double fraction = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 1;
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int cell = 0; cell < kWidth; ++cell) bar[cell] = cell < filled ? '#' : '.';
    bar[kWidth] = '\0';
    // Uses the average rate since start(): 100 MiB to go at 0.8 MiB/s are 125 seconds, shown as
    // 2:05.
    const long left = rate > 0 ? static_cast<long>(static_cast<double>(total_ - done_) / rate) : 0;
    std::fprintf(stderr, "\r[%s] %.1f / %.1f MiB  %.1f MiB/s  %ld:%02ld left ", bar, done_ / 1048576.0,
                 total_ / 1048576.0, rate / 1048576.0, left / 60, left % 60);
    drawn_ = true;
}

void TransferProgress::end() {
    // The bar is redrawn in place with \r, so without this newline the next message would land on
    // its line.
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    active_ = false;
}

}  // namespace ryx
