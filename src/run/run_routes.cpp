#include "run/run_routes.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "console/console.h"
#include "extract/extract_bundle.h"
#include "mount/run_mount.h"
#include "run/private_run.h"
#include "run/run_loader.h"
#include "start/start_profile.h"
#include "system/quoted_path.h"

namespace ryx {
namespace {

/// Extracts the image (`image` open already, or empty) into a private directory
/// with the room it takes, says why (`reason`, "" when asked for by the
/// variable) and runs it from there.
int extractAndRun(const OpenedBundle& bundle, ImageHandle image, const std::string& reason,
                  const std::vector<std::string_view>& loaderArgs) {
    const MetaInfo& info = bundle.info;
    std::string directory;
    const int status = extractForRun(bundle, std::move(image), [&](std::uint64_t room) {
        directory = makePrivateRunDirectory(info.uuid, {room, true});
        if (directory.empty()) return directory;
        if (reason.empty()) {
            standardError << "RYX_EXTRACT_AND_RUN is set: running from " << quotedPath(directory)
                          << endLine;
        } else {
            standardError << "FUSE could not be used (" << reason << "): running from "
                          << quotedPath(directory) << endLine;
        }
        return directory;
    });
    if (status != 0) {
        if (!directory.empty()) removePrivateRun();
        return status;
    }
    return runBundle(info, directory, loaderArgs);
}

/// The image's digest, as the name of its start profile.
std::string_view imageDigestOf(const OpenedBundle& bundle) {
    const std::string_view identity = bundle.identity;
    return identity.substr(0, identity.find('/'));
}

}  // namespace

int runBundleAnywhere(const OpenedBundle& bundle, const std::vector<std::string_view>& loaderArgs) {
    if (std::getenv("RYX_EXTRACT_AND_RUN") != nullptr) {
        return extractAndRun(bundle, {}, {}, loaderArgs);
    }
    // The shared mount first; a mount in a namespace of the run's own when the
    // driver fails; the extraction when neither mounts but the image reads.
    // A fresh shared mount records the image's start when no profile of it is
    // kept yet, and reads it again ahead of the loader when one is.
    const std::string profile = startProfilePath(imageDigestOf(bundle));
    const bool profiled = !profile.empty() && access(profile.c_str(), F_OK) == 0;
    const std::string& uuid = bundle.info.uuid;
    RunMount mounted = mountForRun(
        bundle, {[&uuid] { return makePrivateRunDirectory(uuid, {}); }, removePrivateRun},
        profiled ? std::string() : profile);
    if (mounted.extract) {
        return extractAndRun(bundle, std::move(mounted.image), mounted.reason, loaderArgs);
    }
    if (mounted.status != 0) return mounted.status;
    std::vector<StartRead> replay;
    if (profiled && !mounted.joined) replay = loadStartProfile(profile);
    return runBundle(bundle.info, mounted.mountPoint, loaderArgs, std::move(replay));
}

}  // namespace ryx
