#include "system/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ryx {
namespace {

bool filled[3] = {false, false, false};

}  // namespace

bool fillClosedStandardStreams() {
    for (int stream = 0; stream <= 2; ++stream) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is `stream` itself: every lower one is open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != stream) {
            if (opened >= 0) close(opened);
            return false;
        }
        filled[stream] = true;
    }
    return true;
}

void closeFilledStandardStreams() {
    for (int stream = 0; stream <= 2; ++stream) {
        if (filled[stream]) close(stream);
    }
}

}  // namespace ryx
