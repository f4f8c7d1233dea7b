#include "mount/fuse_fallback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "image/image_reader.h"
#include "launcher/mount_state.h"
#include "mount/extract_bundle.h"
#include "mount/fusermount_search.h"
#include "mount/image_verification.h"
#include "mount/mount_bundle.h"
#include "mount/namespace_mount.h"
#include "mount/private_run.h"
#include "mount/quoted_path.h"
#include "mount/run_loader.h"

namespace ryx {
namespace {

enum class Route { SharedMount, PrivateNamespace, Extraction };

struct RouteChoice {
    Route route = Route::SharedMount;
    std::string reason;  ///< why FUSE is not used as usual; "" for the variable
};

RouteChoice firstRoute() {
    if (std::getenv("RYX_EXTRACT_AND_RUN") != nullptr) return {Route::Extraction, {}};
    // The FUSE library opens the device itself before it mounts, also when the
    // helper makes the mount, so a device the user cannot open rules out both.
    const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        return {Route::Extraction, std::string("/dev/fuse: ") + std::strerror(errno)};
    }
    close(device);
    if (geteuid() != 0 && std::getenv("FUSERMOUNT_PROG") == nullptr &&
        !findFusermountHelper(/*quiet=*/true)) {
        return {Route::PrivateNamespace, "no set-user-ID fusermount"};
    }
    return {Route::SharedMount, {}};
}

/// The image section of a bundle whose image the mount step has verified.
ImageRange verifiedRange(const ElfSectionReader& reader, const MetaInfo& info) {
    const std::optional<Elf64_Shdr> section = reader.findSection(info.sections.bundle);
    return section ? ImageRange{section->sh_offset, section->sh_size} : ImageRange{};
}

constexpr std::uint64_t kBlock = 4096;

std::uint64_t inBlocks(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

/// Adds what the tree below `directory` takes once extracted; false on an error
/// of the image, which the extraction reports.
bool addTreeBytes(const ImageHandle& image, ImageNode& directory, unsigned depth,
                  DirectoryGuard& guard, std::uint64_t& total) {
    if (guard.enter(directory.nid, depth)) return false;
    std::vector<DirectoryEntry> entries;
    if (listDirectory(directory, entries)) return false;
    total += kBlock;
    for (const DirectoryEntry& entry : entries) {
        ImageNode node;
        if (readNode(image, entry.nid, node)) return false;
        if (S_ISDIR(node.mode)) {
            if (!addTreeBytes(image, node, depth + 1, guard, total)) return false;
        } else {
            total += inBlocks(node.size);
        }
    }
    return true;
}

/// Space the extracted image needs: every file and link body and every directory
/// in whole blocks. Read from the image's metadata only; the image's own size
/// when it cannot be read.
std::uint64_t unpackedBytes(const ElfSectionReader& reader, const ImageRange& range) {
    ImageError error;
    ImageHandle image = openImage(reader.descriptor(), range.offset, error);
    ImageNode root;
    if (!image || readNode(image, imageRoot(image), root)) return range.size;
    DirectoryGuard guard;
    std::uint64_t total = 0;
    return addTreeBytes(image, root, 0, guard, total) ? total : range.size;
}

/// The bundle file as the kernel names the open descriptor.
std::string bundleFile(const ElfSectionReader& reader) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(reader.descriptor()),
                                         error)
        .string();
}

/// Runs the loader from the image root `root` (the launcher's mountPoint names
/// the root the loader starts from).
int runFrom(const std::string& root, const MetaInfo& info,
            const std::vector<std::string_view>& loaderArgs) {
    mountPoint = root;
    return runBundle(info, loaderArgs);
}

}  // namespace

int runBundleAnywhere(const ElfSectionReader& reader, const MetaInfo& info,
                      const std::vector<std::string_view>& loaderArgs) {
    RouteChoice choice = firstRoute();
    ImageRange range;
    if (choice.route == Route::SharedMount) {
        bool driverFailed = false;
        const int status = mountBundle(reader, info, {}, &driverFailed);
        if (status == 0) return runBundle(info, loaderArgs);
        if (!driverFailed) return status;
        // The driver starts only after the image has been checked.
        range = verifiedRange(reader, info);
        choice = {Route::PrivateNamespace, "the FUSE mount failed"};
    } else if (const int status = verifyImageForReading(reader, info, range); status != 0) {
        return status;
    }

    if (choice.route == Route::PrivateNamespace) {
        if (const int error = enterPrivateNamespace(); error != 0) {
            choice.reason += std::string(", and user namespaces are refused: ") +
                             std::strerror(error);
        } else {
            const std::string directory = makePrivateRunDirectory(info.uuid, {});
            if (directory.empty()) return -1;
            if (mountInPrivateNamespace(bundleFile(reader), range.offset, directory) == 0) {
                return runFrom(directory, info, loaderArgs);
            }
            removePrivateRun();
            choice.reason += ", also inside a namespace of its own";
        }
    }

    const std::string directory =
        makePrivateRunDirectory(info.uuid, {unpackedBytes(reader, range), true});
    if (directory.empty()) return -1;
    if (choice.reason.empty()) {
        std::cerr << "RYX_EXTRACT_AND_RUN is set: running from " << quotedPath(directory)
                  << std::endl;
    } else {
        std::cerr << "FUSE could not be used (" << choice.reason << "): running from "
                  << quotedPath(directory) << std::endl;
    }
    if (const int status = extractVerifiedImage(reader, range, directory); status != 0) {
        removePrivateRun();
        return status;
    }
    return runFrom(directory, info, loaderArgs);
}

}  // namespace ryx
