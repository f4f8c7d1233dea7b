/*
 * Defines the process-wide mount state, which starts out as nothing mounted.
 */
#include "launcher/mount_state.h"

namespace ryx {

std::filesystem::path mountPoint;
bool mountPointCreated = false;
bool mounted = false;

}  // namespace ryx
