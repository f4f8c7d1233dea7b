#include "mount/mount_point_choice.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "console/console.h"
#include "mount/mount_lock.h"
#include "mount/mount_probe.h"
#include "system/child_fork.h"
#include "system/path_component.h"
#include "place/private_root.h"
#include "system/private_directory.h"
#include "system/quoted_path.h"
#include "system/system_error.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;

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
    standardError << systemError("couldn't create mount point", quotedPath(target.native()), error)
                  << endLine;
    return finish(error);
}

/// A level of the chain that failed: refused when it is not private, else the
/// mount point could not be made.
StepResult reportChainFailure(const ChainFailure& failure, const fs::path& target) {
    if (failure.outcome.problem != nullptr) {
        standardError << "refusing mount point directory " << quotedPath(failure.level) << ": "
                      << failure.outcome.problem << endLine;
        return finish(-1);
    }
    return reportCreateFailure(target, failure.outcome.error);
}

/// Makes the directories down to the default mount point, one level at a time,
/// each owner-only when it is made, and checks every level, new or found: one
/// that is a link or that another user owns or may write to would let that user
/// choose what is mounted where and what the removal at exit deletes. The mount
/// point itself is looked at first for a mount: one in use belongs to the image
/// mounted there, and settleDefaultMountPoint takes a directory beside it.
StepResult makeDefaultDirectories(const MountSession& session) {
    const fs::path target = session.defaultTarget();
    const PrivateRoot& root = *session.defaultRoot;
    if (const auto failure = makeLauncherDirectory(root)) {
        return reportChainFailure(*failure, target);
    }
    if (somethingMounted(mountFoundAt(target.native()))) return kProceed;
    const PrivateDirectory made = makePrivateDirectory(target.native());
    if (!made.usable()) return reportChainFailure({target.native(), made}, target);
    return kProceed;
}

StepResult createDefaultMountPoint(const std::string& uuid) {
    if (!isSinglePathComponent(uuid)) {
        standardError << "invalid uuid " << quotedPath(uuid)
                      << ": it must be a single path component" << endLine;
        return finish(-1);
    }
    const std::optional<PrivateRoot> root = choosePrivateRoot(RootReport::Say);
    if (!root) return finish(-1);
    MountSession& session = mountSession();
    session.defaultRoot = root;
    session.uuid = uuid;
    session.mountLockPath = mountLockPath(session.defaultTarget().parent_path());
    // A signal finds the directory recorded as soon as it exists (see
    // abandonMountPoint).
    HeldSignals held;
    StepResult made = makeDefaultDirectories(session);
    if (!made.proceed) {
        session.defaultRoot.reset();
        return made;
    }
    session.mountPoint = session.defaultTarget();
    session.mountPointToRemove = true;
    return kProceed;
}

}  // namespace

StepResult settleDefaultMountPoint(bool beside) {
    MountSession& session = mountSession();
    StepResult made = makeDefaultDirectories(session);
    if (!made.proceed) return made;
    const fs::path target = session.defaultTarget();
    if (!beside && !somethingMounted(mountFoundAt(target.native()))) return kProceed;
    std::string ownDirectory = target.native() + ".XXXXXX";
    HeldSignals held;
    const int error = makePrivateTemporaryDirectory(ownDirectory);
    if (error != 0) return reportCreateFailure(target, error);
    session.mountPoint = ownDirectory;
    return kProceed;
}

StepResult chooseMountPoint(const std::string& uuid, const fs::path& requested) {
    if (!requested.empty()) return useRequestedDirectory(requested);
    if (mountSession().mountPointToRemove) {
        standardOutput << "mount point already has been created" << endLine;
        return kProceed;
    }
    return createDefaultMountPoint(uuid);
}

}  // namespace ryx
