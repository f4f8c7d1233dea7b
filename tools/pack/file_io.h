#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "system/system_error.h"
#include "system/unique_fd.h"

namespace ryx::pack {

/// The whole contents of a regular file. Throws std::runtime_error naming the path.
std::vector<unsigned char> readWholeFile(const std::string& path);

/// Writes all of `size` bytes at `offset`, retrying short writes and EINTR (one
/// that makes no progress fails with ENOSPC).
/// Throws std::runtime_error naming `what`.
void writeAllAt(int fd, const void* data, std::size_t size, off_t offset, const std::string& what);

/// The directory part of a path ("." when it has none) and the last component.
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);

/// A file created exclusively beside its target and renamed over it only by
/// commit(); destruction before commit removes it, so a failed run leaves no output.
class PendingFile {
public:
    explicit PendingFile(const std::string& target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_.get(); }
    /// Sets the mode, syncs, closes and renames onto the target. Throws on failure.
    void commit(mode_t mode);

private:
    std::string target_;
    std::string temporaryPath_;
    UniqueFd fd_;
};

/// A uniquely named empty file in `directory` that is unlinked on destruction;
/// for intermediate files that a program writes by name.
class ScratchFile {
public:
    ScratchFile(const std::string& directory, const std::string& stem);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace ryx::pack
