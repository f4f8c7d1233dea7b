#pragma once

// The one answer to "is something mounted here", for every step that asks.

#include <sys/types.h>

#include <optional>
#include <string>

namespace ryx {

/// What lies on a directory.
enum class MountFound {
    Nothing,  ///< no directory there, or one on its parent's device
    Live,     ///< a mount, on another device than its parent
    Dead,     ///< a FUSE mount whose server is gone (ENOTCONN, ECONNABORTED)
    Hidden,   ///< something that cannot be looked at (another user's FUSE mount: EACCES)
};

/// Looks at `path` against its `parent` without asking for fresh attributes, so
/// a server that does not answer cannot hold the question up. Safe in a signal
/// handler.
MountFound mountFoundAt(const char* path, const char* parent);
MountFound mountFoundAt(const std::string& path);

/// True for anything but Nothing.
inline bool somethingMounted(MountFound found) { return found != MountFound::Nothing; }

/// The device `path` lies on; nullopt when it cannot be looked at.
std::optional<dev_t> deviceOf(const std::string& path);

}  // namespace ryx
