#pragma once

#include <string>

namespace ryx {

/// Copies the mounted image tree to `destination`. 0, or the number of the system
/// error that stopped the copy.
int extractBundle(const std::string& destination);

/// Copies the rest of `source` into `target`. 0, or the number of the system error
/// that stopped the copy; a write that takes no bytes counts as ENOSPC.
int copyBytes(int source, int target);

}  // namespace ryx
