#pragma once

#include "mount/driver_child.h"

namespace ryx {

/// In the image server of a shared mount, right after the mount (while the
/// launcher still holds the mount lock): writes the mount's record, naming this
/// server, and starts a thread
/// that looks every quarter of a second, under the mount lock, whether any run
/// still holds a token. When none does, the record still names this server and
/// the time the last run kept the mount for has passed, the thread detaches the
/// mount (lazily, as a run's unmount does), removes the mount point and the users
/// file, and the server ends once the kernel lets go of the mount. This covers
/// runs that were killed before their cleanup, and mounts kept after their last
/// run. Once the launcher that started the server is gone, `reportCopy` (the
/// server's copy of that launcher's standard error, or -1) is pointed at
/// /dev/null, so that nothing waits on a stream of a caller that has ended.
void startServerWatch(const ServerWatch& watch, int reportCopy);

/// Called by the server as it ends: waits while the watch is ending the mount,
/// and keeps it from starting to.
void waitForServerWatch();

}  // namespace ryx
