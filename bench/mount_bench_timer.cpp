// Times a launcher in mount mode without taking processor time from it: starts
// the command, sleeps in poll() on the mount table until a mount appears at
// MOUNTPOINT, then waits (in short naps) until a file in it is visible and the
// launcher sleeps in pause(2). Prints the microseconds from the start until then
// and the launcher's peak resident set in kB, then stops it with SIGINT and
// expects exit status 130. Each wait ends after at most kWaitLimit: a command
// that neither mounts nor ends, or that ends after mounting, fails the timing.
// Usage: mount_bench_timer MOUNTPOINT FILE_IN_IMAGE COMMAND [ARGS...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(120);

bool isMountPoint(const std::string& path) {
    std::ifstream table("/proc/self/mounts");
    std::string source, target, rest;
    while (table >> source >> target && std::getline(table, rest)) {
        if (target == path) return true;
    }
    return false;
}

bool inPause(pid_t pid) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    stream >> number;
    return number == SYS_pause;
}

long peakResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool hasExited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT FILE_IN_IMAGE COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string mountPoint = argv[1];
    const std::string probe = mountPoint + "/" + argv[2];
    int mounts = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    if (mounts < 0) return 1;

    const auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[3], argv + 3);
        _exit(127);
    }

    const auto deadline = start + kWaitLimit;
    auto giveUp = [&](const char* what) {
        std::fprintf(stderr, "mount_bench_timer: %s\n", what);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 1;
    };
    while (!isMountPoint(mountPoint)) {
        pollfd event{mounts, POLLPRI, 0};
        poll(&event, 1, 100);
        if (hasExited(child)) {
            std::fprintf(stderr, "mount_bench_timer: the command ended before mounting\n");
            return 1;
        }
        if (std::chrono::steady_clock::now() > deadline) return giveUp("nothing was mounted in time");
    }
    struct stat status {};
    while (!inPause(child) || stat(probe.c_str(), &status) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (std::chrono::steady_clock::now() > deadline) {
            return giveUp("the command did not wait with the image usable in time");
        }
    }
    const auto ready = std::chrono::steady_clock::now();
    const long peak = peakResidentKb(child);

    kill(child, SIGINT);
    int exitStatus = 0;
    const auto endDeadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (waitpid(child, &exitStatus, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > endDeadline) return giveUp("the command did not end after SIGINT");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(exitStatus) || WEXITSTATUS(exitStatus) != 130) {
        std::fprintf(stderr, "mount_bench_timer: the command did not end with 130\n");
        return 1;
    }
    std::printf("%lld %ld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(ready - start).count()),
                peak);
    return 0;
}
