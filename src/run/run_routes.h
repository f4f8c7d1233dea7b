#pragma once

#include <string_view>
#include <vector>

#include "bundle/opened_bundle.h"

namespace ryx {

/// The run step of a bundle, also where FUSE cannot be used. In order:
/// 1. the shared mount at the default mount point, as usual;
/// 2. when its driver failed (no set-user-ID helper, a helper that fails, a
///    refused mount) but /dev/fuse opens, a mount made directly, with no helper,
///    inside a user and mount namespace of the run's own;
/// 3. else the image extracted into a private directory of this run, with one
///    line on standard error saying why and where the run works from.
/// Failures before the driver (the mount point) end the run as they always did.
/// RYX_EXTRACT_AND_RUN (any value) goes straight to 3. The loader then runs as
/// usual, from wherever the image root is. Returns the run's exit status.
int runBundleAnywhere(const OpenedBundle& bundle, const std::vector<std::string_view>& loaderArgs);

}  // namespace ryx
