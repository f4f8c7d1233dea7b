#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "meta/meta_info.h"
#include "start/start_profile.h"

namespace ryx {

/// The run step once the image root `imageRoot` is readable (mounted, or
/// extracted): checks onlyApp and the application layer, exports
/// TARNWICK_RYX_APPROOT and runs the loader. Returns the exit status.
int runBundle(const MetaInfo& info, const std::filesystem::path& imageRoot,
              const std::vector<std::string_view>& loaderArgs,
              std::vector<StartRead> replay = {});

/// Starts <imageRoot>/loader with `loaderArgs` and waits for it, while `replay`
/// is read from imageRoot (see StartReplay), until the loader ends.
int runLoader(const std::filesystem::path& imageRoot,
              const std::vector<std::string_view>& loaderArgs,
              std::vector<StartRead> replay = {});

}  // namespace ryx
