#pragma once

#include <string>
#include <vector>

#include "verity/image_check.h"

namespace ryx {

/// The driver's words for serving `image` on `mountPoint`: in the foreground (the
/// child itself serves), read-only, in one thread (measured faster than a pool
/// of them for every start we tried).
std::vector<std::string> driverWords(const CheckedImage& image, const std::string& mountPoint);

/// argv for `words`: pointers into them, then a null pointer.
std::vector<char*> argumentVector(std::vector<std::string>& words);

/// Where the image server of a shared mount (see shared_mount.h) looks for the
/// tokens of its runs.
struct ServerWatch {
    std::string identity;  ///< of the image served (see OpenedBundle::identity)
    std::string mountPoint;
    std::string usersPath;
    std::string lockPath;
    /// The users file, opened apart from the launcher's token, with the
    /// server's life lock already held: the child keeps it from the fork on,
    /// so the lock proves a server that may still mount from its very start.
    int lifeFd = -1;
};

/// Runs in the forked driver child and serves the image in this process until it
/// is unmounted: leaves the launcher's session and terminal, reads nothing from
/// the caller's standard input, keeps no descriptor of the caller's but the
/// standard streams, `readyFd`, `imageFd` (the checked image) and the watch's
/// `lifeFd`, hides the driver's console output unless
/// RYX_EROFSFUSE_VERBOSE is set, looks for the mount helper when FUSERMOUNT_PROG
/// is unset and enters the erofsfuse driver with `argv` (`argc` words, "-f"
/// among them). Right after the mount succeeded it writes one byte to `readyFd`
/// and closes it, so the launcher learns of the mount at once and of a failure
/// from the end of the pipe. With `watch`, the server then also ends the mount
/// once no run holds a token (see server_watch.h). With `recordStartTo` set, the
/// server keeps what the kernel asks for in its first seconds and saves it there
/// as the image's start profile as it ends. Ends the process with the driver's
/// result, without the launcher's exit-time cleanup.
[[noreturn]] void runDriverChild(int argc, char** argv, int readyFd, int imageFd,
                                 const ServerWatch* watch, const std::string& recordStartTo);

/// Child side of a mount inside the run's own namespace: hides the console
/// output as above and enters the driver with `argv` (`argc` words, "-f" among
/// them), so that this process itself serves the image until it is unmounted or
/// killed. No helper is searched: the mount is made directly. Never returns.
[[noreturn]] void runForegroundDriverChild(int argc, char** argv);

}  // namespace ryx
