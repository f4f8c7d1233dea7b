#include "mount/namespace_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "mount/driver_child.h"
#include "mount/mount_probe.h"
#include "mount/mount_session.h"
#include "system/child_fork.h"
#include "system/child_wait.h"
#include "system/unique_fd.h"

namespace ryx {
namespace {

/// Writes `text` to a file of /proc/self; 0 or the error number.
int writeProcessFile(const char* path, const std::string& text) {
    UniqueFd file(open(path, O_WRONLY | O_CLOEXEC));
    if (!file.valid()) return errno;
    if (write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return errno;
    }
    return 0;
}

/// The child's side (forked through forkChild, so nothing of the launcher's
/// state or handlers is left): it dies with the launcher.
[[noreturn]] void serveImage(int argc, char** argv, pid_t launcher, int mountTable) {
    close(mountTable);
    setsid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) _exit(1);
    runForegroundDriverChild(argc, argv);
}

/// Ends the wait for a server that will not mount: reaps it and forgets it.
int serverEnded(pid_t server) {
    mountSession().namespaceServer = 0;
    waitForChild(server);
    return -1;
}

}  // namespace

int enterPrivateNamespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    // A process may map only its own ids, and its group only once it gives up
    // changing its supplementary groups.
    if (int error = writeProcessFile("/proc/self/setgroups", "deny");
        error != 0 && error != ENOENT) {
        return error;
    }
    const std::string userMap = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    const std::string groupMap = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
    if (int error = writeProcessFile("/proc/self/uid_map", userMap); error != 0) return error;
    if (int error = writeProcessFile("/proc/self/gid_map", groupMap); error != 0) return error;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
}

int mountInPrivateNamespace(const CheckedImage& image, const std::string& mountPoint) {
    MountSession& session = mountSession();
    if (mountPoint.size() >= sizeof(session.namespaceMountPoint)) return -1;
    const std::optional<dev_t> deviceBefore = deviceOf(mountPoint);
    if (!deviceBefore) return -1;
    // Opened before the fork, so that no change of the mount table is missed.
    UniqueFd mountTable(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    std::vector<std::string> words = driverWords(image, mountPoint);
    std::vector<char*> argv = argumentVector(words);

    const pid_t launcher = getpid();
    pid_t server;
    int forkError;
    {
        // The cleanup must know the server from the moment it exists.
        HeldSignals held;
        server = forkChild();
        if (server == 0) {
            serveImage(static_cast<int>(words.size()), argv.data(), launcher, mountTable.get());
        }
        forkError = errno;
        if (server > 0) {
            std::memcpy(session.namespaceMountPoint, mountPoint.c_str(), mountPoint.size() + 1);
            session.namespaceServer = server;
        }
    }
    if (server < 0) {
        standardError << "fork() error:" << std::strerror(forkError) << endLine;
        return -1;
    }

    // The mount is there once the mount point lies on another device. Changes of
    // the mount table and the end of the server wake the wait.
    UniqueFd serverHandle(static_cast<int>(syscall(SYS_pidfd_open, server, 0)));
    for (;;) {
        const std::optional<dev_t> device = deviceOf(mountPoint);
        if (device && device != deviceBefore) return 0;
        if (!serverHandle.valid() && waitpid(server, nullptr, WNOHANG) == server) {
            session.namespaceServer = 0;
            return -1;
        }
        pollfd events[2] = {{mountTable.get(), POLLPRI, 0}, {serverHandle.get(), POLLIN, 0}};
        // Without a process handle (an old kernel) the end of the server is
        // looked for now and then.
        const int timeout = serverHandle.valid() ? -1 : 10;
        // On failure the server stays recorded: unmountBundle ends it.
        if (poll(events, 2, timeout) < 0 && errno != EINTR) return -1;
        if ((events[1].revents & POLLIN) != 0) return serverEnded(server);
    }
}

}  // namespace ryx
