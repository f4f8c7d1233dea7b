#include "mount/fuse_fallback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "console/console.h"
#include "image/image_reader.h"
#include "mount/extract_bundle.h"
#include "mount/fusermount_search.h"
#include "mount/image_verification.h"
#include "mount/mount_bundle.h"
#include "mount/mount_session.h"
#include "mount/namespace_mount.h"
#include "mount/private_run.h"
#include "mount/quoted_path.h"
#include "mount/run_loader.h"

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
    const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) return {std::string("/dev/fuse: ") + std::strerror(errno), false};
    close(device);
    if (geteuid() != 0 && std::getenv("FUSERMOUNT_PROG") == nullptr &&
        !findFusermountHelper(/*quiet=*/true)) {
        return {"no set-user-ID fusermount", true};
    }
    return {"the FUSE mount failed", true};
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
    mountSession().mountPoint = root;
    return runBundle(info, loaderArgs);
}

}  // namespace

int runBundleAnywhere(const ElfSectionReader& reader, const MetaInfo& info,
                      const std::vector<std::string_view>& loaderArgs) {
    ImageRange range;
    std::string reason;  // "" when asked for by the variable
    if (std::getenv("RYX_EXTRACT_AND_RUN") != nullptr) {
        if (const int status = verifyImageForReading(reader, info, range); status != 0) {
            return status;
        }
    } else {
        // The usual way first: nothing is looked into before it fails.
        bool driverFailed = false;
        const int status = mountBundle(reader, info, {}, &driverFailed);
        if (status == 0) return runBundle(info, loaderArgs);
        if (!driverFailed) return status;
        // The driver starts only after the image has been checked.
        range = verifiedRange(reader, info);
        const FuseFailure failure = whyTheMountFailed();
        reason = failure.reason;
        if (failure.deviceOpens) {
            if (const int error = enterPrivateNamespace(); error != 0) {
                reason += std::string(", and user namespaces are refused: ") + std::strerror(error);
            } else {
                const std::string directory = makePrivateRunDirectory(info.uuid, {});
                if (directory.empty()) return -1;
                if (mountInPrivateNamespace(bundleFile(reader), range.offset, directory) == 0) {
                    return runFrom(directory, info, loaderArgs);
                }
                removePrivateRun();
                reason += ", also inside a namespace of its own";
            }
        }
    }

    const std::string directory =
        makePrivateRunDirectory(info.uuid, {unpackedBytes(reader, range), true});
    if (directory.empty()) return -1;
    if (reason.empty()) {
        standardError << "RYX_EXTRACT_AND_RUN is set: running from " << quotedPath(directory)
                  << endLine;
    } else {
        standardError << "FUSE could not be used (" << reason << "): running from "
                  << quotedPath(directory) << endLine;
    }
    if (const int status = extractVerifiedImage(reader, range, directory); status != 0) {
        removePrivateRun();
        return status;
    }
    return runFrom(directory, info, loaderArgs);
}

}  // namespace ryx
