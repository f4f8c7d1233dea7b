#pragma once

#include <string>
#include <vector>

namespace ryx {

/// Makes `base`/components[0]/components[1]/... one level at a time, new levels
/// with mode 0700, and checks every level, new or found: a directory, not a
/// symbolic link, owned by the effective user and writable by nobody else. A level
/// that fails a check could let another user choose where this run writes or what
/// its cleanup removes. "" when the chain stands, else a one-line reason naming
/// the level.
std::string makeOwnedDirectoryChain(const std::string& base,
                                    const std::vector<std::string>& components);

}  // namespace ryx
