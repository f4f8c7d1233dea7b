/*
 * Provides the packer's file access: whole-file reads, positioned writes, path splitting and
 * temporary files. System call failures become exceptions that name the path or object concerned.
 * PendingFile and ScratchFile get their files from the same helper but end differently: the first
 * is renamed to its target by commit, while the second is always removed. Both use a non-empty
 * stored path as the sign that there is still a file to unlink.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "system/full_io.h"

namespace ryx::pack {

std::vector<unsigned char> readWholeFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // errno is saved first, because building the message may make calls that change it.
        int error = errno;
        throw std::runtime_error(systemError("cannot open", path, error));
    }
    struct stat status {};
    // Asks the open descriptor and not the path, so the type check and the read concern the same
    // file even if the path is replaced meanwhile.
    if (fstat(fd.get(), &status) != 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot stat", path, error));
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error(path + " is not a regular file");

    std::string bytes;
    if (const int error = readToEnd(fd.get(), bytes); error != 0) {
        throw std::runtime_error(systemError("cannot read", path, error));
    }
    return {bytes.begin(), bytes.end()};
}

void writeAllAt(int fd, const void* data, std::size_t size, off_t offset, const std::string& what) {
    // The ryx:: prefix is needed: inside this namespace the plain name finds only this
    // five-argument function.
    if (const int error = ryx::writeAllAt(fd, data, size, static_cast<std::uint64_t>(offset)); error != 0) {
        throw std::runtime_error(systemError("cannot write", what, error));
    }
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can be opened as a directory in
// each case.
std::string directoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Empty for a path that ends in a slash, which PendingFile uses to refuse such a target.
std::string baseNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

/// mkostemp in `directory`; returns the open descriptor and fills `path`.
UniqueFd createUnique(const std::string& directory, const std::string& stem, std::string& path) {
    std::string pattern = directory + "/." + stem + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    // For directory "out" and stem "app" the pattern is out/.app.XXXXXX.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot create a temporary file in", directory, error));
    }
    path = name.data();
    return fd;
}

}  // namespace

PendingFile::PendingFile(const std::string& target) : target_(target) {
    if (baseNameOf(target).empty()) throw std::runtime_error("output path " + target + " names no file");
    // The temporary file lies in the target's own directory because rename cannot move a file to
    // another file system.
    fd_ = createUnique(directoryOf(target), baseNameOf(target), temporaryPath_);
}

PendingFile::~PendingFile() {
    if (!temporaryPath_.empty()) unlink(temporaryPath_.c_str());
}

// The order matters: mode and sync need the open descriptor, and the data must be on disk before
// the rename shows it under the target name. If a step up to the rename throws, the stored path is
// still set and the destructor removes the temporary file. Call it once, as it closes the
// descriptor.
void PendingFile::commit(mode_t mode) {
    if (fchmod(fd_.get(), mode) != 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot set the mode of", temporaryPath_, error));
    }
    if (fsync(fd_.get()) != 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot sync", temporaryPath_, error));
    }
    if (fd_.close() != 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot close", temporaryPath_, error));
    }
    if (rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot rename the output to", target_, error));
    }
    // From here on the file belongs to the target name, and the destructor must leave it alone.
    temporaryPath_.clear();
    // Make the new name durable too; the data already is, so a failure here is not fatal.
    UniqueFd directory(open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) fsync(directory.get());
}

ScratchFile::ScratchFile(const std::string& directory, const std::string& stem) {
    // Only the name is kept. The returned descriptor is dropped at once, since another program
    // will open the file by its path.
    createUnique(directory, stem, path_);
}

ScratchFile::~ScratchFile() {
    if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace ryx::pack
