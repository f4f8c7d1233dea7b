#include "mount/mount_point_choice.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "console/console.h"
#include "mount/private_directory.h"
#include "mount/quoted_path.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

bool isSinglePathComponent(const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

StepResult useRequestedDirectory(const fs::path& requested) {
    std::error_code error;
    fs::file_status status = fs::status(requested, error);
    if (error) {
        standardError << "failed to status " << requested.string() << ": " << error.message()
                  << endLine;
        return finish(-1);
    }
    if (!fs::is_directory(status)) {
        standardError << requested.string() << "is not a directory" << endLine;
        return finish(-1);
    }
    mountSession().mountPoint = requested;
    return kProceed;
}

StepResult reportCreateFailure(const fs::path& target, int error) {
    standardError << "couldn't create mount point " << quotedPath(target.native()) << ": "
              << strerror(error) << endLine;
    return finish(error);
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

/// Makes the directories down to the default mount point, one level at a time,
/// each owner-only when it is made, and checks every level, new or found: one
/// that is a link or that another user owns or may write to would let that user
/// choose what is mounted where and what the removal at exit deletes. The mount
/// point itself is looked at first for a mount: one in use belongs to the image
/// mounted there, and settleDefaultMountPoint takes a directory beside it.
StepResult makeDefaultDirectories(const DefaultPlace& place) {
    const std::string components[] = {place.top, "RYX", place.uuid};
    fs::path level = place.base;
    for (const std::string& component : components) {
        level /= component;
        if (&component == &components[2] && isInUse(level)) return kProceed;
        const PrivateDirectory made = makePrivateDirectory(level.native());
        if (made.problem != nullptr) {
            standardError << "refusing mount point directory " << quotedPath(level.native()) << ": "
                      << made.problem << endLine;
            return finish(-1);
        }
        if (made.error != 0) return reportCreateFailure(place.target(), made.error);
    }
    return kProceed;
}

StepResult createDefaultMountPoint(const std::string& uuid) {
    if (!isSinglePathComponent(uuid)) {
        standardError << "invalid uuid " << quotedPath(uuid)
                  << ": it must be a single path component" << endLine;
        return finish(-1);
    }
    const std::optional<PrivateRoot> root = choosePrivateRoot();
    if (!root) return finish(-1);
    const DefaultPlace place{root->base, root->top, uuid};

    StepResult made = makeDefaultDirectories(place);
    if (!made.proceed) return made;
    MountSession& session = mountSession();
    session.defaultPlace = place;
    session.mountPoint = place.target();
    session.mountPointCreated = true;
    return kProceed;
}

}  // namespace

StepResult settleDefaultMountPoint(const DefaultPlace& place) {
    StepResult made = makeDefaultDirectories(place);
    if (!made.proceed) return made;
    const fs::path target = place.target();
    if (!isInUse(target)) return kProceed;
    std::string ownDirectory = target.native() + ".XXXXXX";
    const int error = makePrivateTemporaryDirectory(ownDirectory);
    if (error != 0) return reportCreateFailure(target, error);
    mountSession().mountPoint = ownDirectory;
    return kProceed;
}

StepResult chooseMountPoint(const std::string& uuid, const fs::path& requested) {
    if (!requested.empty()) return useRequestedDirectory(requested);
    if (mountSession().mountPointCreated) {
        standardOutput << "mount point already has been created" << endLine;
        return kProceed;
    }
    return createDefaultMountPoint(uuid);
}

}  // namespace ryx
