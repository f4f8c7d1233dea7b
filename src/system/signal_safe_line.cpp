/*
 * Builds messages without allocating: errorText returns the C library's fixed, untranslated text,
 * and writeLine gathers pointers to its pieces in an array on the stack for writev.
 */
#include "system/signal_safe_line.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ryx {

const char* errorText(int error) {
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

void writeLine(std::initializer_list<const char*> pieces) {
    constexpr int kMostPieces = 8;
    static char lineEnd[] = "\n";
    iovec parts[kMostPieces + 1];
    int count = 0;
    for (const char* piece : pieces) {
        // Pieces past the eighth are dropped; the ninth slot is kept for the line end.
        if (count == kMostPieces) break;
        parts[count++] = {const_cast<char*>(piece), std::strlen(piece)};
    }
    parts[count++] = {lineEnd, 1};
    iovec* next = parts;
    while (count > 0) {
        ssize_t written = writev(STDERR_FILENO, next, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // After a short write of 4 bytes over pieces of 3 and 5, the first is skipped and the
        // second goes on 1 byte in.
        while (count > 0 && static_cast<std::size_t>(written) >= next->iov_len) {
            written -= static_cast<ssize_t>(next->iov_len);
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + written;
            next->iov_len -= static_cast<std::size_t>(written);
        }
    }
}

}  // namespace ryx
