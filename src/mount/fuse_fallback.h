#pragma once

#include <string_view>
#include <vector>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

/// The run step of a bundle, also where FUSE cannot be used. In order:
/// 1. the shared mount at the default mount point, as usual;
/// 2. where /dev/fuse opens but there is no set-user-ID helper (or the mount
///    failed), a mount made directly inside a user and mount namespace of the
///    run's own;
/// 3. else the image extracted into a private directory of this run, with one
///    line on standard error saying so and where the run works from.
/// RYX_EXTRACT_AND_RUN (any value) goes straight to 3. The loader then runs as
/// usual, from wherever the image root is. Returns the run's exit status.
int runBundleAnywhere(const ElfSectionReader& reader, const MetaInfo& info,
                      const std::vector<std::string_view>& loaderArgs);

}  // namespace ryx
