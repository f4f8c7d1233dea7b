/*
 * Sends text to a C stdio stream and remembers the first error, so callers can chain output and
 * ask once, through status, whether it all arrived.
 */
#include "console/console.h"

#include <cerrno>

namespace ryx {

std::FILE* ConsoleStream::file() const {
    if (redirected_ != nullptr) return redirected_;
    return target_ == Target::Output ? stdout : stderr;
}

void ConsoleStream::keep(int error) {
    // An errno of 0 is stored as EIO, because 0 in error_ means that nothing failed.
    if (error_ == 0) error_ = error != 0 ? error : EIO;
}

ConsoleStream& ConsoleStream::operator<<(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file()) != text.size()) keep(errno);
    return *this;
}

ConsoleStream& ConsoleStream::operator<<(char character) {
    if (std::fputc(static_cast<unsigned char>(character), file()) == EOF) keep(errno);
    return *this;
}

ConsoleStream& ConsoleStream::operator<<(EndLine) {
    *this << '\n';
    if (std::fflush(file()) != 0) keep(errno);
    return *this;
}

int ConsoleStream::status() {
    if (std::fflush(file()) != 0 || std::ferror(file())) keep(errno);
    return error_;
}

}  // namespace ryx
