#pragma once

#include <chrono>
#include <cstdint>

namespace ryx {

/// A progress bar on standard error while blocks arrive: bytes, rate and time
/// left, redrawn at most ten times a second. Draws nothing when standard error
/// is not a terminal.
class TransferProgress {
public:
    void start(std::uint64_t totalBytes);
    void add(std::uint64_t bytes);
    /// Ends the bar's line, if one was drawn.
    void end();

private:
    void draw();

    bool active_ = false;
    bool drawn_ = false;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace ryx
