#pragma once

#include <string>

namespace ryx {

/// Records in the session's unmount plan what unmountBundle needs besides the
/// mount point: the helpers it tries (see unmountHelpers), the mount point's
/// parent and the users file. Must be called while nothing is mounted; the mount step calls it once the
/// mount point is chosen, so that the cleanup allocates nothing, even in a signal
/// handler.
void prepareUnmount();

}  // namespace ryx
