/*
 * Turns the running executable into a checked record. The reader is opened first, the metadata is
 * verified through it, and the image is checked against that metadata only for BundleCheck::Whole.
 * Each failure sets the status and returns nothing, so a caller holds a record only once the
 * checks it asked for have passed.
 */
#include "bundle/opened_bundle.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "console/console.h"
#include "integrity/metadata_verification.h"

namespace ryx {
namespace {

/// The bundle is the file that is running, wherever argv[0] points (a name found
/// through PATH means nothing in the working directory).
std::unique_ptr<ElfSectionReader> openRunningFile(const char* argumentZero) {
    std::error_code error;
    const std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::make_unique<ElfSectionReader>(std::string(argumentZero));
    // The /proc link still leads to the running file after its path was renamed or replaced, which
    // the path text read from it would not.
    return std::make_unique<ElfSectionReader>("/proc/self/exe", running.string());
}

}  // namespace

std::string imageIdentity(const MetaInfo& info) {
    std::string identity = info.digest;
    if (info.verity) identity += "/" + info.verity->digest;
    return identity;
}

std::optional<OpenedBundle> openBundle(const char* argumentZero, BundleCheck check, int& status) {
    OpenedBundle bundle;
    std::optional<MetaInfo> info;
    try {
        bundle.reader = openRunningFile(argumentZero);
        info = verifyMetadata(*bundle.reader);
    } catch (const std::exception& error) {
        standardError << error.what() << endLine;
        status = 1;
        return std::nullopt;
    }
    if (!info) {
        standardError << "couldn't verify metaInfo of this ryx file" << endLine;
        status = -1;
        return std::nullopt;
    }
    bundle.info = std::move(*info);
    // Taken from bundle.info, since `info` was moved from just above.
    bundle.identity = imageIdentity(bundle.info);
    if (check == BundleCheck::Whole) {
        std::optional<CheckedImage> image = checkImage(*bundle.reader, bundle.info);
        // Nothing is printed here, unlike at the two failures above: the message promised to the
        // caller has to come from checkImage.
        if (!image) {
            status = -1;
            return std::nullopt;
        }
        bundle.image = std::move(*image);
    }
    status = 0;
    return bundle;
}

}  // namespace ryx
