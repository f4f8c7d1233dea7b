#pragma once

#include <string>

#include "verity/image_check.h"

namespace ryx {

/// Makes this process the first member of a user and a mount namespace of its
/// own: the same user and group ids as outside (a 1:1 map, so files keep their
/// owners), and mounts that propagate nowhere. Children share the namespaces; the
/// mount namespace, with every mount in it, goes when its last member ends.
/// 0, or the error number when the kernel refuses (nothing has changed then,
/// unless the refusal came after the namespaces were made).
int enterPrivateNamespace();

/// Mounts the checked `image` on `mountPoint`, from inside the private namespace,
/// with no helper program: a child enters the driver in the foreground and serves
/// the image itself. That child is recorded as the run's image server
/// (unmountBundle detaches the mount and ends it), sits in
/// a session of its own so that terminal signals do not reach it, and is killed by
/// the kernel when the launcher ends, however it ends. 0 once the image is
/// mounted; -1 when the driver ended without mounting (its output is hidden
/// unless RYX_EROFSFUSE_VERBOSE is set) or could not be started (reported).
int mountInPrivateNamespace(const CheckedImage& image, const std::string& mountPoint);

}  // namespace ryx
