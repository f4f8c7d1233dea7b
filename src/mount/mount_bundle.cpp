#include "mount/mount_bundle.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>

#include "integrity/elf_section_reader.h"
#include "launcher/mount_state.h"
#include "mount/driver_child.h"
#include "mount/image_digest.h"
#include "mount/mount_lock.h"
#include "mount/quoted_path.h"
#include "mount/unmount_plan.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

/// The statuses of the steps below: go on, or end mountBundle with `status`.
struct StepResult {
    bool proceed = true;
    int status = 0;
};
constexpr StepResult kProceed{};
StepResult finish(int status) { return {false, status}; }

bool isSinglePathComponent(const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

StepResult useRequestedDirectory(const fs::path& requested) {
    std::error_code error;
    fs::file_status status = fs::status(requested, error);
    if (error) {
        std::cerr << "failed to status " << requested.string() << ": " << error.message()
                  << std::endl;
        return finish(-1);
    }
    if (!fs::is_directory(status)) {
        std::cerr << requested.string() << "is not a directory" << std::endl;
        return finish(-1);
    }
    mountPoint = requested;
    return kProceed;
}

StepResult reportCreateFailure(const fs::path& target, int error) {
    std::cerr << "couldn't create mount point " << quotedPath(target.native()) << ": "
              << strerror(error) << std::endl;
    return finish(error);
}

/// True when users other than the owner may create entries in `directory`.
bool othersCanWrite(const std::string& directory) {
    struct stat status {};
    return stat(directory.c_str(), &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/// Creates the mount point one directory at a time below a runtime directory that
/// others can write to, refusing any level that is a symbolic link or belongs to
/// another user: such a level would let that user choose where the image is
/// mounted and what the removal at exit deletes.
StepResult createOwnedDirectories(const fs::path& runtimeDirectory, const fs::path& target,
                                  const std::string& uuid) {
    fs::path level = runtimeDirectory;
    for (const std::string& component : {std::string("tarnwick"), std::string("RYX"), uuid}) {
        level /= component;
        if (mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
            return reportCreateFailure(target, errno);
        }
        struct stat status {};
        if (lstat(level.c_str(), &status) != 0) return reportCreateFailure(target, errno);
        const char* problem = nullptr;
        if (S_ISLNK(status.st_mode)) {
            problem = "it is a symbolic link";
        } else if (status.st_uid != geteuid()) {
            problem = "it is not owned by the current user";
        } else if (!S_ISDIR(status.st_mode)) {
            return reportCreateFailure(target, ENOTDIR);
        }
        if (problem != nullptr) {
            std::cerr << "refusing mount point directory " << quotedPath(level.native()) << ": "
                      << problem << " and " << quotedPath(runtimeDirectory.native())
                      << " can be written by other users" << std::endl;
            return finish(-1);
        }
    }
    return kProceed;
}

/// True when an image is already mounted on `target`: another run of the same
/// bundle, or one that was killed before its cleanup. Someone else's FUSE mount
/// cannot even be looked at (EACCES), one whose server died reports ENOTCONN.
bool isInUse(const fs::path& target) {
    struct stat parent {};
    if (stat(target.parent_path().c_str(), &parent) != 0) return false;
    struct stat self {};
    if (stat(target.c_str(), &self) != 0) return errno == EACCES || errno == ENOTCONN;
    return self.st_dev != parent.st_dev;
}

/// The default mount point of this run, kept for the second look that the mount
/// takes under the lock.
struct DefaultPlace {
    fs::path runtimeDirectory;
    fs::path target;
    std::string uuid;
};
std::optional<DefaultPlace> defaultPlace;

/// Makes the directories down to the default mount point; they may exist.
StepResult makeDefaultDirectories(const DefaultPlace& place) {
    if (othersCanWrite(place.runtimeDirectory)) {
        return createOwnedDirectories(place.runtimeDirectory, place.target, place.uuid);
    }
    std::error_code error;
    fs::create_directories(place.target, error);
    if (error) return reportCreateFailure(place.target, error.value());
    return kProceed;
}

StepResult createDefaultMountPoint(const std::string& uuid) {
    if (!isSinglePathComponent(uuid)) {
        std::cerr << "invalid uuid " << quotedPath(uuid)
                  << ": it must be a single path component" << std::endl;
        return finish(-1);
    }
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    if (variable == nullptr) {
        std::cerr << "failed to get XDG_RUNTIME_DIR, fallback to /tmp" << std::endl;
        variable = "/tmp";
    }
    std::string runtimeDirectory = resolvePath(variable);
    if (runtimeDirectory.empty()) return finish(-1);

    DefaultPlace place{runtimeDirectory, fs::path(runtimeDirectory) / "tarnwick" / "RYX" / uuid,
                       uuid};
    StepResult made = makeDefaultDirectories(place);
    if (!made.proceed) return made;
    defaultPlace = place;
    mountPoint = place.target;
    mountPointCreated = true;
    return kProceed;
}

/// Under the lock: the default mount point may have been removed by another
/// run's cleanup since it was made, or taken by another run's mount. The first
/// is made again; for the second this run takes a fresh directory of its own
/// beside it, since mounting on top would tangle the two runs' unmounts, and the
/// set-user-ID helper cannot enter another FUSE mount at all.
StepResult settleDefaultMountPoint(const DefaultPlace& place) {
    StepResult made = makeDefaultDirectories(place);
    if (!made.proceed) return made;
    if (!isInUse(place.target)) return kProceed;
    std::string ownDirectory = place.target.native() + ".XXXXXX";
    if (mkdtemp(ownDirectory.data()) == nullptr) return reportCreateFailure(place.target, errno);
    mountPoint = ownDirectory;
    return kProceed;
}

StepResult chooseMountPoint(const MetaInfo& info, const fs::path& requested) {
    if (!requested.empty()) return useRequestedDirectory(requested);
    if (mountPointCreated) {
        std::cout << "mount point already has been created" << std::endl;
        return kProceed;
    }
    return createDefaultMountPoint(info.uuid);
}

std::optional<dev_t> deviceOf(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

/// Waits for the driver child. A child that ends with 0 has mounted the image only
/// if the mount point now lies on another device: the driver also ends with 0 when
/// the FUSE session could not be set up or the mount was refused.
int waitForDriver(pid_t child, std::optional<dev_t> deviceBefore, bool* driverFailed) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {}
    if (waited < 0) {
        int error = errno;
        std::cerr << "waitpid() failed:" << strerror(error) << std::endl;
        return -1;
    }
    const bool reportFailure = driverFailed == nullptr;
    if (!reportFailure && (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        *driverFailed = true;
    }
    if (WIFSIGNALED(status)) {
        if (reportFailure) {
            std::cerr << "erofsfuse terminated due to signal " << strsignal(WTERMSIG(status))
                      << std::endl;
        }
        return -1;
    }
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

    std::optional<dev_t> deviceAfter = deviceOf(mountPoint);
    if (!deviceAfter || deviceAfter == deviceBefore) {
        if (!reportFailure) {
            *driverFailed = true;
            return -1;
        }
        std::cerr << "nothing was mounted at " << quotedPath(mountPoint.native())
                  << ": the driver could not set up the FUSE mount" << std::endl;
        return -1;
    }
    mounted = true;
    return 0;
}

}  // namespace

std::string resolvePath(const std::string& path) {
    char resolved[PATH_MAX + 1];
    if (realpath(path.c_str(), resolved) == nullptr) {
        int error = errno;
        std::cerr << "failed to resolve path:" << strerror(error) << std::endl;
        return {};
    }
    return resolved;
}

int mountBundle(const ElfSectionReader& reader, const MetaInfo& info,
                const std::filesystem::path& requested, bool* driverFailed) {
    if (mounted) {
        std::cout << "bundle already has been mounted" << std::endl;
        return 0;
    }
    StepResult chosen = chooseMountPoint(info, requested);
    if (!chosen.proceed) return chosen.status;
    const DefaultPlace* place = requested.empty() && defaultPlace ? &*defaultPlace : nullptr;

    std::optional<Elf64_Shdr> section = reader.findSection(info.sections.bundle);
    if (!section) {
        std::cerr << "couldn't get bundle section '" << info.sections.bundle << "'" << std::endl;
        return -1;
    }
    if (section->sh_type == SHT_NOBITS) {
        std::cerr << "bundle section has no file data" << std::endl;
        return -1;
    }
    const std::uint64_t offset = section->sh_offset;
    const std::string computed = imageDigestText(reader.descriptor(), offset, section->sh_size);
    if (computed != info.digest) {
        std::cerr << "bundle digest mismatched, expected: " << info.digest
                  << " calculated: " << computed << std::endl;
        return -1;
    }

    // Throws when the link cannot be read: that ends the run through the
    // terminate handler.
    const fs::path image =
        fs::read_symlink("/proc/self/fd/" + std::to_string(reader.descriptor()));

    const std::string lockPath = place ? mountLockPath(place->target.parent_path()) : "";
    MountLockScope lock(lockPath);
    if (place) {
        StepResult settled = settleDefaultMountPoint(*place);
        if (!settled.proceed) return settled.status;
    }
    prepareUnmount(mountPoint, lockPath);

    std::string words[] = {"erofsfuse", "--offset=" + std::to_string(offset), image.string(),
                           mountPoint.string()};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    const std::optional<dev_t> deviceBefore = deviceOf(mountPoint);

    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        std::cerr << "fork() error:" << strerror(error) << std::endl;
        return -1;
    }
    if (child == 0) {
        // The image server outlives this process and must not keep the lock.
        if (lock.fd() >= 0) close(lock.fd());
        runDriverChild(argv);
    }
    const int status = waitForDriver(child, deviceBefore, driverFailed);
    if (place != nullptr && driverFailed != nullptr && *driverFailed) {
        // Still under the lock, so no other run is between its check and its
        // mount here; a directory that is not empty or in use stays.
        rmdir(mountPoint.c_str());
        mountPointCreated = false;
    }
    return status;
}

}  // namespace ryx
