#pragma once

#include <string>

#include "pack_options.h"

namespace ryx::pack {

/// The directory that holds the running packer: /proc/self/exe with its links
/// resolved, so a packer reached through a link looks beside its real file.
/// Throws std::runtime_error when /proc/self/exe cannot be read.
std::string packerDirectory();

/// Where an installed packer keeps the launcher and mkfs.erofs: the directory
/// `RYX_TOOLS_DIR_FROM_BIN` (e.g. ../libexec/ryx) from `packerDir`, made plain
/// (`/usr/bin/../libexec/ryx` becomes `/usr/libexec/ryx`).
std::string installedToolsDirectory(const std::string& packerDir);

/// The launcher used when none is named: `ryx-launcher` beside the packer (a
/// build tree), else in the installed tools directory. Throws
/// std::runtime_error naming both places when neither holds one.
std::string defaultLauncherPath();

/// The mkfs.erofs to run: the option, else $RYX_MKFS_EROFS, else the one in the
/// installed tools directory, else the one of the dependency build this packer
/// was configured with, else `mkfs.erofs` on PATH.
std::string mkfsProgramFor(const PackOptions& options);

}  // namespace ryx::pack
