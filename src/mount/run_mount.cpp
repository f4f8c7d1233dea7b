#include "mount/run_mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "mount/fusermount_search.h"
#include "mount/mount_bundle.h"
#include "mount/namespace_mount.h"
#include "mount/unmount_bundle.h"
#include "system/quoted_path.h"
#include "system/unique_fd.h"
#include "verity/block_verification.h"

namespace ryx {
namespace {

/// Why the usual mount failed, as far as can be told; whether /dev/fuse opens,
/// without which no mount can be made at all.
struct FuseFailure {
    std::string reason;
    bool deviceOpens = true;
};

FuseFailure whyTheMountFailed() {
    // The FUSE library opens the device itself before it mounts, also when the
    // helper makes the mount.
    const UniqueFd device(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device.valid()) {
        const int error = errno;
        return {std::string("/dev/fuse: ") + std::strerror(error), false};
    }
    if (geteuid() != 0 && std::getenv("FUSERMOUNT_PROG") == nullptr &&
        !findFusermountHelper(/*quiet=*/true)) {
        return {"no set-user-ID fusermount", true};
    }
    return {"the FUSE mount failed", true};
}

/// The mount inside a namespace of the run's own, on a fresh private directory.
/// 0 with `root` set once mounted; -1 when the directory cannot be made (said);
/// otherwise 1, with `reason` extended, and nothing of the try left.
int mountPrivately(const CheckedImage& image, const PrivateMountDirectory& directory,
                   std::string& reason, std::string& root) {
    if (const int error = enterPrivateNamespace(); error != 0) {
        reason += std::string(", and user namespaces are refused: ") + std::strerror(error);
        return 1;
    }
    root = directory.make();
    if (root.empty()) return -1;
    if (mountInPrivateNamespace(image, root) == 0) return 0;
    unmountBundle();
    directory.remove();
    reason += ", also inside a namespace of its own";
    return 1;
}

/// The image opened in this process, with no line for a failing block: empty
/// with `error` set when the image itself cannot be read.
ImageHandle openReadableImage(const CheckedImage& checked, ImageError& error) {
    reportVerificationFailures(false);
    ImageHandle image = openImage(checked.descriptor, checked.offset, error);
    reportVerificationFailures(true);
    return image;
}

}  // namespace

RunMount mountForRun(const OpenedBundle& bundle, const PrivateMountDirectory& directory,
                     const std::string& recordStartTo) {
    const CheckedImage& checked = bundle.image;
    MountResult mounted = mountBundle(bundle, {}, DriverFailure::Flag, recordStartTo);
    if (mounted.status == 0 || !mounted.driverFailed) {
        return {mounted.status, std::move(mounted.mountPoint), mounted.joined, false, {}, {}};
    }
    RunMount result;
    ImageError imageError;
    result.image = openReadableImage(checked, imageError);
    if (imageError) {
        standardError << "the image of bundle " << quotedPath(checked.bundleName)
                      << " cannot be read: " << imageError.text() << endLine;
        result.status = imageError.number;
        return result;
    }
    FuseFailure failure = whyTheMountFailed();
    result.reason = std::move(failure.reason);
    if (failure.deviceOpens) {
        std::string root;
        const int status = mountPrivately(checked, directory, result.reason, root);
        if (status <= 0) {
            result.image.reset();
            result.status = status;
            result.mountPoint = root;
            return result;
        }
    }
    result.extract = true;
    return result;
}

}  // namespace ryx
