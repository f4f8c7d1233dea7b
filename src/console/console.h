#pragma once

#include <cstdio>
#include <string_view>

namespace ryx {

/// End of a line: writes '\n' and flushes the stream.
struct EndLine {};
inline constexpr EndLine endLine{};

/// Text to standard output or standard error through C stdio, the streams the
/// FUSE library and the driver write to as well. Standard error is unbuffered;
/// standard output is flushed at every endLine. The first failed write is kept
/// for `status`.
class ConsoleStream {
public:
    enum class Target { Output, Error };

    constexpr explicit ConsoleStream(Target target) : target_(target) {}
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

    ConsoleStream& operator<<(std::string_view text);
    ConsoleStream& operator<<(char character);
    ConsoleStream& operator<<(EndLine);

    /// Flushes; 0 when everything written so far reached the file, else the
    /// number of the first error.
    int status();

    /// Writes to `file` from now on instead of the standard stream (nullptr: back
    /// to the standard stream).
    void sendTo(std::FILE* file) { redirected_ = file; }

private:
    std::FILE* file() const;
    void keep(int error);

    Target target_;
    int error_ = 0;
    std::FILE* redirected_ = nullptr;
};

inline constinit ConsoleStream standardOutput{ConsoleStream::Target::Output};
inline constinit ConsoleStream standardError{ConsoleStream::Target::Error};

}  // namespace ryx
