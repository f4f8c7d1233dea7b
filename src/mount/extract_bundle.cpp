#include "mount/extract_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "mount/mount_session.h"
#include "mount/quoted_path.h"
#include "system/unique_fd.h"

namespace ryx {

namespace {

// Every step below returns 0 or the number of the system error that ends the
// copy. All target-side calls are relative to an open directory and never
// follow a link found in the destination, so an entry left there (by an earlier
// extraction or anyone else) cannot steer the copy outside it.

constexpr std::size_t kCopyChunk = 1 << 20;

/// The process's file mode creation mask, which new directories get less of
/// their source's bits.
mode_t processUmask() {
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
    return mask;
}

bool isCopyableType(mode_t mode) {
    return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

/// What lies at a target path: the entry itself and, for a link, what it
/// resolves to (absent when it dangles).
struct TargetState {
    bool present = false;
    struct stat entry {};
    bool resolvedPresent = false;
    struct stat resolved {};
};

int inspectTarget(int targetDir, const char* name, TargetState& state) {
    if (::fstatat(targetDir, name, &state.entry, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return error == ENOENT ? 0 : error;
    }
    state.present = true;
    if (!S_ISLNK(state.entry.st_mode)) {
        state.resolved = state.entry;
        state.resolvedPresent = true;
        return 0;
    }
    if (::fstatat(targetDir, name, &state.resolved, 0) != 0) {
        const int error = errno;
        return (error == ENOENT || error == ENOTDIR) ? 0 : error;
    }
    state.resolvedPresent = true;
    return 0;
}

}  // namespace

// Sendfile first, plain reads and writes where the source cannot be spliced.
int copyBytes(int source, int target) {
    for (;;) {
        const ssize_t sent = ::sendfile(target, source, nullptr, kCopyChunk);
        if (sent == 0) {
            return 0;
        }
        if (sent < 0) {
            const int error = errno;
            if (error == EINVAL || error == ENOSYS) {
                break;
            }
            if (error != EINTR) {
                return error;
            }
        }
    }
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            return error;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(target, buffer.data() + done, got - done);
            if (put < 0) {
                const int error = errno;
                if (error == EINTR) {
                    continue;
                }
                return error;
            }
            if (put == 0) {
                return ENOSPC;  // a write that takes nothing would never finish
            }
            done += put;
        }
    }
}

namespace {

/// A new file `name` in `targetDir` with the bytes and permission bits of the
/// source file. Never replaces or writes through anything that exists already.
int copyFile(int sourceDir, const char* name, const struct stat& sourceStat, int targetDir) {
    UniqueFd source(::openat(sourceDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) {
        return errno;
    }
    // Created writable by its owner only, so that the copy works for read-only
    // sources; the source's bits are set once the bytes are in.
    UniqueFd target(::openat(targetDir, name,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR));
    if (!target.valid()) {
        return errno;
    }
    if (const int error = copyBytes(source.get(), target.get()); error != 0) {
        return error;
    }
    if (::fchmod(target.get(), extractedMode(sourceStat.st_mode)) != 0) {
        return errno;
    }
    if (::close(target.release()) != 0) {
        return errno;
    }
    return 0;
}

int copySymlink(int sourceDir, const char* name, const struct stat& sourceStat,
                int targetDir) {
    std::vector<char> text(static_cast<std::size_t>(sourceStat.st_size) + 1);
    for (;;) {
        const ssize_t length = ::readlinkat(sourceDir, name, text.data(), text.size());
        if (length < 0) {
            return errno;
        }
        if (static_cast<std::size_t>(length) < text.size()) {
            text[static_cast<std::size_t>(length)] = '\0';
            break;
        }
        text.resize(text.size() * 2);
    }
    if (::symlinkat(text.data(), targetDir, name) != 0) {
        return errno;
    }
    return 0;
}

int copyDirectoryContents(UniqueFd sourceDir, int targetDir);

int copyEntry(int sourceDir, int targetDir, const char* name) {
    struct stat sourceStat {};
    if (::fstatat(sourceDir, name, &sourceStat, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    TargetState target;
    if (const int error = inspectTarget(targetDir, name, target); error != 0) {
        return error;
    }
    if (!isCopyableType(sourceStat.st_mode) ||
        (target.resolvedPresent && !isCopyableType(target.resolved.st_mode))) {
        return EINVAL;
    }

    if (S_ISDIR(sourceStat.st_mode)) {
        if (target.present && S_ISLNK(target.entry.st_mode)) {
            return EINVAL;  // merging would write wherever the link points
        }
        const mode_t mode = extractedMode(sourceStat.st_mode);
        // A directory its owner may not write (a read-only one of the image)
        // is made writable for the copy and gets its own bits afterwards.
        const bool lockedAfterFill = !target.present && (mode & S_IRWXU) != S_IRWXU;
        if (!target.present) {
            if (::mkdirat(targetDir, name, lockedAfterFill ? (mode | S_IRWXU) : mode) != 0) {
                return errno;
            }
        } else if (!S_ISDIR(target.entry.st_mode)) {
            return EISDIR;
        }
        UniqueFd sourceChild(
            ::openat(sourceDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sourceChild.valid()) {
            return errno;
        }
        UniqueFd targetChild(
            ::openat(targetDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!targetChild.valid()) {
            return errno;
        }
        const int error = copyDirectoryContents(std::move(sourceChild), targetChild.get());
        if (lockedAfterFill && ::fchmod(targetChild.get(), mode & ~processUmask()) != 0) {
            const int chmodError = errno;
            return error != 0 ? error : chmodError;
        }
        return error;
    }

    if (S_ISREG(sourceStat.st_mode)) {
        // An existing directory takes the file under its own name; anything
        // else in the way (a link included) makes the exclusive create fail.
        if (target.present && S_ISDIR(target.entry.st_mode)) {
            UniqueFd inside(
                ::openat(targetDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inside.valid()) {
                return errno;
            }
            return copyFile(sourceDir, name, sourceStat, inside.get());
        }
        return copyFile(sourceDir, name, sourceStat, targetDir);
    }

    // A symbolic link: made only where nothing exists, looked at through links.
    if (target.resolvedPresent) {
        return EINVAL;
    }
    return copySymlink(sourceDir, name, sourceStat, targetDir);
}

/// Copies every entry of `sourceDir`, in listing order, into `targetDir`.
int copyDirectoryContents(UniqueFd sourceDir, int targetDir) {
    DirStream listing(::fdopendir(sourceDir.get()));
    if (!listing) {
        return errno;
    }
    sourceDir.release();  // now owned by the stream
    const int sourceFd = ::dirfd(listing.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            return errno;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (const int error = copyEntry(sourceFd, targetDir, entry->d_name); error != 0) {
            return error;
        }
    }
}

int copyTree(const std::string& source, const std::string& destination) {
    UniqueFd sourceRoot(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sourceRoot.valid()) {
        return errno;
    }
    UniqueFd targetRoot(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!targetRoot.valid()) {
        return errno;
    }
    return copyDirectoryContents(std::move(sourceRoot), targetRoot.get());
}

}  // namespace

mode_t extractedMode(mode_t sourceMode) { return sourceMode & (S_ISVTX | 0777); }

int extractBundle(const std::string& destination) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) {
        standardError << "failed to create " << destination << ": " << std::strerror(ec.value())
                  << endLine;
        return ec.value();
    }
    const std::string source = mountSession().mountPoint.string();
    if (const int error = copyTree(source, destination); error != 0) {
        standardError << "failed to extract bundle from " << quotedPath(source) << " to "
                  << destination << ": " << std::strerror(error) << endLine;
        return error;
    }
    return 0;
}

}  // namespace ryx
