#pragma once

#include <string_view>
#include <vector>

#include "meta/meta_info.h"

namespace ryx {

/// The run step after a successful mount: checks onlyApp and the application
/// layer, exports TARNWICK_RYX_APPROOT and runs the loader. Returns the exit status.
int runBundle(const MetaInfo& info, const std::vector<std::string_view>& loaderArgs);

/// Starts <mountPoint>/loader with `loaderArgs` and waits for it.
int runLoader(const std::vector<std::string_view>& loaderArgs);

}  // namespace ryx
