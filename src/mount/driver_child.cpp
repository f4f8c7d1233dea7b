#include "mount/driver_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "console/console.h"
#include "mount/fusermount_search.h"
#include "verity/block_verification.h"

/// The erofsfuse front end of erofs-utils, linked in statically.
extern "C" int erofsfuse_main(int argc, char** argv);

namespace ryx {
namespace {

/// Sends standard output and error to an unnamed file in /tmp; they stay as they
/// are when it cannot be made.
void hideConsoleOutput() {
    int sink = open("/tmp", O_TMPFILE | O_WRONLY, 0600);
    if (sink < 0) return;
    dup2(sink, STDOUT_FILENO);
    dup2(sink, STDERR_FILENO);
}

/// The FUSE library mounts through the program named in FUSERMOUNT_PROG and looks
/// for none itself.
void announceMountHelper() {
    if (std::getenv("FUSERMOUNT_PROG") != nullptr) return;
    std::optional<std::string> helper = findFusermountHelper();
    if (helper) {
        setenv("FUSERMOUNT_PROG", helper->c_str(), 1);
        standardError << "use fusermount:" << *helper << endLine;
    } else {
        standardError << "fusermount not found" << endLine;
    }
}

}  // namespace

void runDriverChild(char** argv) {
    keepVerificationReportsOnStderr();
    if (std::getenv("RYX_EROFSFUSE_VERBOSE") == nullptr) hideConsoleOutput();
    announceMountHelper();
    _exit(erofsfuse_main(4, argv));
}

void runForegroundDriverChild(char** argv) {
    keepVerificationReportsOnStderr();
    if (std::getenv("RYX_EROFSFUSE_VERBOSE") == nullptr) hideConsoleOutput();
    _exit(erofsfuse_main(5, argv));
}

}  // namespace ryx
