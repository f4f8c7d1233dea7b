#include "mount/driver_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/console.h"
#include "mount/fusermount_search.h"
#include "mount/server_watch.h"
#include "verity/block_verification.h"

/// The erofsfuse front end of erofs-utils, linked in statically, and the
/// function it calls right after the mount succeeded.
extern "C" int erofsfuse_main(int argc, char** argv);
extern "C" void erofsfuse_set_mounted_hook(void (*hook)());

namespace ryx {
namespace {

/// In the driver child: the write end of the launcher's readiness pipe, what the
/// server watches once mounted, and its copy of the caller's standard error.
int readyPipe = -1;
const ServerWatch* serverWatch = nullptr;
int reportCopy = -1;

void announceMounted() {
    if (serverWatch != nullptr) startServerWatch(*serverWatch, reportCopy);
    const char mounted = 1;
    while (write(readyPipe, &mounted, 1) < 0 && errno == EINTR) {}
    close(readyPipe);
    readyPipe = -1;
}

/// The image server must not hold the caller's terminal or standard input: it
/// may outlive the run, and a ctrl+c meant for the run must not end it.
void leaveCallersSession() {
    setsid();
    int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0) return;
    dup2(nothing, STDIN_FILENO);
    close(nothing);
}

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

void runDriverChild(int argc, char** argv, int readyFd, const ServerWatch* watch) {
    leaveCallersSession();
    reportCopy = keepVerificationReportsOnStderr();
    serverWatch = watch;
    if (std::getenv("RYX_EROFSFUSE_VERBOSE") == nullptr) hideConsoleOutput();
    announceMountHelper();
    readyPipe = readyFd;
    erofsfuse_set_mounted_hook(announceMounted);
    const int result = erofsfuse_main(argc, argv);
    if (watch != nullptr) waitForServerWatch();
    _exit(result);
}

void runForegroundDriverChild(int argc, char** argv) {
    keepVerificationReportsOnStderr();
    if (std::getenv("RYX_EROFSFUSE_VERBOSE") == nullptr) hideConsoleOutput();
    _exit(erofsfuse_main(argc, argv));
}

}  // namespace ryx
