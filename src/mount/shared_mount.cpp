#include "mount/shared_mount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "mount/own_file.h"

namespace ryx {

std::string usersFilePath(const std::string& mountPoint) { return mountPoint + ".users"; }

std::optional<MountRecord> readMountRecord(int fd) {
    char text[512];
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    std::istringstream line(text);
    MountRecord record;
    if (!(line >> record.identity >> record.server >> record.keepUntil)) return std::nullopt;
    return record;
}

int openUsersFile(const char* path, bool create) {
    return openOwnFile(path, O_RDWR | (create ? O_CREAT : 0));
}

long monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void writeMountRecord(int fd, const char* prefix, long keepUntil) {
    const int savedErrno = errno;
    char line[512];
    const std::size_t length = strnlen(prefix, sizeof line - 32);
    std::memcpy(line, prefix, length);
    char* end = std::to_chars(line + length, line + sizeof line - 1, keepUntil).ptr;
    *end++ = '\n';
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, line, end - line, 0);
    }
    errno = savedErrno;
}

void detachLazily(const char* mountPoint) {
    if (geteuid() == 0 && umount2(mountPoint, MNT_DETACH) == 0) return;
    const char* preset = std::getenv("FUSERMOUNT_PROG");
    const char* helpers[] = {preset != nullptr && *preset != '\0' ? preset : "fusermount",
                             "fusermount3"};
    for (const char* helper : helpers) {
        const char* argv[] = {helper, "-u", "-z", "-q", mountPoint, nullptr};
        pid_t child = 0;
        if (posix_spawnp(&child, helper, nullptr, nullptr, const_cast<char* const*>(argv),
                         environ) != 0) {
            continue;
        }
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
        return;
    }
}

long keepMountedSeconds() {
    const char* text = std::getenv("RYX_KEEP_MOUNTED");
    if (text == nullptr || *text == '\0') return 0;
    long seconds = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, seconds);
    if (error != std::errc() || stop != end || seconds < 0) return 0;
    return seconds;
}

}  // namespace ryx
