#include "mount/driver_child.h"

#include <fcntl.h>
#include <sys/types.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/console.h"
#include "mount/fusermount_search.h"
#include "mount/server_watch.h"
#include "start/start_recorder.h"
#include "verity/block_verification.h"

/// The erofsfuse front end of erofs-utils, linked in statically, and the
/// function it calls right after the mount succeeded.
extern "C" int erofsfuse_main(int argc, char** argv);
extern "C" void erofsfuse_set_mounted_hook(void (*hook)());
extern "C" void erofsfuse_set_request_hooks(void (*lookup)(std::uint64_t, const char*, std::uint64_t),
                                            void (*read)(std::uint64_t, off_t, std::size_t));

namespace ryx {
namespace {

/// In the driver child: the write end of the launcher's readiness pipe, what the
/// server watches once mounted, and its copy of the caller's standard error.
int readyPipe = -1;
const ServerWatch* serverWatch = nullptr;
int reportCopy = -1;

/// Tells the launcher that the image is mounted. A launcher that is gone (killed
/// while it waited) leaves a broken pipe: the write fails with EPIPE, SIGPIPE
/// being ignored, and the server goes on serving and watching.
void tellLauncherMounted() {
    const char mounted = 1;
    while (write(readyPipe, &mounted, 1) < 0 && errno == EINTR) {}
    close(readyPipe);
    readyPipe = -1;
}

/// The driver calls this right after the mount succeeded: a shared mount's
/// watch starts before the launcher, which holds the mount lock, hears of it.
void afterMount() {
    if (serverWatch != nullptr) startServerWatch(*serverWatch, reportCopy);
    tellLauncherMounted();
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

/// Sends standard output and error to /dev/null; they stay as they are when it
/// cannot be opened.
void hideConsoleOutput() {
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return;
    dup2(sink, STDOUT_FILENO);
    dup2(sink, STDERR_FILENO);
    if (sink > STDERR_FILENO) close(sink);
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
void closeAllBut(std::array<int, 3> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned next = 3;
    for (const int fd : kept) {
        if (fd < static_cast<int>(next)) continue;
        if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range(next, ~0U, 0);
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

void runDriverChild(int argc, char** argv, int readyFd, int imageFd, const ServerWatch* watch,
                    const std::string& recordStartTo) {
    // Before anything is mounted: the launcher may be gone by the time the
    // server tells it, and the server must outlive it.
    signal(SIGPIPE, SIG_IGN);
    leaveCallersSession();
    closeAllBut({readyFd, imageFd, watch != nullptr ? watch->lifeFd : -1});
    reportCopy = keepVerificationReportsOnStderr();
    serverWatch = watch;
    if (std::getenv("RYX_EROFSFUSE_VERBOSE") == nullptr) hideConsoleOutput();
    announceMountHelper();
    readyPipe = readyFd;
    erofsfuse_set_mounted_hook(afterMount);
    if (!recordStartTo.empty()) {
        beginStartRecording(recordStartTo);
        erofsfuse_set_request_hooks(recordLookup, [](std::uint64_t inode, off_t offset, std::size_t size) {
            recordRead(inode, static_cast<std::uint64_t>(offset), size);
        });
    }
    const int result = erofsfuse_main(argc, argv);
    if (watch != nullptr) finishServerWatch();
    finishStartRecording();
    _exit(result);
}

void runForegroundDriverChild(int argc, char** argv) {
    keepVerificationReportsOnStderr();
    if (std::getenv("RYX_EROFSFUSE_VERBOSE") == nullptr) hideConsoleOutput();
    _exit(erofsfuse_main(argc, argv));
}

}  // namespace ryx
