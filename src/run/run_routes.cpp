#include "run/run_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "console/console.h"
#include "extract/extract_bundle.h"
#include "extract/unpacked_size.h"
#include "image/image_reader.h"
#include "mount/fusermount_search.h"
#include "mount/mount_bundle.h"
#include "mount/namespace_mount.h"
#include "mount/unmount_bundle.h"
#include "run/private_run.h"
#include "run/run_loader.h"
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
int mountPrivately(const CheckedImage& image, const MetaInfo& info, std::string& reason,
                   std::string& root) {
    if (const int error = enterPrivateNamespace(); error != 0) {
        reason += std::string(", and user namespaces are refused: ") + std::strerror(error);
        return 1;
    }
    root = makePrivateRunDirectory(info.uuid, {});
    if (root.empty()) return -1;
    if (mountInPrivateNamespace(image, root) == 0) return 0;
    unmountBundle();
    removePrivateRun();
    reason += ", also inside a namespace of its own";
    return 1;
}

/// The image opened in this process once the driver failed, its root read: empty
/// with `error` set when the image itself cannot be read. The driver fails on
/// such an image too (its super block is bad, or its first block fails
/// verification), and no other way would do better. The driver child has named
/// a failing block already.
ImageHandle openReadableImage(const CheckedImage& checked, ImageError& error) {
    reportVerificationFailures(false);
    ImageHandle image = openImage(checked.descriptor, checked.offset, error);
    ImageNode root;
    if (image) error = readNode(image, imageRoot(image), root);
    reportVerificationFailures(true);
    if (error) image.reset();
    return image;
}

}  // namespace

int runBundleAnywhere(const OpenedBundle& bundle, const std::vector<std::string_view>& loaderArgs) {
    const MetaInfo& info = bundle.info;
    const CheckedImage& checked = bundle.image;
    ImageHandle image;  // opened once, for the extraction too
    ImageError imageError;
    std::string reason;  // "" when asked for by the variable
    if (std::getenv("RYX_EXTRACT_AND_RUN") != nullptr) {
        image = openImage(checked.descriptor, checked.offset, imageError);
    } else {
        // The usual way first: nothing is looked into before it fails.
        const MountResult mounted = mountBundle(bundle, {}, DriverFailure::Flag);
        if (mounted.status == 0) return runBundle(info, mounted.mountPoint, loaderArgs);
        if (!mounted.driverFailed) return mounted.status;
        image = openReadableImage(checked, imageError);
        if (imageError) {
            standardError << "the image of bundle " << quotedPath(checked.bundleName)
                          << " cannot be read: " << imageError.text() << endLine;
            return imageError.number;
        }
        const FuseFailure failure = whyTheMountFailed();
        reason = failure.reason;
        if (failure.deviceOpens) {
            std::string root;
            const int status = mountPrivately(checked, info, reason, root);
            if (status == 0) return runBundle(info, root, loaderArgs);
            if (status < 0) return status;
        }
    }

    const std::uint64_t room = image ? unpackedSize(image, checked.size).bytes : checked.size;
    const std::string directory = makePrivateRunDirectory(info.uuid, {room, true});
    if (directory.empty()) return -1;
    if (reason.empty()) {
        standardError << "RYX_EXTRACT_AND_RUN is set: running from " << quotedPath(directory)
                      << endLine;
    } else {
        standardError << "FUSE could not be used (" << reason << "): running from "
                      << quotedPath(directory) << endLine;
    }
    if (const int status = extractOpenImage(image, imageError, checked, directory); status != 0) {
        removePrivateRun();
        return status;
    }
    return runBundle(info, directory, loaderArgs);
}

}  // namespace ryx
