#include "mount/driver_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

/// Closes every descriptor above standard error but `a` and `b`: the server may
/// outlive the run, and must not hold what the caller handed the run (the far
/// end of a pipe would never see its end).
void closeAllBut(int a, int b) {
    const unsigned low = static_cast<unsigned>(std::min(a, b));
    const unsigned high = static_cast<unsigned>(std::max(a, b));
    close_range(3, low - 1, 0);
    if (high > low + 1) close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
}

}  // namespace

std::vector<std::string> driverWords(const CheckedImage& image, const std::string& mountPoint) {
    return {"erofsfuse", "-f", "-s", "-o", "ro", "--offset=" + std::to_string(image.offset),
            checkedImagePath(image), mountPoint};
}

std::vector<char*> argumentVector(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

void runDriverChild(int argc, char** argv, int readyFd, int imageFd, const ServerWatch* watch) {
    leaveCallersSession();
    closeAllBut(readyFd, imageFd);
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
