#pragma once

#include <string>

namespace ryx {

/// Copies the mounted image tree to `destination`. 0, or the number of the system
/// error that stopped the copy.
int extractBundle(const std::string& destination);

}  // namespace ryx
