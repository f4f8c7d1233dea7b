#pragma once

#include <filesystem>
#include <string>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

/// Chooses the mount point (requested directory, or the default one under the
/// runtime directory), checks the image digest and mounts the image through the
/// erofsfuse driver child. 0 when mounted; otherwise the run's exit status.
/// With `driverFailed`, a failure of the driver itself (it ended with an error or
/// by a signal, or mounted nothing) is not reported but flagged there, and the
/// default mount point made for it is removed again: the caller runs another way.
int mountBundle(const ElfSectionReader& reader, const MetaInfo& info,
                const std::filesystem::path& requested, bool* driverFailed = nullptr);

/// Canonical absolute path through realpath; writes a message and returns ""
/// on failure.
std::string resolvePath(const std::string& path);

}  // namespace ryx
