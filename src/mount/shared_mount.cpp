#include "mount/shared_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "mount/own_file.h"
#include "system/quoted_path.h"

namespace ryx {
namespace {

/// The byte of the users file the server's life lock covers: far past the
/// record, so no reader of the record ever meets it.
constexpr off_t kLifeLockByte = off_t{1} << 30;

/// FNV-1a over the record's bytes before its check, seeded so that a file of
/// zeros never passes.
std::uint32_t recordCheck(const MountRecord& record) {
    std::uint32_t hash = 0x811c9dc5u ^ 0x52595831u;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < offsetof(MountRecord, check); ++i) {
        hash = (hash ^ bytes[i]) * 0x01000193u;
    }
    return hash;
}

struct flock lifeLock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLifeLockByte;
    lock.l_len = 1;
    return lock;
}

}  // namespace

std::string usersFilePath(const std::string& mountPoint) { return mountPoint + ".users"; }

bool makeMountRecord(std::string_view identity, pid_t server, long keepUntil, MountRecord& record) {
    record = MountRecord{};
    if (identity.size() >= sizeof record.identity) return false;
    std::memcpy(record.identity, identity.data(), identity.size());
    record.server = server;
    record.keepUntil = keepUntil;
    return true;
}

RecordFound readMountRecord(int fd, MountRecord& record) {
    const int savedErrno = errno;
    record = MountRecord{};
    const ssize_t got = pread(fd, &record, sizeof record, 0);
    errno = savedErrno;
    if (got != static_cast<ssize_t>(sizeof record) || record.check != recordCheck(record) ||
        record.identity[sizeof record.identity - 1] != '\0') {
        record = MountRecord{};
        return RecordFound::Unreadable;
    }
    return record.identity[0] == '\0' ? RecordFound::Ended : RecordFound::Valid;
}

int writeMountRecord(int fd, const MountRecord& record) {
    const int savedErrno = errno;
    MountRecord whole = record;
    whole.check = recordCheck(whole);
    const ssize_t written = pwrite(fd, &whole, sizeof whole, 0);
    const int error = written == static_cast<ssize_t>(sizeof whole) ? 0
                      : written < 0                                 ? errno
                                                                    : ENOSPC;
    errno = savedErrno;
    return error;
}

int writeEndedRecord(int fd) { return writeMountRecord(fd, MountRecord{}); }

int openUsersFile(const char* path, bool create) {
    return openOwnFile(path, O_RDWR | (create ? O_CREAT : 0));
}

void removeUsersFile(const char* path, int fd) {
    const int savedErrno = errno;
    struct stat named {};
    struct stat open {};
    if (lstat(path, &named) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
        named.st_ino == open.st_ino) {
        unlink(path);
    }
    errno = savedErrno;
}

bool holdServerLifeLock(int fd) {
    struct flock lock = lifeLock(F_WRLCK);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool serverLifeLockHeld(int fd) {
    struct flock lock = lifeLock(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

bool serverStopped(pid_t server) {
    if (server <= 0) return false;
    char path[64] = "/proc/";
    char* end = std::to_chars(path + 6, path + sizeof path - 6, server).ptr;
    std::memcpy(end, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // "<pid> (<name>) <state> ...": the name may hold anything, so the state
    // follows the last parenthesis.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ') return false;
    return close[2] == 'T' || close[2] == 't';
}

long monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

long keepMountedSeconds() {
    const char* text = std::getenv("RYX_KEEP_MOUNTED");
    if (text == nullptr || *text == '\0') return 0;
    const char* end = text + std::strlen(text);
    bool digitsOnly = true;
    for (const char* c = text; c != end; ++c) digitsOnly = digitsOnly && *c >= '0' && *c <= '9';
    if (!digitsOnly) {
        static bool said = false;
        if (!said) {
            standardError << "RYX_KEEP_MOUNTED=" << quotedPath(text)
                          << " is not a number of seconds: the mount is not kept" << endLine;
            said = true;
        }
        return 0;
    }
    long seconds = 0;
    const auto [stop, error] = std::from_chars(text, end, seconds);
    if (error != std::errc() || seconds > kKeepMountedLimitSeconds) return kKeepMountedLimitSeconds;
    return seconds;
}

SharedMove decideSharedMount(Looker looker, const SharedMountFound& found) {
    const bool ours = found.record == RecordFound::Valid && found.recordOurs;
    if (looker == Looker::Server) {
        // Another server's record, or one ended by the last run out: this
        // server's mount is gone already, and what is mounted there now (a later
        // run's) is not this server's to touch.
        if (found.record == RecordFound::Ended) return SharedMove::Stay;
        if (found.record == RecordFound::Valid && !found.recordOurs) return SharedMove::Stay;
        if (found.tokensHeld) return SharedMove::Stay;
        if (ours && found.mount != MountFound::Nothing && !found.keptTimeOver) {
            return SharedMove::Stay;
        }
        // Nobody holds it and its time is up, or its record cannot be read (then
        // no run can join it either): the mount is this server's to end.
        return SharedMove::End;
    }
    switch (found.mount) {
    case MountFound::Nothing:
        // Runs that hold tokens of a mount gone from under them still count
        // them in this users file; a live server whose launcher was killed
        // before it heard of the mount may still mount here.
        return found.tokensHeld || found.serverAlive ? SharedMove::Beside : SharedMove::MountAfresh;
    case MountFound::Hidden:
        return SharedMove::Beside;
    case MountFound::Dead:
        return found.tokensHeld ? SharedMove::Beside : SharedMove::Reclaim;
    case MountFound::Live:
        break;
    }
    if (ours && found.serverAlive) return found.serverStopped ? SharedMove::Beside : SharedMove::Join;
    // Of this image, but its server is gone (and the kernel has not noticed
    // yet): nobody serves it any more.
    if (ours && !found.tokensHeld) return SharedMove::Reclaim;
    return SharedMove::Beside;
}

const char* sharedMoveName(SharedMove move) {
    switch (move) {
    case SharedMove::Join: return "join";
    case SharedMove::MountAfresh: return "mount afresh";
    case SharedMove::Reclaim: return "reclaim";
    case SharedMove::Beside: return "beside";
    case SharedMove::Stay: return "stay";
    case SharedMove::End: return "end";
    }
    return "?";
}

}  // namespace ryx
